#include "bridge/http/picture_fetch.hpp"

#include <chrono>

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

}  // namespace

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
    auto r = co_await execute_http_request(std::move(req));
    if (!r) co_return R::fail("picture fetch failed: " + r.error);
    if (r->status < 200 || r->status > 299) co_return R::fail("picture fetch failed: HTTP " + std::to_string(r->status));
    std::string type = raster_type(r->content_type);
    if (type.empty()) type = sniffed_type(r->body);
    if (type.empty()) co_return R::fail("picture fetch failed: not a picture");
    co_return R::ok(Json{{"contentType", type}, {"b64", base64_encode(r->body)}});
}

}  // namespace zoph
