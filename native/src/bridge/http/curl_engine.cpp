/*
 * Runs HTTP transfers on one libcurl multi handle driven by a single background thread, and lets
 * coroutines await them. run_exchange stores the waiter's completion in the exchange's on_done and
 * queues the exchange; the loop builds its easy handle, drives it while on_header and on_body fill
 * in the response, then calls on_done, which posts the resumption to the waiter's executor.
 * Callers hand work over through two queues and a stop flag under a mutex, followed by a wakeup. A
 * failed transfer does not throw: its outcome is left in the exchange's code, error and stop.
 */
#include "bridge/http/curl_engine.hpp"

#include "codec/text.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/runtime.hpp"

namespace zoph::detail {

namespace asio = boost::asio;

namespace {

// Line ends are stripped only at the back, so the bare CRLF that closes a response head trims to
// empty, which is what on_header tests for.
std::string trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return std::string(s);
}

// The body of a successful final response goes to the exchange's sink when it has one.
bool streams_body(const CurlExchange& x) { return x.sink && x.status >= 200 && x.status <= 299; }

// libcurl calls this once per header line. Returning anything but n aborts the transfer with a
// write error, so each deliberate abort first records its reason in x->stop.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<CurlExchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response head (an interim 1xx head is replaced by the next one).
        x->response_headers.clear();
        x->status = 0;
        auto sp = line.find(' ');
        // For "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index
        // 9 give 200. A line without a space leaves the status at 0.
        if (sp != std::string_view::npos) x->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return n;
    }
    if (trim_line(line).empty()) {
        // 101 is excluded because no further head follows it; other 1xx heads wait for the next
        // status line, which clears what they collected.
        if (x->status >= 100 && x->status < 200 && x->status != 101) return n;  // interim head
        x->head_done = true;
        for (const auto& [name, value] : x->response_headers) {
            if (ascii_iequals(name, "content-length")) {
                char* end = nullptr;
                unsigned long long v = std::strtoull(value.c_str(), &end, 10);
                // The whole value must be digits to the end: "12x" stops at the x, so the length
                // stays unknown and only the running check in on_body limits the body.
                if (end && *end == '\0' && !value.empty()) {
                    x->length_known = true;
                    x->announced_length = v;
                }
            }
        }
        if (x->stop_after_head && x->stop_after_head(x->status, x->response_headers)) {
            x->stop = CurlExchange::Stop::AfterHead;
            return 0;
        }
        // Refuses an oversized body before any of it arrives. max_body limits buffered bodies
        // only; a streamed one is limited by its sink.
        if (x->length_known && x->announced_length > x->max_body && !streams_body(*x)) {
            x->stop = CurlExchange::Stop::AnnouncedTooLarge;
            return 0;
        }
        // The reservation stops at 1 MiB, so a large announced length does not claim memory before
        // the bytes come in.
        if (x->length_known) x->response_body.reserve(std::min<std::uint64_t>(x->announced_length, 1048576));
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        x->response_headers.emplace_back(trim_line(line.substr(0, colon)), trim_line(line.substr(colon + 1)));
    return n;
}

// Receives the body in chunks and either passes each to the sink or appends it to response_body.
// Returning 0 aborts the transfer, with the reason in x->stop.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<CurlExchange*>(user);
    const size_t n = size * count;
    if (x->stop != CurlExchange::Stop::None) return 0;
    if (streams_body(*x)) {
        std::string_view type;
        for (const auto& [name, value] : x->response_headers)
            if (ascii_iequals(name, "content-type")) type = value;
        // Both views point into memory that is valid only during this call, so a sink that keeps
        // the data must copy it.
        if (!x->sink(type, std::string_view(data, n))) {
            x->stop = CurlExchange::Stop::SinkRefused;
            return 0;
        }
        x->streamed += n;
        return n;
    }
    // The chunk that would cross the limit is dropped whole: with max_body 1000 and 900 bytes
    // held, a 200-byte chunk stops the transfer and the 900 stay.
    if (x->response_body.size() + static_cast<std::uint64_t>(n) > x->max_body) {
        x->stop = CurlExchange::Stop::TooLarge;
        return 0;
    }
    x->response_body.append(data, n);
    return n;
}

// The process-wide owner of the multi handle and its thread. Other threads only touch the
// mutex-guarded queues and wake the loop, until shutdown has joined the thread.
class Engine {
public:
    static Engine& get() {
        // Reachable to the end; its thread is stopped and joined at exit so the transfer
        // library's per-thread state is released.
        static Engine* engine = [] {
            auto* e = new Engine();
            std::atexit([] { Engine::get().shutdown(); });
            return e;
        }();
        return *engine;
    }

    // Queues the exchange, or finishes it at once on the calling thread when the engine has
    // stopped. x is still set after the lock only in that second case, so finish runs without the
    // mutex held.
    void start(std::shared_ptr<CurlExchange> x) {
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                to_add_.push_back(std::move(x));
                x = nullptr;
            }
        }
        if (x) {
            x->code = CURLE_FAILED_INIT;
            x->error = "the HTTP engine has stopped";
            finish(*x);
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        curl_multi_wakeup(multi_);
        // After the join no other thread uses running_ or the multi handle, so the code below may
        // work on them from this thread.
        if (thread_.joinable()) thread_.join();
        // Nothing will resume the tasks still waiting on a transfer: drop their handlers, so
        // their frames (which hold the exchanges) are freed before the library goes away.
        std::vector<std::function<void()>> waiting;
        for (auto& [easy, x] : running_) {
            curl_multi_remove_handle(multi_, easy);
            // Moving on_done out breaks the cycle of exchange, handler, waiting frame and back to
            // the exchange. Clearing this vector then frees the frames, and with them the easy
            // handles, before the libcurl cleanup calls.
            waiting.push_back(std::move(x->on_done));
        }
        for (auto& x : to_add_) waiting.push_back(std::move(x->on_done));
        running_.clear();
        to_add_.clear();
        to_cancel_.clear();
        waiting.clear();
        curl_multi_cleanup(multi_);
        curl_global_cleanup();
    }

    // Only asks for cancellation: the loop thread does the removal and completes the waiter. An
    // exchange that has already finished is passed over there.
    void cancel(std::shared_ptr<CurlExchange> x) {
        {
            std::lock_guard lock(mutex_);
            to_cancel_.push_back(std::move(x));
        }
        curl_multi_wakeup(multi_);
    }

private:
    Engine() {
        // The library is set up on the transfer thread too, which exits (and frees its
        // per-thread state) at shutdown.
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            multi_ = curl_multi_init();
            ready.set_value();
            loop();
        });
        // Waits until multi_ is set, since start and cancel pass it to curl_multi_wakeup as soon
        // as get returns.
        ready.get_future().wait();
    }

    // Completes an exchange at most once. The result fields and the cancelled flag must be set
    // before this call, because the waiter may resume on another thread straight after.
    static void finish(CurlExchange& x) {
        if (x.finished) return;
        x.finished = true;
        if (x.on_done) x.on_done();
    }

    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<CurlExchange>> add, cancel;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                add.swap(to_add_);
                cancel.swap(to_cancel_);
            }
            // Additions come before cancellations, so an exchange started and cancelled within the
            // same round is already in running_ when its cancellation is handled.
            for (auto& x : add) {
                // Handles are built here, so every call into the transfer library (and its TLS
                // library's per-thread state) stays on this one thread.
                if (auto err = prepare_exchange(*x)) {
                    x->code = CURLE_FAILED_INIT;
                    x->error = *err;
                    finish(*x);
                    continue;
                }
                if (curl_multi_add_handle(multi_, x->easy) != CURLM_OK) {
                    x->code = CURLE_FAILED_INIT;
                    x->error = "could not start the transfer";
                    finish(*x);
                    continue;
                }
                running_[x->easy] = x;
            }
            for (auto& x : cancel) {
                auto it = running_.find(x->easy);
                if (it == running_.end()) continue;
                curl_multi_remove_handle(multi_, x->easy);
                running_.erase(it);
                x->cancelled = true;
                finish(*x);
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = running_.find(msg->easy_handle);
                if (it == running_.end()) continue;
                // This copy keeps the exchange alive once its map entry is erased.
                auto x = it->second;
                running_.erase(it);
                // The result is read before the handle is removed, because the message does not
                // survive curl_multi_remove_handle.
                x->code = msg->data.result;
                curl_multi_remove_handle(multi_, x->easy);
                if (x->code != CURLE_OK) x->error = x->errbuf[0] ? std::string(x->errbuf) : curl_easy_strerror(x->code);
                char* eff = nullptr;
                if (curl_easy_getinfo(x->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) x->effective_url = eff;
                finish(*x);
            }
            // Sleeps until socket activity, a wakeup or one second. A wakeup sent before the poll
            // begins makes it return at once, so newly queued work is not left waiting.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<CurlExchange>> to_add_, to_cancel_;
    bool stopped_ = false;
    // Holds a reference to each exchange in flight, since libcurl keeps raw pointers into it;
    // keyed by easy handle to match completion messages.
    std::unordered_map<CURL*, std::shared_ptr<CurlExchange>> running_;
};

}  // namespace

// The easy handle goes first because it still refers to both lists.
CurlExchange::~CurlExchange() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (pin_list) curl_slist_free_all(pin_list);
}

// Builds the easy handle from the exchange's request and returns an error text, or nothing on
// success. The handle keeps pointers to x, its error buffer and its body, so x must stay at its
// address. On failure the destructor frees whatever was made.
std::optional<std::string> prepare_exchange(CurlExchange& x) {
    x.easy = curl_easy_init();
    if (!x.easy) return std::string("could not create an HTTP handle");
    CURL* e = x.easy;
    auto check = [](CURLcode c) { return c == CURLE_OK; };
    bool ok = true;
    ok &= check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf));
    ok &= check(curl_easy_setopt(e, CURLOPT_URL, x.url.c_str()));
    ok &= check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    ok &= check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // Redirects are not followed: a 3xx response comes back to the caller as the final one.
    ok &= check(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    // Connections go where the guard and the pin say: proxy settings of the environment
    // (http_proxy and the like) would send them elsewhere, so they are not read.
    ok &= check(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    ok &= check(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    ok &= check(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
    ok &= check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, x.timeout_ms));
    if (x.low_speed_bytes > 0 && x.low_speed_seconds > 0) {
        ok &= check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, x.low_speed_bytes));
        ok &= check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, x.low_speed_seconds));
    }
    ok &= check(curl_easy_setopt(e, CURLOPT_USERAGENT, x.client->user_agent.c_str()));
    ok &= check(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
    ok &= check(curl_easy_setopt(e, CURLOPT_HEADERDATA, &x));
    ok &= check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
    ok &= check(curl_easy_setopt(e, CURLOPT_WRITEDATA, &x));
    if (x.method == "GET") {
        ok &= check(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (x.method == "HEAD") {
        ok &= check(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        ok &= check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method.c_str()));
    }
    if (x.has_body) {
        ok &= check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size())));
        // libcurl does not copy this data, so x.body must stay unchanged until the transfer ends.
        // The size is set explicitly, which lets the body contain zero bytes.
        ok &= check(curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.body.data()));
        // POSTFIELDS already makes the request a POST, so the custom method is dropped; PUT and
        // the like keep theirs.
        if (x.method == "POST") ok &= check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr));
    }
    if (x.client->pin) {
        const auto& pinned = x.client->pin->address;
        const auto route = pin_route(pinned);
        const auto& a = route.address();
        std::string target = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
        // Connect to the pinned address for the pinned host, on the URL's own port.
        std::string entry = x.client->pin->host + "::" + target + ":";
        // The entry reads host, any port, target, target port. An empty last part keeps the URL's
        // port; a port is added only when pin_route gave a different endpoint. The URL is
        // unchanged, so the Host header and TLS name remain the original host's.
        if (route != pinned) entry += std::to_string(route.port());
        curl_slist* list = curl_slist_append(nullptr, entry.c_str());
        ok &= check(curl_easy_setopt(e, CURLOPT_CONNECT_TO, list));
        // The list must outlive the handle; keep it with the header list's owner.
        x.pin_list = list;
    }
    curl_slist* headers = nullptr;
    // A name with no value removes the header libcurl might add itself, so a large upload does not
    // pause for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : x.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (x.has_body) headers = curl_slist_append(headers, ("Content-Type: " + x.content_type).c_str());
    x.header_list = headers;
    ok &= check(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers));
    if (!ok) return std::string(x.errbuf[0] ? x.errbuf : "the HTTP request could not be built");
    return std::nullopt;
}

void engine_start(std::shared_ptr<CurlExchange> x) { Engine::get().start(std::move(x)); }
void engine_cancel(std::shared_ptr<CurlExchange> x) { Engine::get().cancel(std::move(x)); }

namespace {

template <class Token>
auto async_exchange(std::shared_ptr<CurlExchange> x, Token&& token) {
    // Adapts the engine's callback to an Asio completion token. on_done and the cancellation slot
    // are set before engine_start, since the transfer can finish on the loop thread immediately.
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<CurlExchange> x) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, runtime().get_executor());
            using Handler = decltype(handler);
            // The slot and executor are taken from the handler before this move. The shared
            // pointer makes on_done copyable, as std::function requires, even when the handler is
            // move-only.
            auto h = std::make_shared<Handler>(std::move(handler));
            // on_done is stored inside the exchange, so it holds only a weak reference to it.
            std::weak_ptr<CurlExchange> weak = x;
            x->on_done = [h, ex, weak] {
                auto self = weak.lock();
                const bool aborted = self && self->cancelled;
                // The slot handler is left in place: the next operation of the waiting task replaces
                // it, and a late call finds the exchange finished and does nothing.
                asio::post(ex, [h, aborted] {
                    (std::move(*h))(aborted ? asio::error::operation_aborted : boost::system::error_code{});
                });
            };
            if (slot.is_connected())
                slot.assign([weak](asio::cancellation_type) {
                    if (auto self = weak.lock()) engine_cancel(self);
                });
            engine_start(std::move(x));
        },
        token, std::move(x));
}

}  // namespace

// Returns normally when the transfer ends, even on a failure, so callers must check the exchange's
// code and stop. Only cancellation throws, as operation_aborted. The frame keeps its own reference
// to x throughout.
asio::awaitable<void> run_exchange(std::shared_ptr<CurlExchange> x) {
    co_await async_exchange(x, asio::use_awaitable);
}

}  // namespace zoph::detail
