#pragma once
// The people room's slice of a circuit's session state, held by value in CircuitState as
// `state.people`: the mute list, friends, calling cards, search and blocks.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// A directory search collecting replies. It exists from the moment the query is sent: replies
// under any other query id were never asked and are dropped.
struct DirQuery {
    std::vector<Json> rows;  // at most 1000
    std::uint64_t status = 0;
    std::uint64_t last_reply_ms = 0;  // the latest reply, or the sending while none came
    bool answered = false;            // a reply has come
};

struct PeopleState {
    std::unordered_map<std::string, std::uint32_t> mute_list;
    std::unordered_map<std::string, bool> mute_overrides;
    bool mute_list_requested = false;
    std::unordered_map<std::string, DirQuery> dir_queries;
    // The block-list download under way (0: none), when it started, and the file a later
    // MuteListUpdate named while it ran (fetched once it ends).
    std::uint64_t mute_xfer_id = 0;
    std::uint64_t mute_xfer_started_ms = 0;
    std::string mute_file_waiting;
};

}  // namespace zoph
