/*
 * Builds the whole answer for one request path. serve_path tries a fetched picture first, then the
 * page script, then the given AssetSource, and content_type_for labels whatever was found by its
 * file name. No state is kept here between requests, but taking a picture uses it up.
 */
#include "shell/web_content.hpp"

#include "bridge/http/picture_fetch.hpp"
#include "shell/assets.hpp"

namespace zoph {

AssetSource embedded_assets() {
    return [](std::string_view path) { return asset_lookup(path); };
}

std::string content_type_for(std::string_view path) {
    // A dot counts only after the last slash: "/a.b/readme" has its dot at 2 and its slash at 4,
    // so the extension is empty and the type falls back to application/octet-stream. The match is
    // case-sensitive, so "PNG" falls back too.
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                               ? std::string_view{}
                               : path.substr(dot + 1);
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},  {"md", "text/plain; charset=utf-8"},
        {"png", "image/png"},                  {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
        {"webp", "image/webp"},                {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},               {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},                 {"ogg", "audio/ogg"},
        {"woff", "font/woff"},                 {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},                   {"wasm", "application/wasm"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext) return std::string(t.type);
    return "application/octet-stream";
}

WebResponse serve_path(std::string_view path, const AssetSource& source, std::string_view extra_connect) {
    WebResponse r;
    r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-cache"}};
    if (path.starts_with(kPicturePath)) {
        // Replaces no-cache with no-store, since a picture is handed over once. When none is
        // taken, the path goes on to the lookup below and keeps these headers, even on a 404.
        r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}};
        r.picture = take_fetched_picture(path);
        if (r.picture) {
            r.content_type = r.picture->content_type;
            return r;
        }
    }
    // Rewritten before the lookup so that "/" also gets its type, and with it the HTML headers,
    // from ".html".
    std::string file = path == "/" ? std::string("/index.html") : std::string(path);
    std::optional<std::string> body;
    // Checked before the source, so an asset at the same path can never replace the shell's
    // script.
    if (file == kBridgeScriptPath) body = std::string(bridge_script());
    else body = source(file);
    if (!body) {
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "not found\n";
        return r;
    }
    r.content_type = content_type_for(file);
    r.body = std::move(*body);
    // A prefix test, because the type carries a charset after it.
    if (r.content_type.starts_with("text/html")) {
        r.headers.emplace_back("Content-Security-Policy", content_security_policy(extra_connect));
        r.headers.emplace_back("X-Frame-Options", "DENY");
    }
    return r;
}

}  // namespace zoph
