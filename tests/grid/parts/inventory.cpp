// The test grid's inventory part: the inventory capabilities (folder and item fetches, the
// notecard upload ticket and uploader, renames and moves), item creation and asset transfers
// over UDP, and the control lines that make them misbehave. Inventories are per account
// (inventory_store.hpp).
#include <cstdio>
#include <sstream>

#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "parts/fields.hpp"
#include "parts/inventory_offers.hpp"
#include "parts/inventory_store.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Lower-cases ASCII letters only, which is enough for hex ids. The store keys its accounts by
// lower-case id, so ids taken from requests pass through here before they are compared.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string b64(std::string_view bytes) {
    return codec_text::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Gives an empty string for a missing value, a non-string or text the strict decoder rejects, so a
// caller sees bad input as no bytes and has to check the length before cutting fields out.
std::string unb64(const Json& v) {
    if (!v.is_string()) return {};
    auto bytes = codec_text::strict_base64(v.get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Turns 16 raw bytes into the 36-character id text. A dash goes before bytes 4, 6, 8 and 10, which
// gives the 8-4-4-4-12 grouping. Shorter input gives a shorter text and bytes past the sixteenth
// are ignored.
std::string uuid_text(std::string_view raw) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16 && i < raw.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += d[static_cast<unsigned char>(raw[i]) >> 4];
        out += d[static_cast<unsigned char>(raw[i]) & 15];
    }
    return out;
}

// Reads a variable-length field as text. One trailing NUL is dropped, because names travel
// NUL-terminated on the wire while the store keeps them without it; on_create_inventory_item puts
// it back when it replies.
std::string text_of(const Json& instance, const char* field) {
    auto it = instance.find(field);
    if (it == instance.end()) return {};
    std::string t = unb64(*it);
    if (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

// Returns the first instance of a block, or a shared empty object when the block is missing or has
// no instances. Handlers can therefore call value() with a default on the result without checking
// first. The reference points into the message, so it must not outlive it.
const Json& first(const Json& message, const char* block) {
    static const Json empty = Json::object();
    const Json& blocks = message.contains("blocks") ? message["blocks"] : empty;
    if (!blocks.contains(block) || !blocks[block].is_array() || blocks[block].empty()) return empty;
    return blocks[block][0];
}

std::string llsd(const Json& value) { return json_to_llsd_xml(value); }

// An unreadable body becomes a null Json. The store's lookups treat that as a request with no
// members, so a fetch then answers with empty lists.
Json decoded(const std::string& body) {
    auto r = decode_response_body(body, "application/llsd+xml");
    return r.ok ? r.value : Json();
}

// ---- UDP ----

void on_create_inventory_item(SimTurn& turn, const Json& message) {
    const Json& b = first(message, "InventoryBlock");
    // The type falls back to 7, a notecard, and also serves as the default for InvType below.
    const int type = b.value("Type", 7);
    // The store gives nothing back when the folder is not one of this agent's. The reply still
    // goes out in that case, with SimApproved false and the same CallbackID, so the requester can
    // tell which of its requests was turned down.
    auto item = InventoryStore::instance().create_item(turn.agent.agent_id, b.value("FolderID", ""), type,
                                                       text_of(b, "Name"));
    Json data{{"ItemID", item ? item->id : std::string(36, '0')},
              {"FolderID", b.value("FolderID", "")},
              {"CallbackID", b.value("CallbackID", 0)},
              {"CreatorID", turn.agent.agent_id},
              {"OwnerID", turn.agent.agent_id},
              {"GroupID", "00000000-0000-0000-0000-000000000000"},
              {"BaseMask", 647168},
              {"OwnerMask", 647168},
              {"GroupMask", 0},
              {"EveryoneMask", 0},
              {"NextOwnerMask", b.value("NextOwnerMask", 0)},
              {"GroupOwned", false},
              {"AssetID", item ? item->asset : std::string(36, '0')},
              {"Type", type},
              {"InvType", b.value("InvType", type)},
              {"Flags", 0},
              {"SaleType", 0},
              {"SalePrice", 0},
              {"Name", b64(text_of(b, "Name") + std::string(1, '\0'))},
              {"Description", b64(std::string(1, '\0'))},
              {"CreationDate", 1798301883},
              {"CRC", 0}};
    turn.reply("UpdateCreateInventoryItem",
               Json{{"AgentData", Json::array({{{"AgentID", turn.agent.agent_id},
                                                {"SimApproved", item.has_value()},
                                                {"TransactionID", b.value("TransactionID", "")}}})},
                    {"InventoryData", Json::array({data})}},
               true);
}

// Answers with one TransferInfo, then the asset cut into TransferPackets. Params is a packed byte
// string in which the item id sits at bytes 64 to 79. A different source type, Params under 100
// bytes, the refuse fault or an item without an asset all end in Status -1 and no packets.
void on_transfer_request(SimTurn& turn, const Json& message) {
    const Json& t = first(message, "TransferInfo");
    const std::string id = t.value("TransferID", "");
    const std::string params = unb64(t.contains("Params") ? t["Params"] : Json());
    const InventoryFaults faults = InventoryStore::instance().faults();
    std::optional<std::string> asset;
    if (t.value("SourceType", 0) == 3 && params.size() >= 100 && !faults.refuse_transfer)
        asset = InventoryStore::instance().item_asset(turn.agent.agent_id, uuid_text(params.substr(64, 16)));
    // Size is the byte count of the whole asset, so the receiver can tell when it has everything.
    // Params goes back exactly as it came, still in base64.
    Json info{{"TransferID", id}, {"ChannelType", 2}, {"TargetType", 0}, {"Status", asset ? 0 : -1},
              {"Size", asset ? static_cast<std::int64_t>(asset->size()) : 0}, {"Params", t.value("Params", "")}};
    turn.reply("TransferInfo", Json{{"TransferInfo", Json::array({info})}}, true);
    if (!asset) return;
    std::vector<Json> packets;
    // Rounds up: an asset one byte longer than kTransferChunk takes 2 packets, one of exactly that
    // length takes 1. An empty asset still gets one empty packet, since the final status has to
    // travel on something.
    const std::size_t count = asset->empty() ? 1 : (asset->size() + kTransferChunk - 1) / kTransferChunk;
    for (std::size_t n = 0; n < count; ++n) {
        // Status 1 marks the packet with the highest number and 0 the others. It is set before any
        // reordering, so under the reorder fault the packet marked as last is sent first.
        packets.push_back(Json{{"TransferID", id},
                               {"ChannelType", 2},
                               {"Packet", n},
                               {"Status", n + 1 == count ? 1 : 0},
                               {"Data", b64(asset->substr(n * kTransferChunk, kTransferChunk))}});
    }
    if (faults.reorder_packets) std::reverse(packets.begin(), packets.end());
    for (const auto& p : packets) {
        // Losing is decided by packet number, not by sending position, so "inventory lose 0" drops
        // the start of the asset whether or not the order is reversed.
        if (faults.lose_packets.contains(p["Packet"].get<std::int64_t>())) continue;
        turn.reply("TransferPacket", Json{{"TransferData", Json::array({p})}}, true);
    }
}

constexpr UdpEntry kUdp[] = {
    {"CreateInventoryItem", on_create_inventory_item},
    {"TransferRequest", on_transfer_request},
};

// ---- capabilities ----

// A dropped capability is gone: 404.
bool dropped(const InventoryFaults& f, std::string_view cap) { return f.dropped_caps.contains(std::string(cap)); }

std::string on_fetch_descendents(CapsService&, const CapRequest& req) {
    const InventoryFaults f = InventoryStore::instance().faults();
    if (dropped(f, "FetchInventoryDescendents2")) return http_response(404, "");
    auto reply = InventoryStore::instance().fetch_descendents_xml(decoded(req.body));
    // The store gives no reply at all when a requested folder is set to fail, and that turns the
    // whole request into a 500, including the folders that would have worked.
    if (!reply) return http_response(500, "");
    return http_response(200, *reply);
}

std::string on_fetch_inventory(CapsService&, const CapRequest& req) {
    const InventoryFaults f = InventoryStore::instance().faults();
    if (dropped(f, "FetchInventory2")) return http_response(404, "");
    return http_response(200, llsd(InventoryStore::instance().fetch_items(decoded(req.body))));
}

std::string on_notecard_ticket(CapsService& caps, const CapRequest& req) {
    const InventoryFaults f = InventoryStore::instance().faults();
    if (dropped(f, "UpdateNotecardAgentInventory")) return http_response(404, "");
    const Json body = decoded(req.body);
    const std::string item = body.is_object() ? body.value("item_id", "") : "";
    // The refusals come in three shapes: a bare message, a bare error, and a normal looking state
    // with an empty uploader. They are tested before the item is looked up, so they apply to
    // existing items too.
    if (f.refuse_ticket == "message") return http_response(200, llsd(Json{{"message", "Insufficient permissions"}}));
    if (f.refuse_ticket == "error") return http_response(200, llsd(Json{{"error", "No such item"}}));
    if (f.refuse_ticket == "empty") return http_response(200, llsd(Json{{"uploader", ""}, {"state", "upload"}}));
    if (!InventoryStore::instance().item(item)) return http_response(200, llsd(Json{{"state", "error"}, {"message", "Item not found"}}));
    // The ticket ties a fresh random token to the item. The token is the last part of the uploader
    // address, and on_upload gets the item back from it alone.
    const std::string token = InventoryStore::instance().open_ticket(item);
    return http_response(200, llsd(Json{{"uploader", caps.url("/cap/inventory/upload/" + token)}, {"state", "upload"}, {"upload_price", 0}}));
}

// Second half of the notecard save. The token is whatever follows the last slash, and the request
// body is stored as the item's new asset.
std::string on_upload(CapsService&, const CapRequest& req) {
    const InventoryFaults f = InventoryStore::instance().faults();
    const std::string token = req.target.substr(req.target.rfind('/') + 1);
    // Taking the ticket removes it, so an address works once. This comes before the upload faults,
    // which means a refused upload uses up its ticket and a retry on the same address gets 404.
    auto item = InventoryStore::instance().take_ticket(token);
    if (!item) return http_response(404, "");
    if (f.upload_status != 200) return http_response(f.upload_status, "upload refused");
    auto asset = InventoryStore::instance().store_asset(*item, req.body);
    // With the incomplete fault the asset has already been stored and the item already points to
    // it; only the reply holds back the completion.
    if (!asset || f.upload_incomplete) return http_response(200, llsd(Json{{"state", "upload"}}));
    return http_response(200, llsd(Json{{"new_asset", *asset},
                                        {"new_inventory_item", *item},
                                        {"state", "complete"},
                                        {"new_next_owner_mask", 0},
                                        {"new_group_mask", 0},
                                        {"new_everyone_mask", 0},
                                        {"inventory_item_flags", 0}}));
}

// PATCH <cap>/item/<id> and <cap>/category/<id>: rename or move.
std::string on_inventory_api(CapsService&, const CapRequest& req) {
    const InventoryFaults f = InventoryStore::instance().faults();
    if (dropped(f, "InventoryAPIv3")) return http_response(404, "");
    if (req.method != "PATCH") return http_response(405, "");
    // The query is cut off first so that it can't end up in the id. For
    // "/cap/inventory/api/category/AB?x=1" this leaves id "ab" and a remainder ending in
    // "/category".
    const std::string target = req.target.substr(0, req.target.find('?'));
    const auto slash = target.rfind('/');
    const std::string id = lower(target.substr(slash + 1));
    const std::string before = target.substr(0, slash);
    const bool category = before.ends_with("/category");
    if (!category && !before.ends_with("/item")) return http_response(404, "");
    // False means that no loaded account holds such an item or folder, hence the 404.
    if (!InventoryStore::instance().patch(category, id, decoded(req.body))) return http_response(404, "");
    return http_response(200, llsd(Json{{category ? "category_id" : "item_id", id}}));
}

// The row with an empty name is the upload address rather than a named capability; clients learn
// it from the ticket reply. The two paths ending in a slash are followed by more text, which their
// handlers read from the target.
constexpr CapRoute kCaps[] = {
    {"FetchInventoryDescendents2", "/cap/inventory/descendents", on_fetch_descendents},
    {"FetchInventory2", "/cap/inventory/items", on_fetch_inventory},
    {"UpdateNotecardAgentInventory", "/cap/inventory/notecard", on_notecard_ticket},
    {"InventoryAPIv3", "/cap/inventory/api/", on_inventory_api},
    {"", "/cap/inventory/upload/", on_upload},
};

// ---- control lines ----
// inventory transfer refuse|accept | inventory packets reorder|inorder | inventory lose N|none
// inventory ticket message|error|empty|ok | inventory upload STATUS|incomplete|ok
// inventory folder fail ID|none | inventory cap drop NAME|restore | inventory reset
// inventory locate AGENT-ID NAME (prints "inventory: 'NAME' is in 'FOLDER'")
bool control(std::istringstream& in) {
    // Applies one control line and returns false for a line it doesn't understand. Faults are
    // edited in a copy that is stored only at the end, so a rejected line changes nothing.
    std::string topic, arg;
    in >> topic >> arg;
    InventoryStore& store = InventoryStore::instance();
    if (topic == "locate") {
        // The grid's own answer for a run: which folder holds the item now.
        std::string name;
        // Takes the rest of the line, because item names may contain spaces, as in "Deep 3".
        // Leading blanks are skipped.
        std::getline(in >> std::ws, name);
        const std::string folder = store.locate(arg, name);
        std::printf("inventory: '%s' is in '%s'\n", name.c_str(), folder.c_str());
        // Flushed at once so that a program reading the output through a pipe gets the answer
        // while the grid is still running.
        std::fflush(stdout);
        return true;
    }
    if (topic == "reset") {
        // Drops the inventories and the log along with the faults, not just the faults.
        store.reset();
        return true;
    }
    InventoryFaults f = store.faults();
    if (topic == "transfer" && (arg == "refuse" || arg == "accept")) {
        f.refuse_transfer = arg == "refuse";
    } else if (topic == "packets" && (arg == "reorder" || arg == "inorder")) {
        f.reorder_packets = arg == "reorder";
    } else if (topic == "lose") {
        // Packet numbers add up: "lose 0" followed by "lose 2" loses both, until "lose none"
        // empties the set.
        if (arg == "none") f.lose_packets.clear();
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) f.lose_packets.insert(std::stoll(arg));
        else return false;
    } else if (topic == "ticket" && (arg == "message" || arg == "error" || arg == "empty" || arg == "ok")) {
        // An empty string stands for no refusal, so "ok" must be translated before it is stored.
        f.refuse_ticket = arg == "ok" ? "" : arg;
    } else if (topic == "upload") {
        // Status and incompleteness are separate settings. Giving a status leaves an earlier
        // "incomplete" in force; only "ok" clears both.
        if (arg == "ok") {
            f.upload_status = 200;
            f.upload_incomplete = false;
        } else if (arg == "incomplete") {
            f.upload_incomplete = true;
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            f.upload_status = std::stoi(arg);
        } else {
            return false;
        }
    } else if (topic == "folder" && arg == "fail") {
        std::string id;
        in >> id;
        // Failing ids add up as well and are stored in lower case, since the fetch compares them
        // with the lower-cased id of the request.
        if (id == "none") f.failing_folders.clear();
        else if (!id.empty()) f.failing_folders.insert(lower(id));
        else return false;
    } else if (topic == "cap" && (arg == "drop" || arg == "restore")) {
        std::string name;
        in >> name;
        // Restoring takes no name: it brings back all dropped capabilities together.
        if (arg == "restore") f.dropped_caps.clear();
        else if (!name.empty()) f.dropped_caps.insert(name);
        else return false;
    } else {
        return false;
    }
    store.set_faults(f);
    return true;
}

bool sim_control(Simulator&, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    return control(in);
}

constexpr SimControl kSimControls[] = {
    {"inventory", sim_control,
     "inventory transfer refuse|accept | packets reorder|inorder | lose N|none\n"
     "inventory ticket message|error|empty|ok | upload STATUS|incomplete|ok\n"
     "inventory folder fail ID|none | cap drop NAME|restore | reset\n"
     "inventory locate AGENT NAME     prints the folder that holds the item now"},
};

}  // namespace

// Returns true for dialogs 4, 5 and 6 even when nothing is sent, so that a message dropped here
// isn't taken up by another handler. Without a MessageBlock the dialog counts as -1 and the answer
// is false, so the block is known to exist further down.
bool relay_inventory_offer(SimTurn& turn, const Json& msg) {
    const Json* block = first_instance(msg, "MessageBlock");
    const std::int64_t dialog = block ? static_cast<std::int64_t>(number_field(block, "Dialog")) : -1;
    if (dialog != 4 && dialog != 5 && dialog != 6) return false;
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return true;
    const std::string to_id = lower(text_field(block, "ToAgentID"));
    std::string bucket = unb64(block->contains("BinaryBucket") ? (*block)["BinaryBucket"] : Json());
    if (dialog == 4) {
        // An offer's bucket is one type byte followed by the 16-byte item id, hence 17 bytes at
        // least.
        if (bucket.size() < 17) return true;
        // The copy is made before the recipient is looked up, so an offer to someone who isn't
        // found still leaves the item in that inventory, without a message.
        auto copy = InventoryStore::instance().give_copy(from.agent_id, uuid_text(bucket.substr(1, 16)), to_id);
        if (!copy) return true;
        // The recipient's prompt names the copy, which its answer (and a decline's Trash move) uses.
        std::string raw;
        // Packs the id text back into 16 bytes: dashes are skipped, and each pair of hex digits
        // becomes one byte, so "1f" becomes 31. The extra step inside the loop passes the second
        // digit of the pair.
        for (std::size_t i = 0; i + 1 < copy->size(); ++i) {
            if ((*copy)[i] == '-') continue;
            raw += static_cast<char>(std::stoi(copy->substr(i, 2), nullptr, 16));
            ++i;
        }
        // Keeps the type byte, swaps in the copy's id and drops anything that followed the
        // original id.
        bucket = bucket.substr(0, 1) + raw;
    }
    asio::ip::udp::endpoint where;
    SimAgent* target = turn.find_agent(to_id, &where);
    if (!target) return true;
    if (dialog == 4) {
        // As a region does, the recipient hears of the copy in its inventory before the offer.
        Json update{{"AgentData", {{"AgentID", to_id}, {"TransactionID", text_field(block, "ID")}}},
                    {"ItemData", Json::array({Json{{"ItemID", uuid_text(bucket.substr(1, 16))},
                                                   {"OwnerID", to_id},
                                                   {"Type", static_cast<unsigned char>(bucket[0])},
                                                   {"Name", block->contains("Message") ? (*block)["Message"]
                                                                                       : Json(b64(std::string(1, '\0')))}}})}};
        turn.send_to(*target, where, "BulkUpdateInventory", update, true);
    }
    // The message ID is passed on unchanged, so an answer can be matched with its offer. For
    // dialogs 5 and 6 the bucket also goes through with its bytes unchanged.
    Json out{{"AgentData", {{"AgentID", from.agent_id}, {"SessionID", kNil}}},
             {"MessageBlock",
              {{"FromGroup", false},
               {"ToAgentID", to_id},
               {"ParentEstateID", 1},
               {"RegionID", kNil},
               {"Position", Json::array({from.position[0], from.position[1], from.position[2]})},
               {"Offline", 0},
               {"Dialog", dialog},
               {"ID", text_field(block, "ID")},
               {"Timestamp", 0},
               {"FromAgentName", b64(turn.name_of(from.agent_id) + std::string(1, '\0'))},
               {"Message", block->contains("Message") ? (*block)["Message"] : Json(b64(std::string(1, '\0')))},
               {"BinaryBucket", b64(bucket)}}}};
    turn.send_to(*target, where, "ImprovedInstantMessage", out, true);
    return true;
}

GridPart inventory_part() { return GridPart{kUdp, kCaps, kSimControls, {}}; }

}  // namespace zoph::grid
