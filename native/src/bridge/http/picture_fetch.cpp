#include "bridge/http/picture_fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/http/http.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// Raster pictures only: a drawing (SVG) is a document of its own.
std::string raster_type(std::string_view given) {
    const std::string t = ascii_lower(trim_ws(given.substr(0, given.find(';'))));
    for (std::string_view ok : {"image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp", "image/avif", "image/x-icon"})
        if (t == ok) return t;
    return {};
}

// Servers that label a picture loosely (application/octet-stream, say): its first bytes tell.
std::string sniffed_type(std::string_view b) {
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return {};
}

// The turn of each fetch: a slot among kPictureFetchesInFlight and room in the byte budget.
class PictureGate {
public:
    // Waits for the caller's turn; false when too many are waiting already.
    asio::awaitable<bool> enter() {
        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> me;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty() && may_start()) {
                start();
                co_return true;
            }
            if (waiting_.size() >= kMaxPicturesWaiting) co_return false;
            me = std::make_shared<Waiter>(executor);
            waiting_.push_back(me);
            peaks_.waiting = std::max(peaks_.waiting, waiting_.size());
        }
        // The turn is handed over by leave(), which pops the waiter and starts it.
        co_await me->turn.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return true;
    }
    // Counts `bytes` more held by a fetch under way.
    void hold(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        held_ += bytes;
        peaks_.held_bytes = std::max(peaks_.held_bytes, held_);
    }
    // A fetch ends, letting go of the `held` bytes it counted: the next waiters start.
    void leave(std::uint64_t held) {
        std::vector<std::shared_ptr<Waiter>> go;
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            held_ -= std::min(held_, held);
            while (!waiting_.empty() && may_start()) {
                start();
                go.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        for (auto& w : go) w->turn.try_send(boost::system::error_code{});
    }
    PictureFetchPeaks peaks(bool reset) {
        std::lock_guard lock(mutex_);
        PictureFetchPeaks p = peaks_;
        if (reset) peaks_ = PictureFetchPeaks{in_flight_, held_, waiting_.size()};
        return p;
    }

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor ex) : turn(ex, 1) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> turn;
    };
    bool may_start() const { return in_flight_ < kPictureFetchesInFlight && held_ < kPictureBudgetBytes; }
    void start() {
        ++in_flight_;
        peaks_.in_flight = std::max(peaks_.in_flight, in_flight_);
    }

    std::mutex mutex_;
    std::size_t in_flight_ = 0;
    std::uint64_t held_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiting_;
    PictureFetchPeaks peaks_;
};

PictureGate& picture_gate() {
    static PictureGate* gate = new PictureGate();  // reachable to the end, like the runtime
    return *gate;
}

// A fetch's place in the gate, given back on every way out.
struct GateTurn {
    std::uint64_t held = 0;
    void hold(std::uint64_t bytes) {
        held += bytes;
        picture_gate().hold(bytes);
    }
    ~GateTurn() { picture_gate().leave(held); }
};

}  // namespace

PictureFetchPeaks picture_fetch_peaks(bool reset) { return picture_gate().peaks(reset); }

asio::awaitable<Outcome<Json>> fetch_picture(std::string user_agent, std::string url) {
    using R = Outcome<Json>;
    const std::string address(trim_ws(url));
    auto parts = parse_url(address);
    if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https"))
        co_return R::fail("not a picture address");
    HttpRequest req;
    req.url = address;
    req.user_agent = std::move(user_agent);
    req.timeout = std::chrono::seconds(20);
    req.accept = "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8";
    req.keep_bytes = true;
    req.max_body = kMaxPictureBytes;
    if (!co_await picture_gate().enter()) co_return R::fail("picture fetch failed: too many pictures waiting");
    GateTurn turn;
    auto r = co_await execute_http_request(std::move(req));
    if (!r) co_return R::fail("picture fetch failed: " + r.error);
    if (r->status < 200 || r->status > 299) co_return R::fail("picture fetch failed: HTTP " + std::to_string(r->status));
    std::string type = raster_type(r->content_type);
    if (type.empty()) type = sniffed_type(r->body);
    if (type.empty()) co_return R::fail("picture fetch failed: not a picture");
    turn.hold(r->body.size() + (r->body.size() + 2) / 3 * 4);
    Json answer{{"contentType", type}, {"b64", base64_encode(r->body)}};
    co_return R::ok(std::move(answer));
}

}  // namespace zoph
