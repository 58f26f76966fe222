#pragma once
// Reply rows of profiles, groups, the directory and parcels: a filtering walk over a reply block's
// instances that yields one JSON row per accepted instance (an object whose key field is a
// non-empty, non-nil id text), in order. Pure, never fails; runs under the circuit lock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph {

class RowReader {
public:
    using Read = std::function<std::optional<Json>(const Json& instance)>;
    RowReader(const Json& instances, Read read);
    // The next accepted row; none at the end.
    std::optional<Json> next();

    struct Sentinel {};
    class Iterator {
    public:
        explicit Iterator(RowReader* reader) : reader_(reader) { advance(); }
        Json& operator*() { return *row_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(Sentinel) const { return !row_; }

    private:
        void advance() { row_ = reader_->next(); }
        RowReader* reader_;
        std::optional<Json> row_;
    };
    Iterator begin() { return Iterator(this); }
    Sentinel end() { return {}; }

private:
    const Json* instances_;
    std::size_t at_ = 0;
    Read read_;
};

RowReader access_entry_row(const Json& instances, std::vector<std::string>& ids);
RowReader group_notice_row(const Json& instances);
RowReader group_membership_row(const Json& instances);
RowReader avatar_group_row(const Json& instances, bool list_in_profile);
RowReader dir_group_row(const Json& instances);
RowReader dir_place_row(const Json& instances);
RowReader dir_person_row(const Json& instances);
RowReader classified_row(const Json& instances);
RowReader pick_row(const Json& instances);
RowReader parcel_owner_row(const Json& instances, std::vector<std::string>& ids);
std::vector<std::string> agent_block_ids(const Json& instances);

}  // namespace zoph
