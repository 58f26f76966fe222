#pragma once
// The names room's slice of a circuit's session state, held by value in CircuitState as
// `state.names`: names, display names, profiles, picks, classifieds and notes.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zoph {

struct NamesState {
    std::unordered_map<std::string, std::string> cache;  // agent id -> name
    std::unordered_set<std::string> notes_from_cap;
};

}  // namespace zoph
