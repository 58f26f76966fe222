#pragma once
// Reading an animation-override layout from inventory: "#Firestorm" under the root, "#AO" in
// it, one folder per set, and in each set one folder per locomotion state named by an alias.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;
class Circuit;

inline constexpr std::size_t MAX_AO_SETS = 24;

struct AoAlias {
    std::string_view alias;
    std::string_view state;
};
// The 57 normalised folder names and the state key each stands for.
extern const AoAlias AO_STATE_ALIASES[57];

// Trimmed, ASCII lower-cased, "_" and "-" made blanks, white-space runs made single blanks.
std::string normalize_ao_folder_name(std::string_view name);
// The state key of an alias equal to the normalised text, or none.
std::optional<std::string_view> match_ao_state(std::string_view normalised);

// The id of the parent's first sub-folder whose name equals `wanted` apart from ASCII case.
boost::asio::awaitable<std::optional<std::string>> find_child_folder(std::shared_ptr<AppState> app,
                                                                     std::shared_ptr<Circuit> circuit,
                                                                     std::string owner_id, std::string parent_id,
                                                                     std::string wanted);
// The animations at and below a folder, one per item id, in ascending item id order.
boost::asio::awaitable<std::vector<Json>> collect_ao_set(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                            std::string owner_id, std::string folder_id);
// {ok, found, sets}, or an error text.
boost::asio::awaitable<Outcome<Json>> import_ao_from_inventory(std::shared_ptr<AppState> app);

}  // namespace zoph
