#pragma once
// The names room's slice of a circuit's session state, held by value in CircuitState as
// `state.names`: names, display names, profiles, picks, classifieds and notes.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstddef>
#include <string>
#include <unordered_set>

#include "core/asked_table.hpp"
#include "core/lru_map.hpp"

namespace zoph {

// The name cache keeps this many names.
inline constexpr std::size_t kNameCacheCapacity = 50000;

struct NamesState {
    // Agent id -> name. Every id a simulator mentions can land here, so the cache keeps only the
    // names used most recently.
    LruMap<std::string, std::string> cache{kNameCacheCapacity};
    std::unordered_set<std::string> notes_from_cap;
    // The avatars whose properties were asked (ids in lower case): an AvatarPropertiesReply
    // counts only under one of them.
    AskedTable<std::string> properties_requests;
};

}  // namespace zoph
