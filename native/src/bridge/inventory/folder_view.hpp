#pragma once
// One folder of the resident's inventory for the inventory workspace: its sub-folders and its
// items with type labels and worn marks (from the links in the current outfit folder).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// The label of an asset type ("texture", "notecard", ... ; "item" for the rest).
std::string_view inventory_type_label(std::int64_t type);
// The folder entry of a category record, or none when it has no id.
std::optional<Json> folder_view_entry(const Json& record);
// The item entry of an item record; `worn_targets` holds lower-case link targets.
Json item_view_entry(const Json& record, const std::unordered_set<std::string>& worn_targets);
// The members of an item record that its entry (and its link target) reads.
std::vector<std::string> item_view_members();

// How the workspace asks for a folder. `compact`: the items as the columns `rows` {`ids`,
// `names`, `types` (indexes into `labels`), `labels`, `worn` (indexes of the worn items)} in the
// reply's order, and a `stamp` of the folder's and the outfit's versions and the count;
// `unless_stamp`: when the folder's stamp is still this one, the answer is only {..., `stamp`,
// `unchanged`: true}. `first_rows` (compact form, without `unless_stamp`): the answer goes as
// soon as that many items are read, or the reply ended, with the items and sub-folders read so
// far; while the reply is still being read it carries `more`: true and a `query` for
// inventory_folder_more, which hands out the rest. The `stamp` and `version` then come with the
// last part.
struct FolderViewForm {
    bool compact = false;
    std::optional<std::string> unless_stamp;
    std::size_t first_rows = 0;
};
// `folder_id`: none, empty or blank shows the root.
boost::asio::awaitable<Outcome<Json>> inventory_folder_view(std::shared_ptr<AppState> app,
                                                            std::optional<std::string> folder_id, FolderViewForm form);
// The next part of a folder answered in parts: {`ok`, `folders`, `rows`, `more`} with what was
// read since the last part (at least `at_least` items unless the reply ended); the last part
// (`more` false) carries `stamp` and `version`. A part is handed out once; a listing replaced by
// a newer one, or of another session, is no longer held.
boost::asio::awaitable<Outcome<Json>> inventory_folder_more(std::shared_ptr<AppState> app, std::uint64_t query,
                                                            std::size_t at_least);

}  // namespace zoph
