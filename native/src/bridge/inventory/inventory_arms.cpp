// The inventory room's simulator-message arms: asset transfers (the covenant, notecard and
// script texts), the confirmation of items we created, and the items and folders the grid puts
// into the resident's inventory.
#include "bridge/inventory/inventory.hpp"
#include "bridge/inventory/transfers.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/arm.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

constexpr std::string_view kCovenantFailed = "The covenant could not be downloaded.";

// Both texts are string literals, so the returned view stays valid after the transfer itself is
// reset.
std::string_view asset_failure(const PendingAssetTransfer& t) {
    return t.notecard ? "The notecard could not be downloaded." : "The script could not be downloaded.";
}

Json asset_failure_event(const PendingAssetTransfer& t) {
    return Json{{"ok", false}, {"itemId", t.item_id}, {"error", asset_failure(t)}};
}

const char* asset_event(const PendingAssetTransfer& t) { return t.notecard ? "notecard-source" : "script-source"; }

// An empty slot matches nothing, so a true result also means the optional may be dereferenced. The
// callers below rely on that when they use *covenant and *asset.
bool matches(const std::optional<PendingTransfer>& t, const std::string& id) { return t && same_id(t->transfer_id, id); }
bool matches(const std::optional<PendingAssetTransfer>& t, const std::string& id) {
    return t && same_id(t->transfer_id, id);
}

// Only ends transfers early: a negative status clears the matching slot and emits its failure
// event. With zero or above, the slot stays pending and arm_transfer_packet goes on to fill it.
void arm_transfer_info(CircuitState& state, const Json& message, Effects& out) {
    const Json& info = first_instance(message, "TransferInfo");
    const std::string id = string_field(info, "TransferID");
    const std::int64_t status = json_as_i64(info.contains("Status") ? &info["Status"] : nullptr);
    if (status >= 0) return;
    auto& covenant = state.land.pending_covenant;
    auto& asset = state.inventory.pending_transfer;
    if (matches(covenant, id)) {
        covenant.reset();
        out.push_back(Effect::emit("covenant-text", Json{{"ok", false}, {"error", kCovenantFailed}}));
    } else if (matches(asset, id)) {
        // The payload and event name are taken from the transfer before reset() destroys it;
        // afterwards *asset would be an empty optional.
        Json payload = asset_failure_event(*asset);
        const char* event = asset_event(*asset);
        asset.reset();
        out.push_back(Effect::emit(event, std::move(payload)));
    }
}

// Adds one packet to whichever pending transfer has its id. The slot is kept while
// add_transfer_packet answers More; on any other step one event is emitted and the slot is
// emptied, so a later packet with that id finds no match.
void arm_transfer_packet(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = first_instance(message, "TransferData");
    const std::string id = string_field(data, "TransferID");
    auto& covenant = state.land.pending_covenant;
    auto& asset = state.inventory.pending_transfer;
    const bool is_covenant = matches(covenant, id);
    // Packets of unknown or already finished transfers are dropped here, before their data is
    // decoded.
    if (!is_covenant && !matches(asset, id)) return;
    const std::int64_t packet = json_as_i64(data.contains("Packet") ? &data["Packet"] : nullptr);
    const std::int64_t status = json_as_i64(data.contains("Status") ? &data["Status"] : nullptr);
    std::vector<std::uint8_t> bytes;
    // Missing, non-text or undecodable Data leaves `bytes` empty. The packet is still handed on,
    // because its number and status count too.
    if (auto it = data.find("Data"); it != data.end() && it->is_string()) {
        if (auto decoded = base64_decode(it->get_ref<const std::string&>())) bytes.assign(decoded->begin(), decoded->end());
    }
    if (is_covenant) {
        const TransferStep step = add_transfer_packet(*covenant, packet, status, std::move(bytes));
        if (step == TransferStep::More) return;
        // The text is joined from covenant->packets, so the payload has to be complete before the
        // reset below.
        Json payload = step == TransferStep::Complete
                           ? Json{{"ok", true}, {"text", parse_notecard_text(transfer_text(covenant->packets))}}
                           : Json{{"ok", false}, {"error", kCovenantFailed}};
        covenant.reset();
        out.push_back(Effect::emit("covenant-text", std::move(payload)));
        return;
    }
    const TransferStep step = add_transfer_packet(*asset, packet, status, std::move(bytes));
    if (step == TransferStep::More) return;
    const char* event = asset_event(*asset);
    Json payload;
    if (step == TransferStep::Failed) {
        payload = asset_failure_event(*asset);
    } else {
        const std::string joined = transfer_text(asset->packets);
        payload = Json{{"ok", true}, {"itemId", asset->item_id}};
        if (asset->notecard) {
            payload["text"] = parse_notecard_text(joined);
            // Embedded items are counted in the joined raw asset, not in the parsed text placed in
            // the payload.
            payload["hasEmbeds"] = notecard_embedded_count(joined) > 0;
        } else {
            // Trailing NUL bytes are cut from a script, so "ab\0\0" becomes "ab". A NUL in the
            // middle stays, and a text of nothing but NULs ends up empty.
            std::string text = lossy_utf8(joined);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            payload["text"] = std::move(text);
        }
    }
    asset.reset();
    out.push_back(Effect::emit(event, std::move(payload)));
}

void arm_update_create_inventory_item(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "UpdateCreateInventoryItem")) return;
    for (const Json& item : block_instances(message, "InventoryData")) {
        const Json* callback = item.is_object() && item.contains("CallbackID") ? &item["CallbackID"] : nullptr;
        // Items without our integer CallbackID are skipped one by one, so a message that mixes
        // them with ours still reports ours.
        if (!callback || !callback->is_number_integer() || json_as_i64(callback) != CREATE_ITEM_CALLBACK_ID) continue;
        const std::int64_t type = json_as_i64(item.contains("Type") ? &item["Type"] : nullptr);
        // Every type other than 7 is announced as a script. This holds as long as items sent with
        // our CallbackID are only notecards (7) or scripts (10); a further type would need its own
        // event here.
        out.push_back(Effect::emit(type == kAssetNotecard ? "notecard-created" : "script-created",
                                   Json{{"itemId", ascii_lower(string_field(item, "ItemID"))},
                                        {"assetId", ascii_lower(string_field(item, "AssetID"))},
                                        {"folderId", string_field(item, "FolderID")},
                                        {"name", field_text(item, "Name")}}));
    }
}

constexpr ArmEntry kArms[] = {
    {"TransferInfo", arm_transfer_info},
    {"TransferPacket", arm_transfer_packet},
    {"UpdateCreateInventoryItem", arm_update_create_inventory_item},
    {"BulkUpdateInventory", arm_bulk_update_inventory},
};

}  // namespace

// Over UDP and over the event queue alike: the new ids are kept, so that a declined offer can
// tell what it brought from what the resident held.
void arm_bulk_update_inventory(CircuitState& state, const Json& message, Effects&) {
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "BulkUpdateInventory")) return;
    // Each block name is paired with the field that holds its id, so folders and items go through
    // the same loop, folders first.
    for (const auto& [block, field] : {std::pair{"FolderData", "FolderID"}, std::pair{"ItemData", "ItemID"}}) {
        for (const Json& entry : block_instances(message, block)) {
            // Ids are recorded in lower case, the form note_arrived_inventory keeps, so a lookup
            // does not depend on how the grid wrote them.
            const std::string id = ascii_lower(string_field(entry, field));
            // Empty and nil ids identify nothing, and recording them would use up places in the
            // bounded record.
            if (!id.empty() && !is_nil_id_text(id)) note_arrived_inventory(state.inventory, id);
        }
    }
}

// The span points at the constexpr table, which has static storage, so callers may keep it.
std::span<const ArmEntry> inventory_arms() { return kArms; }

}  // namespace zoph
