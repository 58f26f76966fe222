/*
 * Restores attachments that did not come along to a region. After a delay the task reads the
 * current outfit folder, follows its links to the real items, keeps the objects and compares their
 * number with the attachments the object table shows on the avatar. When the region shows fewer,
 * it sends one attach request per object, spaced out in time. Each step that finds nothing to work
 * with ends the task, most of them with a diagnostic line.
 */
#include "bridge/avatar/outfit.hpp"

#include <string>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/objects/objects_state.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kObjectType = 6;
constexpr std::uint64_t kBetweenRequestsMs = 300;
constexpr std::uint64_t kAttachAddFlag = 0x80;  // attachment point 0 (where the item last was), added

void note(const std::string& line) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "outfit: " + line);
}

// Builds the request for one item. Missing permissions are replaced by an empty object, and an
// empty owner by the agent itself. Each request is a complete set of its own, with a fresh id and
// a total of 1, and FirstDetachAll is false so that what is already worn stays on.
Json rez_request(const Json& item, const std::string& agent_id, const std::string& session_id) {
    const Json* found = json_member(item, "permissions");
    const Json perms = found && found->is_object() ? *found : Json::object();
    std::string owner = string_field(perms, "owner_id");
    if (owner.empty()) owner = agent_id;
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}})},
                {"HeaderData", Json::array({{{"CompoundMsgID", new_unique_id()}, {"TotalObjects", 1}, {"FirstDetachAll", false}}})},
                {"ObjectData", Json::array({{{"ItemID", string_field(item, "item_id")},
                                             {"OwnerID", owner},
                                             {"AttachmentPt", kAttachAddFlag},
                                             {"ItemFlags", item_int_field(item, "flags")},
                                             {"GroupMask", item_int_field(perms, "group_mask")},
                                             {"EveryoneMask", item_int_field(perms, "everyone_mask")},
                                             {"NextOwnerMask", item_int_field(perms, "next_owner_mask")},
                                             // One-byte length fields: cut on a character boundary, NUL kept.
                                             {"Name", variable_text_field(string_field(item, "name"), 1)},
                                             {"Description", variable_text_field(string_field(item, "desc"), 1)}}})}};
}

}  // namespace

std::size_t attachments_on_avatar(const ObjectTable& table, std::string_view agent_id) {
    const auto avatar = table.avatar_local_id(agent_id);
    if (!avatar) return 0;
    const auto entry = table.objects.find(*avatar);
    if (entry == table.objects.end() || entry->second.parent_id != 0) return 0;
    std::size_t count = 0;
    // Only direct children of the avatar count; a part whose parent is the attached object itself
    // does not.
    for (const auto& [local, object] : table.objects)
        if (object.parent_id == *avatar) ++count;
    return count;
}

// The shared pointers are taken by value, so app and circuit stay alive across the waits.
asio::awaitable<void> outfit_reattach_task(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                           std::uint64_t delay_ms) {
    ClockTicker ticker(circuit->clock_handle());
    co_await ticker.sleep(delay_ms);
    // Read after the wait, so a folder that became known in the meantime is still used.
    const std::string cof = app->inventory_folders.current_outfit.get();
    if (cof.empty()) {
        note("no COF folder known, skipping restore");
        co_return;
    }
    auto ids = circuit->session_ids();
    if (!ids || ids->first.empty()) co_return;
    const std::string agent_id = ids->first;
    const std::string session_id = ids->second;
    auto contents = co_await fetch_descendents_request(app, circuit, cof, agent_id, false);
    if (!contents) {
        note("COF fetch failed");
        co_return;
    }
    std::vector<std::string> targets;
    // Entries that give no link target are passed over.
    for (const Json& item : contents->items)
        if (auto target = link_target_id(item)) targets.push_back(*target);
    if (targets.empty()) {
        note("COF has no links, nothing to restore");
        co_return;
    }
    std::vector<Json> objects;
    for (Json& item : co_await fetch_inventory_request(app, circuit, agent_id, targets))
        if (item_int_field(item, "type") == kObjectType) objects.push_back(std::move(item));
    std::size_t attached = 0;
    // Counted only after both fetches, so attachments that appeared while they ran are included.
    circuit->with_state([&](CircuitState& s) { attached = attachments_on_avatar(s.objects.table, agent_id); });
    note("COF has " + std::to_string(objects.size()) + " object link(s), sim shows " + std::to_string(attached) +
         " attachment(s) on us");
    // Numbers are compared, not identities: with 3 linked objects and 2 attachments all 3 are
    // requested, with 3 attachments none.
    if (objects.empty() || attached >= objects.size()) co_return;
    for (const Json& item : objects) {
        co_await circuit->send_message("RezMultipleAttachmentsFromInv", rez_request(item, agent_id, session_id), true);
        co_await ticker.sleep(kBetweenRequestsMs);
    }
    note("restore requests sent");
}

}  // namespace zoph
