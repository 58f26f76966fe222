#pragma once
// Fixed addresses of the two grids' services (main grid "agni", beta grid "aditi"), and the web
// image service of the grid logged in to.
#include <string>
#include <string_view>

namespace zoph {

inline constexpr std::string_view kMainGridLoginUrl = "https://login.agni.lindenlab.com/cgi-bin/login.cgi";
inline constexpr std::string_view kBetaGridLoginUrl = "https://login.aditi.lindenlab.com/cgi-bin/login.cgi";
inline constexpr std::string_view kMainGridHelperUri = "https://secondlife.com/app/currency/";
inline constexpr std::string_view kBetaGridHelperUri = "https://secondlife.aditi.lindenlab.com/app/currency/";

// The base address (scheme and host) of the web image service of the grid logged in to, under
// which pictures are "/app/image/<texture id>/<size>": the configured one on the main grid (and
// before any login), none on any other grid, whose login reply names no such service. Pictures
// are asked only of the grid's own hosts.
std::string grid_image_service();
// Set at each login from the grid's name ("agni" for the main grid).
void set_grid_image_service_from_login(std::string_view grid);

}  // namespace zoph
