#pragma once
// What an ImprovedInstantMessage carries besides its plain text: the binary layouts of its
// BinaryBucket field and the text helpers that take offers, teleport offers and group notices
// apart. Pure functions; a missing or malformed value gives an empty result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace zoph {


// A group invitation's bucket: exactly 20 bytes (fee, big-endian signed 32-bit; role id).
struct GroupInvitationBucket {
    std::int32_t fee = 0;
    std::string role_id;
};
std::optional<GroupInvitationBucket> read_group_invitation_bucket(std::string_view bytes);

// An inventory offer's bucket: asset type at 0, item id at 1..16; none below 17 bytes.
struct InventoryOfferBucket {
    std::uint8_t asset_type = 0;
    std::string item_id;
};
std::optional<InventoryOfferBucket> read_inventory_offer_bucket(std::string_view bytes);

// A group notice's bucket: attachment flag at 0, asset type at 1, group id at 2..17, then the
// item name up to a NUL; none below 18 bytes.
struct GroupNoticeBucket {
    bool has_attachment = false;
    std::string group_id;
    std::string item_name;
};
std::optional<GroupNoticeBucket> read_group_notice_bucket(std::string_view bytes);

// The item name of an inventory offer's text, without the link to where it came from and
// without surrounding apostrophes.
std::string offered_item_name(std::string_view text);
// A teleport offer's text up to the line that starts a link, trimmed.
std::string lure_message_text(std::string_view text);
// {gridX, gridY, position, lookAt, regionAccess} of a teleport offer's "|"-separated location
// text, or none when it holds no location.
std::optional<Json> parse_lure_location(std::string_view text);
// (subject, body) of a group notice's text, split at its first "|".
std::pair<std::string, std::string> split_notice_message(std::string_view text);

// Whether a session title is really a token (at least 16 base64-alphabet characters, trimmed).
bool looks_like_token(std::string_view text);

}  // namespace zoph
