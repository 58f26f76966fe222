/*
 * Takes apart the binary buckets and the text of instant messages. The bucket readers check the
 * length first and then read at fixed offsets, since uuid_at itself checks nothing. The text
 * helpers work on views into the caller's text, cutting at separators and link markers, and copy
 * into owned strings or Json only at the end, so results outlive the input.
 */
#include "bridge/chat/im_bucket.hpp"

#include <cmath>
#include <vector>

#include "bridge/util.hpp"

namespace zoph {

namespace {

// The caller must guarantee 16 bytes from offset on; the three readers' length checks do so: 4 +
// 16 = 20, 1 + 16 = 17 and 2 + 16 = 18.
std::string uuid_at(std::string_view bytes, std::size_t offset) {
    UuidBytes id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(bytes[offset + i]);
    return uuid_bytes_text(id);
}

// Empty parts are kept: "a||b" gives three parts, and an empty text gives one empty part.
std::vector<std::string_view> split_bars(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto bar = text.find('|');
        parts.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) return parts;
        text.remove_prefix(bar + 1);
    }
}

// Removes every apostrophe from both ends.
std::string_view strip_apostrophes(std::string_view text) {
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    return text;
}

std::string_view cut_before_link_line(std::string_view text) {
    auto at = text.find("\nhttp");
    return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

std::optional<GroupInvitationBucket> read_group_invitation_bucket(std::string_view bytes) {
    if (bytes.size() != 20) return std::nullopt;
    std::uint32_t raw = 0;
    // The cast to unsigned keeps bytes from 0x80 up from spreading their sign. 00 00 01 F4 gives
    // 500, and FF FF FF FF gives -1 after the final cast.
    for (std::size_t i = 0; i < 4; ++i) raw = (raw << 8) | static_cast<std::uint8_t>(bytes[i]);
    return GroupInvitationBucket{static_cast<std::int32_t>(raw), uuid_at(bytes, 4)};
}

std::optional<InventoryOfferBucket> read_inventory_offer_bucket(std::string_view bytes) {
    if (bytes.size() < 17) return std::nullopt;
    return InventoryOfferBucket{static_cast<std::uint8_t>(bytes[0]), uuid_at(bytes, 1)};
}

std::optional<GroupNoticeBucket> read_group_notice_bucket(std::string_view bytes) {
    if (bytes.size() < 18) return std::nullopt;
    std::string_view name = bytes.substr(18);
    // Without a NUL the name runs to the end of the bucket; at exactly 18 bytes it is empty.
    name = name.substr(0, name.find('\0'));
    return GroupNoticeBucket{bytes[0] != 0, uuid_at(bytes, 2), std::string(trim_ws(lossy_utf8(name)))};
}

std::string offered_item_name(std::string_view text) {
    text = trim_ws(text);
    if (auto at = text.find("( http"); at != std::string_view::npos) {
        text = text.substr(0, at);
    } else if (auto at2 = text.find("(http"); at2 != std::string_view::npos) {
        text = text.substr(0, at2);
    }
    text = cut_before_link_line(text);
    // The inner trim must come first: after the link is cut, a trailing space would hide the
    // closing apostrophe.
    return std::string(trim_ws(strip_apostrophes(trim_ws(text))));
}

std::string lure_message_text(std::string_view text) { return std::string(trim_ws(cut_before_link_line(text))); }

std::optional<Json> parse_lure_location(std::string_view text) {
    const auto parts = split_bars(text);
    if (parts.size() < 8) return std::nullopt;
    double v[8];
    for (std::size_t i = 0; i < 8; ++i) {
        auto n = parse_f64_text(trim_ws(parts[i]));
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    for (std::size_t i = 0; i < 2; ++i)
        if (v[i] >= 4096) v[i] = std::floor(v[i] / 256);
    Json access = nullptr;
    if (parts.size() > 8) {
        const std::string_view a = trim_ws(parts[8]);
        // The access stays null with just eight parts; a ninth other than "A" or "M" reads as PG.
        access = a == "A" ? "Adult" : a == "M" ? "Mature" : "PG";
    }
    return Json{{"gridX", finite_or_null(v[0])},
                {"gridY", finite_or_null(v[1])},
                {"position", {{"x", finite_or_null(v[2])}, {"y", finite_or_null(v[3])}, {"z", finite_or_null(v[4])}}},
                {"lookAt", {{"x", finite_or_null(v[5])}, {"y", finite_or_null(v[6])}, {"z", finite_or_null(v[7])}}},
                {"regionAccess", access}};
}

std::pair<std::string, std::string> split_notice_message(std::string_view text) {
    auto bar = text.find('|');
    // Without a bar the whole text is the body and the subject is empty.
    if (bar == std::string_view::npos) return {std::string(), std::string(trim_ws(text))};
    return {std::string(trim_ws(text.substr(0, bar))), std::string(trim_ws(text.substr(bar + 1)))};
}

bool looks_like_token(std::string_view text) {
    text = trim_ws(text);
    if (text.size() < 16) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

}  // namespace zoph
