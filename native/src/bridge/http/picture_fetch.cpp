#include "bridge/http/picture_fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/http/http.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "core/runtime.hpp"
#include "platform/system.hpp"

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

// The turn of each fetch: a slot among kPictureFetchesInFlight (kPictureFetchesPerHost for one
// host) and room in the byte budget, which also counts the pictures waiting for the page.
class PictureGate {
public:
    // Waits for a turn to fetch from `host`: the empty text once it has one, else why not.
    asio::awaitable<std::string> enter(std::string host) {
        const auto executor = co_await asio::this_coro::executor;
        auto me = std::make_shared<Waiter>(executor, std::move(host));
        std::vector<std::shared_ptr<Waiter>> go;
        bool admitted = false;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= kMaxPicturesWaiting) co_return "too many pictures waiting";
            waiting_.push_back(me);
            go = admit();
            admitted = me->admitted;
            peaks_.waiting = std::max(peaks_.waiting, waiting_.size());
        }
        wake(go);
        if (!admitted) asio::co_spawn(executor, expire(me), asio::detached);
        // The turn is handed over by admit(), or refused by expire().
        auto [ec] = co_await me->turn.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "waited " + std::to_string(kPictureWaitLimit.count()) + " seconds without a turn";
        co_return "";
    }
    // A fetch from `host` ends, keeping `kept` bytes counted (its picture, now waiting for the page).
    void finish(const std::string& host, std::uint64_t kept) {
        std::vector<std::shared_ptr<Waiter>> go;
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (auto it = per_host_.find(host); it != per_host_.end() && --it->second == 0) per_host_.erase(it);
            held_ -= std::min(held_, kMaxPictureBytes - std::min(kept, kMaxPictureBytes));
            go = admit();
        }
        wake(go);
    }
    // A picture the page has taken (or that waited too long) lets go of its bytes.
    void release(std::uint64_t bytes) {
        std::vector<std::shared_ptr<Waiter>> go;
        {
            std::lock_guard lock(mutex_);
            held_ -= std::min(held_, bytes);
            go = admit();
        }
        wake(go);
    }
    std::uint64_t held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    PictureFetchPeaks peaks(bool reset) {
        std::lock_guard lock(mutex_);
        PictureFetchPeaks p = peaks_;
        if (reset) peaks_ = PictureFetchPeaks{in_flight_, held_, waiting_.size()};
        return p;
    }

private:
    struct Waiter {
        Waiter(asio::any_io_executor ex, std::string h) : turn(ex, 1), host(std::move(h)) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> turn;
        const std::string host;
        bool admitted = false;  // under the gate's mutex
    };

    // Starts every waiter, in order, that may start now; the caller wakes them after the lock.
    std::vector<std::shared_ptr<Waiter>> admit() {
        std::vector<std::shared_ptr<Waiter>> go;
        for (auto it = waiting_.begin();
             it != waiting_.end() && in_flight_ < kPictureFetchesInFlight && held_ + kMaxPictureBytes <= kPictureBudgetBytes;) {
            auto host = per_host_.find((*it)->host);
            if (host != per_host_.end() && host->second >= kPictureFetchesPerHost) {
                ++it;
                continue;
            }
            ++in_flight_;
            ++per_host_[(*it)->host];
            held_ += kMaxPictureBytes;  // the most it may bring, until its size is known
            (*it)->admitted = true;
            peaks_.in_flight = std::max(peaks_.in_flight, in_flight_);
            peaks_.held_bytes = std::max(peaks_.held_bytes, held_);
            go.push_back(std::move(*it));
            it = waiting_.erase(it);
        }
        return go;
    }
    static void wake(const std::vector<std::shared_ptr<Waiter>>& go) {
        for (const auto& w : go) w->turn.try_send(boost::system::error_code{});
    }
    asio::awaitable<void> expire(std::shared_ptr<Waiter> me) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kPictureWaitLimit);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(mutex_);
            if (me->admitted) co_return;
            std::erase(waiting_, me);
        }
        me->turn.try_send(asio::error::timed_out);
    }

    std::mutex mutex_;
    std::size_t in_flight_ = 0;
    std::map<std::string, std::size_t> per_host_;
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
    std::string host;
    std::uint64_t kept = 0;
    ~GateTurn() { picture_gate().finish(host, kept); }
};

// The fetched pictures the page has not taken yet, by token.
class PictureShelf {
public:
    // The page's path of `picture`, which waits there at most kPictureTakeLimit.
    std::string put(std::shared_ptr<const FetchedPicture> picture) {
        std::string token = platform::random_hex(16);
        {
            std::lock_guard lock(mutex_);
            waiting_.emplace(token, std::move(picture));
        }
        asio::co_spawn(runtime(), let_go_later(token), asio::detached);
        return std::string(kPicturePath) + token;
    }
    std::shared_ptr<const FetchedPicture> take(std::string_view token) {
        std::shared_ptr<const FetchedPicture> taken;
        std::lock_guard lock(mutex_);
        if (auto it = waiting_.find(token); it != waiting_.end()) {
            taken = std::move(it->second);
            waiting_.erase(it);
        }
        return taken;
    }

private:
    asio::awaitable<void> let_go_later(std::string token) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kPictureTakeLimit);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        take(token);  // let go outside the shelf's lock
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const FetchedPicture>, std::less<>> waiting_;
};

PictureShelf& picture_shelf() {
    static PictureShelf* shelf = new PictureShelf();
    return *shelf;
}

}  // namespace

FetchedPicture::FetchedPicture(std::string type, std::string body) : content_type(std::move(type)), bytes(std::move(body)) {}
FetchedPicture::~FetchedPicture() { picture_gate().release(bytes.size()); }

std::shared_ptr<const FetchedPicture> take_fetched_picture(std::string_view path) {
    if (!path.starts_with(kPicturePath)) return nullptr;
    return picture_shelf().take(path.substr(kPicturePath.size()));
}

std::uint64_t picture_bytes_held() { return picture_gate().held(); }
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
    req.low_speed_bytes = kPictureLowSpeedBytes;
    req.low_speed_time = kPictureLowSpeedTime;
    req.accept = "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8";
    req.keep_bytes = true;
    req.max_body = kMaxPictureBytes;
    if (auto refused = co_await picture_gate().enter(parts->host); !refused.empty())
        co_return R::fail("picture fetch failed: " + refused);
    GateTurn turn{parts->host};
    auto r = co_await execute_http_request(std::move(req));
    if (!r) co_return R::fail("picture fetch failed: " + r.error);
    if (r->status < 200 || r->status > 299) co_return R::fail("picture fetch failed: HTTP " + std::to_string(r->status));
    std::string type = raster_type(r->content_type);
    if (type.empty()) type = sniffed_type(r->body);
    if (type.empty()) co_return R::fail("picture fetch failed: not a picture");
    auto picture = std::make_shared<const FetchedPicture>(type, std::move(r->body));
    turn.kept = picture->bytes.size();
    co_return R::ok(Json{{"contentType", type}, {"url", picture_shelf().put(std::move(picture))}});
}

}  // namespace zoph
