#pragma once
// The pictures the page shows from outside (profile pictures, a parcel's snapshot, the pictures of
// feeds and the destination guide, link previews): the core fetches each one through the guarded
// executor (checked and pinned address, every redirect checked), so that the page's own loader
// never resolves or connects to an outside address.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

inline constexpr std::uint64_t kMaxPictureBytes = 8u * 1024 * 1024;
// A view full of pictures asks for them all at once: this many are fetched at a time, and no new
// fetch starts while those under way hold kPictureBudgetBytes or more (a fetched body and the
// base64 text of its answer count until the answer is made). The rest wait their turn in order,
// at most kMaxPicturesWaiting of them.
inline constexpr std::size_t kPictureFetchesInFlight = 4;
inline constexpr std::uint64_t kPictureBudgetBytes = 24u * 1024 * 1024;
inline constexpr std::size_t kMaxPicturesWaiting = 512;

// {contentType, b64} of the picture at `url` (http or https), or why not: a refused address, a
// failed exchange, a status outside 2xx, a body over kMaxPictureBytes, one that is not a raster
// picture, or too many pictures already waiting.
boost::asio::awaitable<Outcome<Json>> fetch_picture(std::string user_agent, std::string url);

// The most the fetches have held at once since the last reset (for tests and benchmarks).
struct PictureFetchPeaks {
    std::size_t in_flight = 0;
    std::uint64_t held_bytes = 0;
    std::size_t waiting = 0;
};
PictureFetchPeaks picture_fetch_peaks(bool reset = false);

}  // namespace zoph
