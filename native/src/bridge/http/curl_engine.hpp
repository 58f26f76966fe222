#pragma once
// One HTTP request/response exchange on libcurl's multi interface, run by one transfer thread
// that completes awaitables on the caller's executor. Redirects are never followed here.
#include <curl/curl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/http/guard.hpp"

namespace zoph::detail {

struct CurlExchange {
    // What to send.
    std::string method;  // a valid token, upper case
    bool has_body = false;
    std::string url;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Accept first, then the caller's
    std::shared_ptr<const HttpClient> client;
    long timeout_ms = 0;
    long low_speed_bytes = 0;  // with low_speed_seconds: CURLOPT_LOW_SPEED_LIMIT and _TIME
    long low_speed_seconds = 0;
    // Decides at the end of the response head whether the body is wanted: answering true stops
    // the exchange there (a redirect to follow).
    std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> stop_after_head;
    std::uint64_t max_body = 0;
    // Takes the body of a 2xx response in place of response_body (see HttpRequest::body_sink).
    std::function<bool(std::string_view content_type, std::string_view bytes)> sink;

    // What came back.
    enum class Stop { None, AfterHead, AnnouncedTooLarge, TooLarge, SinkRefused };
    CURLcode code = CURLE_OK;
    std::string error;  // the client's error text when code != CURLE_OK
    bool head_done = false;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> response_headers;  // of the final head
    std::uint64_t announced_length = 0;
    bool length_known = false;
    std::string effective_url;
    std::string response_body;
    std::uint64_t streamed = 0;  // body bytes given to the sink
    Stop stop = Stop::None;

    // Engine side.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* pin_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool cancelled = false;
    bool finished = false;
    std::function<void()> on_done;

    CurlExchange() = default;
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;
    ~CurlExchange();
};

// Builds the handle (on the transfer thread); answers an error text when the request cannot be
// built.
std::optional<std::string> prepare_exchange(CurlExchange& x);

// Hands the exchange to the transfer thread; on_done runs there once it has ended.
void engine_start(std::shared_ptr<CurlExchange> x);
void engine_cancel(std::shared_ptr<CurlExchange> x);

// Runs an exchange. Completes with operation_aborted when the wait was cancelled.
boost::asio::awaitable<void> run_exchange(std::shared_ptr<CurlExchange> x);

}  // namespace zoph::detail
