/*
 * Turns decoded block instances into JSON rows lazily: a row function only wraps a closure in a
 * RowReader, and instances are read when next() is called. Nearly all row functions go through
 * keyed_reader, which has key_of check the id before the row's builder runs; the builder then
 * takes the other members through the small typed field helpers. A reader holds a pointer to the
 * caller's JSON and, in two cases, a reference to the caller's id list, so both must outlive it.
 * agent_block_ids shares the key check but runs its own loop at once.
 */
#include "bridge/reply_rows.hpp"

#include <cmath>
#include <utility>

#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// The key field's text when the instance is an object and the field a usable id.
std::optional<std::string> key_of(const Json& instance, std::string_view field) {
    // Non-objects are turned away here, so a builder that runs after this check can rely on having
    // an object.
    if (!instance.is_object()) return std::nullopt;
    auto f = instance.find(field);
    if (f == instance.end() || !f->is_string()) return std::nullopt;
    const auto& id = f->get_ref<const std::string&>();
    if (is_nil_id_text(id)) return std::nullopt;  // the empty text included
    return id;
}

// The pointer leads into the instance itself and is valid only while that lives. Null means the
// member is absent; a member holding JSON null still gives a non-null pointer.
const Json* field_of(const Json& instance, std::string_view field) {
    auto f = instance.find(field);
    return f == instance.end() ? nullptr : &*f;
}

// Strict reading: only a JSON true counts, so the number 1 or the text "true" gives false, as does
// an absent member.
bool bool_field(const Json& instance, std::string_view field) {
    const Json* v = field_of(instance, field);
    return v && v->is_boolean() && v->get<bool>();
}

// Looser than bool_field: a present value of whatever type is judged by json_flag_or_true, while
// an absent one is false without asking it.
bool truthy_field(const Json& instance, std::string_view field) {
    const Json* v = field_of(instance, field);
    return v && json_flag_or_true(v);
}

std::int64_t int_field(const Json& instance, std::string_view field) { return json_as_i64(field_of(instance, field)); }

// JSON has no notation for NaN or infinity, hence the pass through finite_or_null.
Json real_field(const Json& instance, std::string_view field) {
    return finite_or_null(json_number(field_of(instance, field)));
}

// The closure keeps `key` as a view, so its text must outlive the reader; the callers here pass
// string literals. `build` returns a plain Json and so cannot reject an instance: the key alone
// decides.
RowReader keyed_reader(const Json& instances, std::string_view key,
                       std::function<Json(const Json&, std::string)> build) {
    return RowReader(instances, [key, build = std::move(build)](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, key);
        if (!id) return std::nullopt;
        return build(inst, std::move(*id));
    });
}

}  // namespace

// Stores the address and copies nothing, so a temporary array must not be passed for a reader that
// is used later.
RowReader::RowReader(const Json& instances, Read read) : instances_(&instances), read_(std::move(read)) {}

std::optional<Json> RowReader::next() {
    if (!instances_->is_array()) return std::nullopt;
    while (index_ < instances_->size()) {
        // The index moves on before the result is looked at, so a rejected instance is not tried
        // again. With [A, 5, B] the first call returns A, the second steps over 5 and returns B,
        // the third returns none. Nothing resets the index, so a second loop over the same reader
        // continues where the first stopped.
        if (auto row = read_((*instances_)[index_++])) return row;
    }
    return std::nullopt;
}

RowReader access_entry_row(const Json& instances, std::vector<std::string>& ids) {
    return keyed_reader(instances, "ID", [&ids](const Json& inst, std::string id) {
        // Copied before the move on the next line empties `id`. The list grows only as rows are
        // pulled, so it is complete once the reader has been run to its end.
        ids.push_back(id);
        return Json{{"id", std::move(id)}, {"time", int_field(inst, "Time")}};
    });
}

RowReader group_notice_row(const Json& instances) {
    return keyed_reader(instances, "NoticeID", [](const Json& inst, std::string id) {
        return Json{{"id", ascii_lower(id)},
                    {"timestamp", int_field(inst, "Timestamp") * 1000},
                    {"fromName", field_text(inst, "FromName")},
                    {"subject", field_text(inst, "Subject")},
                    {"hasAttachment", truthy_field(inst, "HasAttachment")},
                    {"assetType", int_field(inst, "AssetType")}};
    });
}

RowReader group_membership_row(const Json& instances) {
    return keyed_reader(instances, "GroupID", [](const Json& inst, std::string id) {
        return Json{{"id", std::move(id)},
                    {"name", field_text(inst, "GroupName")},
                    {"insigniaId", string_field(inst, "GroupInsigniaID")},
                    {"powers", string_field(inst, "GroupPowers")},
                    {"acceptNotices", bool_field(inst, "AcceptNotices")},
                    {"contribution", int_field(inst, "Contribution")}};
    });
}

// Written without keyed_reader because a second condition, a non-empty group name, can also reject
// the instance.
RowReader avatar_group_row(const Json& instances, bool list_in_profile) {
    return RowReader(instances, [list_in_profile](const Json& inst) -> std::optional<Json> {
        auto id = key_of(inst, "GroupID");
        if (!id) return std::nullopt;
        std::string name = field_text(inst, "GroupName");
        if (name.empty()) return std::nullopt;
        return Json{{"id", std::move(*id)},
                    {"name", std::move(name)},
                    {"title", field_text(inst, "GroupTitle")},
                    {"insigniaId", string_field(inst, "GroupInsigniaID")},
                    {"powers", string_field(inst, "GroupPowers")},
                    {"acceptNotices", bool_field(inst, "AcceptNotices")},
                    {"listInProfile", list_in_profile}};
    });
}

RowReader dir_group_row(const Json& instances) {
    return keyed_reader(instances, "GroupID", [](const Json& inst, std::string id) {
        return Json{{"id", std::move(id)},
                    {"name", field_text(inst, "GroupName")},
                    {"members", int_field(inst, "Members")},
                    {"searchOrder", real_field(inst, "SearchOrder")}};
    });
}

RowReader dir_place_row(const Json& instances) {
    return keyed_reader(instances, "ParcelID", [](const Json& inst, std::string id) {
        return Json{{"parcelId", std::move(id)},
                    {"name", field_text(inst, "Name")},
                    {"forSale", bool_field(inst, "ForSale")},
                    {"auction", bool_field(inst, "Auction")},
                    {"dwell", real_field(inst, "Dwell")}};
    });
}

RowReader dir_person_row(const Json& instances) {
    return keyed_reader(instances, "AgentID", [](const Json& inst, std::string id) {
        std::string first = field_text(inst, "FirstName");
        std::string last = field_text(inst, "LastName");
        // Trimming removes the joining blank when one part is empty: "Ann" and "" give "Ann " and
        // then "Ann". `name` is built before the two parts are moved into the row.
        std::string name(trim_ws(first + " " + last));
        return Json{{"id", std::move(id)},
                    {"name", name},
                    {"userName", name},
                    {"firstName", std::move(first)},
                    {"lastName", std::move(last)},
                    {"group", field_text(inst, "Group")},
                    {"online", bool_field(inst, "Online")},
                    {"reputation", int_field(inst, "Reputation")}};
    });
}

RowReader classified_row(const Json& instances) {
    return keyed_reader(instances, "ClassifiedID", [](const Json& inst, std::string id) {
        return Json{{"id", std::move(id)}, {"name", field_text(inst, "Name")}};
    });
}

RowReader pick_row(const Json& instances) {
    return keyed_reader(instances, "PickID", [](const Json& inst, std::string id) {
        return Json{{"id", std::move(id)}, {"name", field_text(inst, "PickName")}};
    });
}

RowReader parcel_owner_row(const Json& instances, std::vector<std::string>& ids) {
    return keyed_reader(instances, "OwnerID", [&ids](const Json& inst, std::string id) {
        // The copy must come before `id` is moved into the row; repeated owners are appended
        // again.
        ids.push_back(id);
        return Json{{"id", std::move(id)},
                    {"isGroup", bool_field(inst, "IsGroupOwned")},
                    {"count", int_field(inst, "Count")},
                    {"online", bool_field(inst, "OnlineStatus")}};
    });
}

// Collects eagerly, with no reader left over. Texts keep their letter case and duplicates stay;
// input that is not an array gives an empty list.
std::vector<std::string> agent_block_ids(const Json& instances) {
    std::vector<std::string> ids;
    if (!instances.is_array()) return ids;
    for (const Json& inst : instances)
        if (auto id = key_of(inst, "AgentID")) ids.push_back(std::move(*id));
    return ids;
}

}  // namespace zoph
