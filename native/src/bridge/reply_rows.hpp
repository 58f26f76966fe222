#pragma once
// Row readers of the simulator replies that carry one block instance per item (a resident's
// groups and picks, group notices, directory hits, parcel access entries and object owners).
// Each reader walks a block's instances in order and yields one JSON row per accepted
// instance, skipping the others silently; pure functions of the decoded message.
//
// An instance is accepted only when it is a JSON object whose key field is a non-empty id text
// that is not nil (only "0" and "-").
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// A filtering walk over a block's instances (a JSON array; anything else is an empty walk).
// `next()` yields the row of the next accepted instance, none once the instances are used up;
// a range-for over the reader yields the same rows.
class RowReader {
public:
    using Read = std::function<std::optional<Json>(const Json& instance)>;
    RowReader(const Json& instances, Read read);

    std::optional<Json> next();

    struct Sentinel {};
    class Iterator {
    public:
        explicit Iterator(RowReader& reader) : reader_(&reader), row_(reader.next()) {}
        const Json& operator*() const { return *row_; }
        Json& operator*() { return *row_; }
        Iterator& operator++() {
            row_ = reader_->next();
            return *this;
        }
        bool operator==(Sentinel) const { return !row_.has_value(); }

    private:
        RowReader* reader_;
        std::optional<Json> row_;
    };
    Iterator begin() { return Iterator(*this); }
    Sentinel end() const { return {}; }

private:
    const Json* instances_;
    std::size_t index_ = 0;
    Read read_;
};

// ParcelAccessListReply `List`: {id, time}; appends each row's id to `ids`.
RowReader access_entry_row(const Json& instances, std::vector<std::string>& ids);
// GroupNoticesListReply `Data`: {id (lower case), timestamp (ms), fromName, subject, hasAttachment, assetType}.
RowReader group_notice_row(const Json& instances);
// AgentGroupDataUpdate `GroupData`: {id, name, insigniaId, powers, acceptNotices, contribution}.
RowReader group_membership_row(const Json& instances);
// AvatarGroupsReply `GroupData`: {id, name (never empty), title, insigniaId, powers,
// acceptNotices, listInProfile (the caller's value on every row)}.
RowReader avatar_group_row(const Json& instances, bool list_in_profile);
// DirGroupsReply `QueryReplies`: {id, name, members, searchOrder}.
RowReader dir_group_row(const Json& instances);
// DirPlacesReply `QueryReplies`: {parcelId, name, forSale, auction, dwell}.
RowReader dir_place_row(const Json& instances);
// DirPeopleReply `QueryReplies`: {id, name, userName, firstName, lastName, group, online, reputation}.
RowReader dir_person_row(const Json& instances);
// AvatarClassifiedReply `Data`: {id, name}.
RowReader classified_row(const Json& instances);
// AvatarPicksReply `Data`: {id, name}.
RowReader pick_row(const Json& instances);
// ParcelObjectOwnersReply `Data`: {id, isGroup, count, online}; appends each row's id to `ids`.
RowReader parcel_owner_row(const Json& instances, std::vector<std::string>& ids);
// OnlineNotification / OfflineNotification `AgentBlock`: the accepted AgentID texts, in order.
std::vector<std::string> agent_block_ids(const Json& instances);

}  // namespace zoph
