#include "bridge/reply_rows.hpp"

#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "codec/xmlrpc.hpp"

namespace zoph {

namespace {

const Json& no_instances() {
    static const Json empty = Json::array();
    return empty;
}

std::optional<std::string> key_of(const Json& instance, std::string_view key) {
    if (!instance.is_object()) return std::nullopt;
    auto it = instance.find(key);
    if (it == instance.end() || !it->is_string()) return std::nullopt;
    const std::string& id = it->get_ref<const std::string&>();
    if (id.empty() || is_nil_id_text(id)) return std::nullopt;
    return id;
}

const Json* field(const Json& instance, std::string_view name) {
    auto it = instance.find(name);
    return it == instance.end() ? nullptr : &*it;
}

bool boolean(const Json& instance, std::string_view name) {
    const Json* v = field(instance, name);
    return v && v->is_boolean() && v->get<bool>();
}

std::int64_t integer(const Json& instance, std::string_view name) { return json_as_i64(field(instance, name)); }
Json real(const Json& instance, std::string_view name) { return finite_or_null(json_number(field(instance, name))); }

}  // namespace

RowReader::RowReader(const Json& instances, Read read)
    : instances_(instances.is_array() ? &instances : &no_instances()), read_(std::move(read)) {}

std::optional<Json> RowReader::next() {
    while (at_ < instances_->size()) {
        if (auto row = read_((*instances_)[at_++])) return row;
    }
    return std::nullopt;
}

RowReader access_entry_row(const Json& instances, std::vector<std::string>& ids) {
    return RowReader(instances, [&ids](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "ID");
        if (!id) return std::nullopt;
        ids.push_back(*id);
        return Json{{"id", *id}, {"time", integer(inst, "Time")}};
    });
}

RowReader group_notice_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "NoticeID");
        if (!id) return std::nullopt;
        return Json{{"id", ascii_lower(*id)},
                    {"timestamp", integer(inst, "Timestamp") * 1000},
                    {"fromName", field_text(inst, "FromName")},
                    {"subject", field_text(inst, "Subject")},
                    {"hasAttachment", json_truthy(field(inst, "HasAttachment"))},
                    {"assetType", integer(inst, "AssetType")}};
    });
}

RowReader group_membership_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "GroupID");
        if (!id) return std::nullopt;
        return Json{{"id", *id},
                    {"name", field_text(inst, "GroupName")},
                    {"insigniaId", string_field(inst, "GroupInsigniaID")},
                    {"powers", string_field(inst, "GroupPowers")},
                    {"acceptNotices", boolean(inst, "AcceptNotices")},
                    {"contribution", integer(inst, "Contribution")}};
    });
}

RowReader avatar_group_row(const Json& instances, bool list_in_profile) {
    return RowReader(instances, [list_in_profile](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "GroupID");
        if (!id) return std::nullopt;
        std::string name = field_text(inst, "GroupName");
        if (name.empty()) return std::nullopt;
        return Json{{"id", *id},
                    {"name", std::move(name)},
                    {"title", field_text(inst, "GroupTitle")},
                    {"insigniaId", string_field(inst, "GroupInsigniaID")},
                    {"powers", string_field(inst, "GroupPowers")},
                    {"acceptNotices", boolean(inst, "AcceptNotices")},
                    {"listInProfile", list_in_profile}};
    });
}

RowReader dir_group_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "GroupID");
        if (!id) return std::nullopt;
        return Json{{"id", *id},
                    {"name", field_text(inst, "GroupName")},
                    {"members", integer(inst, "Members")},
                    {"searchOrder", real(inst, "SearchOrder")}};
    });
}

RowReader dir_place_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "ParcelID");
        if (!id) return std::nullopt;
        return Json{{"parcelId", *id},
                    {"name", field_text(inst, "Name")},
                    {"forSale", boolean(inst, "ForSale")},
                    {"auction", boolean(inst, "Auction")},
                    {"dwell", real(inst, "Dwell")}};
    });
}

RowReader dir_person_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "AgentID");
        if (!id) return std::nullopt;
        std::string first = field_text(inst, "FirstName");
        std::string last = field_text(inst, "LastName");
        std::string name(trim_ws(first + " " + last));
        return Json{{"id", *id},
                    {"name", name},
                    {"userName", name},
                    {"firstName", std::move(first)},
                    {"lastName", std::move(last)},
                    {"group", field_text(inst, "Group")},
                    {"online", boolean(inst, "Online")},
                    {"reputation", integer(inst, "Reputation")}};
    });
}

RowReader classified_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "ClassifiedID");
        if (!id) return std::nullopt;
        return Json{{"id", *id}, {"name", field_text(inst, "Name")}};
    });
}

RowReader pick_row(const Json& instances) {
    return RowReader(instances, [](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "PickID");
        if (!id) return std::nullopt;
        return Json{{"id", *id}, {"name", field_text(inst, "PickName")}};
    });
}

RowReader parcel_owner_row(const Json& instances, std::vector<std::string>& ids) {
    return RowReader(instances, [&ids](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "OwnerID");
        if (!id) return std::nullopt;
        ids.push_back(*id);
        return Json{{"id", *id},
                    {"isGroup", boolean(inst, "IsGroupOwned")},
                    {"count", integer(inst, "Count")},
                    {"online", boolean(inst, "OnlineStatus")}};
    });
}

std::vector<std::string> agent_block_ids(const Json& instances) {
    std::vector<std::string> out;
    if (!instances.is_array()) return out;
    for (const Json& inst : instances)
        if (auto id = key_of(inst, "AgentID")) out.push_back(std::move(*id));
    return out;
}

}  // namespace zoph
