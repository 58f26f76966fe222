#pragma once
// A plain HTTP POST of an LLSD body to a service of the test grid on 127.0.0.1, with headers of
// the caller's choosing: the status and the body decoded (null when empty or unreadable).
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <string>

#include "codec/llsd.hpp"

namespace zoph::testing {

struct LlsdReply {
    int status = 0;
    Json body;
    bool operator==(const LlsdReply&) const = default;
};

inline LlsdReply post_llsd(const std::string& url, const std::string& body, const std::map<std::string, std::string>& headers = {}) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
    const std::string port = rest.substr(0, rest.find('/'));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))});
    http::request<http::string_body> req{http::verb::post, rest.substr(rest.find('/')), 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/llsd+xml");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    LlsdReply out{static_cast<int>(res.result_int()), Json()};
    if (!res.body().empty()) {
        auto decoded = decode_response_body(res.body(), "application/llsd+xml");
        if (decoded.ok) out.body = decoded.value;
    }
    return out;
}

}  // namespace zoph::testing
