#pragma once
// The pictures the page shows from outside (profile pictures, a parcel's snapshot, the pictures of
// feeds and the destination guide, link previews): the core fetches each one through the guarded
// executor (checked and pinned address, every redirect checked), so that the page's own loader
// never resolves or connects to an outside address.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

inline constexpr std::uint64_t kMaxPictureBytes = 8u * 1024 * 1024;

// {contentType, b64} of the picture at `url` (http or https), or why not: a refused address, a
// failed exchange, a status outside 2xx, a body over kMaxPictureBytes or one that is not a raster
// picture.
boost::asio::awaitable<Outcome<Json>> fetch_picture(std::string user_agent, std::string url);

}  // namespace zoph
