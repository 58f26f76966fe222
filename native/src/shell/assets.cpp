/*
 * Serves the front end's data from tables built into the executable and composes its security
 * policy. Lookups unpack an asset anew each time, whereas the lists return views into the static
 * tables, which stay valid for the life of the process. The policy starts from the generated
 * directives and adds the sources known at run time.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "bridge/http/stream_relay.hpp"
#include "options.hpp"
#include "shell/assets_data.hpp"

namespace zoph {

namespace d = assets_data;

std::optional<std::string> asset_lookup(std::string_view path) {
    const d::AssetEntry* begin = d::kAssets;
    const d::AssetEntry* end = d::kAssets + d::kAssetCount;
    // The binary search needs kAssets sorted in the byte order of string_view. It yields the first
    // path not less than the wanted one, hence the equality test that follows.
    auto it = std::lower_bound(begin, end, path, [](const d::AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == end || it->path != path) return std::nullopt;
    std::string out(it->size, '\0');
    // Goes in as the room available and comes back as the bytes written.
    std::size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(it->compressed.size(), reinterpret_cast<const uint8_t*>(it->compressed.data()),
                                      &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // A stream that unpacks to fewer bytes than the table states is rejected too.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size) return std::nullopt;
    return out;
}

std::vector<std::string_view> asset_paths() {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < d::kAssetCount; ++i) out.push_back(d::kAssets[i].path);
    return out;
}

std::vector<std::string_view> script_hashes() { return {d::kScriptHashes, d::kScriptHashes + d::kScriptHashCount}; }

// The added origins are asked for on each call, so a policy composed before the relay has an
// origin does not name it.
std::string content_security_policy(std::string_view extra_connect) {
    std::string out;
    for (std::size_t i = 0; i < d::kCspCount; ++i) {
        const auto& dir = d::kCsp[i];
        if (!out.empty()) out += "; ";
        out.append(dir.name);
        out += ' ';
        out.append(dir.sources);
        if (dir.name == "script-src") {
            for (std::size_t k = 0; k < d::kScriptHashCount; ++k) {
                // The policy syntax wants hash sources in single quotes, which the table's entries
                // lack.
                out += " '";
                out.append(d::kScriptHashes[k]);
                out += '\'';
            }
        } else if (dir.name == "connect-src") {
            if (!extra_connect.empty()) {
                out += ' ';
                out.append(extra_connect);
            }
            // A statistics feed named on the command line is read by the page too.
            if (auto feed = statistics_feed_setting_origin(); !feed.empty()) out += " " + feed;
        } else if (dir.name == "media-src") {
            // The core's relay of outside streams (parcel music), on a loopback port of its own.
            if (auto relay = stream_relay_origin(); !relay.empty()) out += " " + relay;
        } else if (dir.name == "frame-src") {
            // So is an events calendar named there, in a frame.
            if (auto calendar = events_calendar_setting_origin(); !calendar.empty()) out += " " + calendar;
        }
    }
    return out;
}

std::string_view bridge_script() { return d::kBridgeScript; }

}  // namespace zoph
