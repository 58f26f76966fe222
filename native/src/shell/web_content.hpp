#pragma once
// What both hosts answer for a request of the page's own origin: status, headers and body.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoph {

struct FetchedPicture;

struct WebResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
    // A fetched picture the page takes: its bytes are the body, written from where they lie.
    std::shared_ptr<const FetchedPicture> picture;
};

// Where the files come from: the embedded table, or a folder in tests.
using AssetSource = std::function<std::optional<std::string>(std::string_view path)>;
AssetSource embedded_assets();

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by file extension.
std::string content_type_for(std::string_view path);

// The answer for a request path (no query): "/" is the page, the page script is the shell's,
// a fetched picture's path hands that picture over (once), anything else is an exact lookup; a
// missing file is 404. HTML carries the content-security
// policy with `extra_connect` added to connect-src.
WebResponse serve_path(std::string_view path, const AssetSource& source, std::string_view extra_connect = {});

}  // namespace zoph
