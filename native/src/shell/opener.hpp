#pragma once
// Opens a URL with the system's default handler, for the schemes the page may open only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zoph {

// The URL to hand to the system (as parsed) when it is an absolute mailto:, tel:, http: or https:
// URL (http and https with a host), else nothing. Of a mailto: URL only the address, subject and
// body go on.
std::optional<std::string> checked_open_url(std::string_view url);

// Checks the URL and starts the system's handler (xdg-open, argument vector, no shell).
// Returns an error text, or nothing on success; xdg-open reporting that it could not open the
// link (within a moment of starting) is an error too.
std::optional<std::string> open_url(std::string_view url);

// Replaces the starter of the system's handler (tests); null restores xdg-open.
void set_url_launcher_for_tests(std::function<std::optional<std::string>(const std::string&)> launcher);

}  // namespace zoph
