// The people part of the test grid (the mute list, friends, calling cards, search and blocks): its simulator messages, capability routes and
// control lines.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "parts/parts.hpp"
#include "parts/people.hpp"

namespace zoph::grid {

namespace {

// Friendships start as the accounts file lists them ("friends": agent ids), both ways.
const std::map<std::string, std::set<std::string>>& friendships() {
    static std::map<std::string, std::set<std::string>> friends;
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        std::ifstream in(ZOPH_SOURCE_ROOT "/tests/grid/accounts.json");
        std::stringstream text;
        text << in.rdbuf();
        const Json doc = Json::parse(text.str(), nullptr, false);
        if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array()) return;
        for (const Json& a : doc["accounts"]) {
            if (!a.is_object() || !a.contains("friends") || !a["friends"].is_array()) continue;
            const std::string me = a.value("agentId", "");
            for (const Json& f : a["friends"]) {
                if (!f.is_string()) continue;
                friends[me].insert(f.get<std::string>());
                friends[f.get<std::string>()].insert(me);
            }
        }
    });
    return friends;
}

}  // namespace

Json people_buddy_list(const std::string& agent_id) {
    Json list = Json::array();
    const auto& all = friendships();
    auto it = all.find(agent_id);
    if (it == all.end()) return list;
    for (const auto& f : it->second) list.push_back({{"buddy_id", f}, {"buddy_rights_given", 1}, {"buddy_rights_has", 1}});
    return list;
}

GridPart people_part() { return {}; }

}  // namespace zoph::grid
