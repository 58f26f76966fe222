#pragma once
// The pictures the page shows from outside (profile pictures, a parcel's snapshot, the pictures of
// feeds and the destination guide, link previews): the core fetches each one through the guarded
// executor (checked and pinned address, every redirect checked), so that the page's own loader
// never resolves or connects to an outside address. The page then takes the picture's bytes as a
// resource of its own origin (kPicturePath and a random token, served once by the host), never as
// text in its command channel.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

inline constexpr std::uint64_t kMaxPictureBytes = 8u * 1024 * 1024;
// Every picture the core holds for the page counts against kPictureBudgetBytes from the start of
// its fetch (as kMaxPictureBytes until its size is known) until the page has taken it, or until it
// has waited kPictureTakeLimit untaken and is let go. A fetch starts only while a whole
// kMaxPictureBytes is left in the budget, at most kPictureFetchesInFlight at once and
// kPictureFetchesPerHost of them to one host, so that a slow host never holds every turn. The rest
// wait in order (one whose host is at its bound lets the next go first), at most
// kMaxPicturesWaiting of them, each at most kPictureWaitLimit.
inline constexpr std::uint64_t kPictureBudgetBytes = 40u * 1024 * 1024;
inline constexpr std::size_t kPictureFetchesInFlight = 4;
inline constexpr std::size_t kPictureFetchesPerHost = 3;
inline constexpr std::size_t kMaxPicturesWaiting = 512;
inline constexpr std::chrono::seconds kPictureWaitLimit{60};
inline constexpr std::chrono::seconds kPictureTakeLimit{10};
// A server that sends fewer than kPictureLowSpeedBytes a second for kPictureLowSpeedTime ends its
// fetch.
inline constexpr std::uint32_t kPictureLowSpeedBytes = 2048;
inline constexpr std::chrono::seconds kPictureLowSpeedTime{5};
// The page's path of a fetched picture: this, then the picture's token.
inline constexpr std::string_view kPicturePath = "/picture/";

// {contentType, url} of the picture at `url` (http or https), `url` being the page's own path of
// it (kPicturePath and a token), or why not: a refused address, a failed exchange, a status
// outside 2xx, a body over kMaxPictureBytes, one that is not a raster picture, a server too slow,
// too many pictures waiting, or a wait past kPictureWaitLimit.
boost::asio::awaitable<Outcome<Json>> fetch_picture(std::string user_agent, std::string url);

// A fetched picture on its way to the page: its bytes count in the budget until the last holder
// (the host writing it) lets go.
struct FetchedPicture {
    FetchedPicture(std::string type, std::string body);
    ~FetchedPicture();
    FetchedPicture(const FetchedPicture&) = delete;
    FetchedPicture& operator=(const FetchedPicture&) = delete;
    const std::string content_type;
    const std::string bytes;
};
// The picture at the page's path `path` (kPicturePath and its token), handed over once; null when
// none waits there.
std::shared_ptr<const FetchedPicture> take_fetched_picture(std::string_view path);

// The bytes the budget counts now, and the most the fetches have held at once since the last
// reset (for tests and benchmarks).
std::uint64_t picture_bytes_held();
struct PictureFetchPeaks {
    std::size_t in_flight = 0;
    std::uint64_t held_bytes = 0;
    std::size_t waiting = 0;
};
PictureFetchPeaks picture_fetch_peaks(bool reset = false);

}  // namespace zoph
