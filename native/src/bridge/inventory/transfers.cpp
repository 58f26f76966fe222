#include "bridge/inventory/transfers.hpp"

#include "bridge/util.hpp"

namespace zoph {

namespace {

// The grid and other viewers write and read this header; the older spelling is read too.
constexpr std::string_view kNotecardHeader = "Linden text version";
constexpr std::string_view kNotecardHeaderAlt = "Zavora text version";
constexpr std::string_view kLengthMarker = "Text length ";
constexpr std::string_view kCountMarker = "count ";

bool headed(std::string_view asset) { return asset.starts_with(kNotecardHeader) || asset.starts_with(kNotecardHeaderAlt); }

}  // namespace

bool transfer_whole(const std::map<std::int64_t, std::vector<std::uint8_t>>& packets, std::optional<std::int64_t> last) {
    if (!last || packets.empty() || packets.begin()->first != 0) return false;
    // Keys are unique and start at 0: all of 0..last are in exactly when the highest key is
    // `last` and there are last + 1 of them.
    return packets.rbegin()->first == *last && static_cast<std::int64_t>(packets.size()) == *last + 1;
}

std::string transfer_text(std::map<std::int64_t, std::vector<std::uint8_t>>& packets) {
    std::string out;
    for (auto& [number, data] : packets) out.append(data.begin(), data.end());
    packets.clear();
    return out;
}

std::string parse_notecard_text(std::string_view asset) {
    if (headed(asset)) {
        const std::size_t marker = asset.find(kLengthMarker);
        if (marker != std::string_view::npos) {
            const std::size_t value_at = marker + kLengthMarker.size();
            const std::size_t newline = asset.find('\n', value_at);
            if (newline != std::string_view::npos) {
                const std::string value = lossy_utf8(asset.substr(value_at, newline - value_at));
                const std::uint64_t length = parse_u64_text(trim_ws(value)).value_or(0);
                const std::string_view rest = asset.substr(newline + 1);
                return lossy_utf8(rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, rest.size()))));
            }
        }
        return lossy_utf8(asset);
    }
    std::string text = lossy_utf8(asset);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::int64_t notecard_embedded_count(std::string_view asset) {
    if (!headed(asset)) return 0;
    const std::size_t marker = asset.find(kCountMarker);
    if (marker == std::string_view::npos) return 0;
    const std::size_t value_at = marker + kCountMarker.size();
    const std::size_t newline = asset.find('\n', value_at);
    const std::string value =
        lossy_utf8(asset.substr(value_at, newline == std::string_view::npos ? std::string_view::npos : newline - value_at));
    return parse_i64_text(trim_ws(value)).value_or(0);
}

std::string notecard_asset_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 96);
    out.append(kNotecardHeader).append(" 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\n");
    out.append(kLengthMarker).append(std::to_string(text.size())).append("\n");
    out.append(text);
    out.append("}\n");
    return out;
}

Effect confirm_xfer_packet(std::uint64_t xfer_id, std::uint32_t packet) {
    return Effect::Send{"ConfirmXferPacket",
                        Json{{"XferID", Json::array({{{"ID", std::to_string(xfer_id)}, {"Packet", packet}}})}}, false};
}

}  // namespace zoph
