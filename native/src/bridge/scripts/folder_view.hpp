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
// `unchanged`: true}.
struct FolderViewForm {
    bool compact = false;
    std::optional<std::string> unless_stamp;
};
// `folder_id`: none, empty or blank shows the root.
boost::asio::awaitable<Outcome<Json>> inventory_folder_view(std::shared_ptr<AppState> app,
                                                            std::optional<std::string> folder_id, FolderViewForm form);

}  // namespace zoph
