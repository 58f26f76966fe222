// The people part of the test grid: the directory (residents, groups and places, answered page by page
// in several packets), friendships (offers answered, presence notices, an end of friendship
// reaching the other), each resident's block list with its download by Xfer, and group names.
//
// Control lines:
//   friendship-offer FROM-ID TO-ID [TEXT]   an offer of friendship from one resident to another
//   mutelist cached                         the next MuteListRequest gets UseCachedMuteList
//   mutelist abort                          the next download of the block list is aborted
//   mutexfer lose N | reorder N             packet N of the next download is lost (or sent after N+1)
#include "parts/fields.hpp"
#include "parts/parts.hpp"
#include "parts/people.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"
#include "simulator.hpp"

namespace zoph::grid {

namespace {

constexpr std::size_t kRowsPerPage = 101;   // one more than a page, so the viewer knows there are more
constexpr std::size_t kRowsPerPacket = 20;
// Counts bytes of the file only; packet 0 carries four more for the size.
constexpr std::size_t kXferChunk = 1000;
constexpr int kGeneratedResidents = 1000;
constexpr int kMaxPals = 10000;             // the most generated friends an account may ask for
constexpr int kPalsOnlineEvery = 10;        // every tenth of them is online
constexpr std::size_t kOnlinePerPacket = 50;

struct Resident {
    std::string id, first, last;
};
struct Group {
    std::string id, name;
    std::int64_t members = 0;
};
struct Place {
    std::string id, name;
    bool for_sale = false;
    double dwell = 0;
};

// What the part keeps for the whole grid (every circuit of every simulator of the process).
struct PeopleGrid {
    // Guards every field below. people() hands out the grid without locking, so each user takes
    // this itself. It is not recursive: code that holds it must not call friends_of or pump_xfer,
    // which lock it again.
    std::mutex mutex;
    // A friendship between residents is two entries, one under each id. Generated friends are the
    // exception: they stand only under the account that asked for them.
    std::map<std::string, std::set<std::string>> friends;                // agent -> friends
    // The muted ids are kept in lower case, and their order here is the order of the lines in the
    // download.
    std::map<std::string, std::map<std::string, std::string>> mutes;     // agent -> muted id -> name
    struct Download {
        std::string bytes;
        std::uint32_t next = 0;     // packet to send after the next confirmation
        // Fixed when the download is requested, and at least 1 even for an empty list.
        std::uint32_t count = 0;
        // Packet numbers from 0, taken over from next_lose and next_reorder when the download
        // starts.
        std::optional<std::uint32_t> lose, reorder;
    };
    // A download leaves the map on the confirmation after its last packet or on AbortXfer. A
    // request with an id already here replaces the older one.
    std::map<std::string, Download> downloads;                           // xfer id text -> download
    // Set by control lines and used up by the next matching request, whichever resident sends it.
    bool next_cached = false, next_abort = false;
    std::optional<std::uint32_t> next_lose, next_reorder;
};

// Declared ahead because people() needs it before its definition.
Json read_json(const std::string& file);

// Generated friend number i (from 1): "Pal Friend0001" and on, with ids of their own.
std::string pal_id(int i) {
    // The fixed part is 24 characters and the number is padded to 12 digits, so the id has the 36
    // characters of a UUID. pal_online relies on the number starting at offset 24.
    char id[40];
    std::snprintf(id, sizeof id, "f0e0d000-0000-4000-8000-%012d", i);
    return id;
}
std::string pal_name(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "Pal Friend%04d", i);
    return name;
}
bool pal_online(const std::string& id) {
    if (id.rfind("f0e0d000-0000-4000-8000-", 0) != 0) return false;
    // Leading zeros do not matter to atoi, which reads decimal: an id ending in 000000000020 gives
    // 20 and is online, one ending in 000000000021 is not.
    return std::atoi(id.c_str() + 24) % kPalsOnlineEvery == 0;
}

// The number of generated friends an account asks for ("palFriends"), within the bound.
int pals_of(const Json& account) {
    auto it = account.find("palFriends");
    if (it == account.end() || !it->is_number_integer()) return 0;
    // Clamped while still 64 bits wide, so a huge number cannot wrap when narrowed to int: -5
    // gives 0 and 25000 gives 10000.
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, kMaxPals));
}

// Friendships start as the accounts file lists them ("friends": agent ids, and "palFriends": the
// number of generated friends).
PeopleGrid& people() {
    static PeopleGrid grid;
    static std::once_flag seeded;
    // Callers that arrive during the seeding wait for it to end, so it fills the maps without
    // taking the mutex. Everything the grid learns later lives only in memory.
    std::call_once(seeded, [] {
        PeopleGrid& g = grid;
        // A file that is missing or does not parse gives a value that is not an object, and the
        // grid then starts with no friendships.
        Json doc = read_json(ZOPH_SOURCE_ROOT "/tests/grid/accounts.json");
        if (doc.is_object() && doc["accounts"].is_array())
            for (const Json& a : doc["accounts"])
                if (a.is_object() && a.contains("friends") && a["friends"].is_array())
                    for (const Json& f : a["friends"])
                        if (f.is_string()) {
                            // Both directions go in, so the file needs to list a friendship under
                            // one account only, and listing it under both does no harm. The ids
                            // are stored as the file spells them, while people_buddy_list and
                            // terminate_friendship look them up in lower case, so the file has to
                            // use lower case.
                            g.friends[a.value("agentId", "")].insert(f.get<std::string>());
                            g.friends[f.get<std::string>()].insert(a.value("agentId", ""));
                        }
        // Only the account gets the entry: a generated friend never has a list of its own to show.
        if (doc.is_object() && doc["accounts"].is_array())
            for (const Json& a : doc["accounts"])
                if (a.is_object())
                    for (int i = 1; i <= pals_of(a); ++i) g.friends[a.value("agentId", "")].insert(pal_id(i));
    });
    return grid;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII, so each byte goes through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A message block is an array of instances, even when it holds just one, so single blocks are
// wrapped here.
Json one(Json instance) { return Json::array({std::move(instance)}); }
Json var_text(const std::string& s) { return variable_text_field(s); }

// Splits a search text into lower-case words, with a dot counting as a space: "Crowd.Member0001"
// gives "crowd" and "member0001". A text of only dots and spaces gives no words, which
// person_matches takes as no match.
std::vector<std::string> words(const std::string& text) {
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), '.', ' ');
    std::istringstream in(lower(spaced));
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

Json read_json(const std::string& file) {
    std::ifstream in(file);
    // Null for a file that does not open, and a discarded value for one that is not JSON, since
    // the last argument of parse turns exceptions off. Neither is an object or an array, so
    // callers test the type before they read.
    if (!in) return Json();
    return Json::parse(in, nullptr, false);
}

// The accounts of the grid's accounts file and the generated crowd "Crowd Member0001".."1000".
const std::vector<Resident>& directory_residents() {
    // Built once, on the first search or name lookup, so a later edit of the accounts file is not
    // seen by a running grid.
    static const std::vector<Resident> list = [] {
        std::vector<Resident> out;
        Json doc = read_json(ZOPH_SOURCE_ROOT "/tests/grid/accounts.json");
        if (doc.is_object() && doc["accounts"].is_array())
            for (const Json& a : doc["accounts"])
                if (a.is_object() && a.value("agentId", "") != "")
                    out.push_back({a.value("agentId", ""), a.value("first", ""), a.value("last", "Resident")});
        // The crowd comes after the accounts, so accounts lead the hits. Its names give result
        // sets of known size: "crowd" finds at least these 1000, and "member01" at least the 100
        // from Member0100 to Member0199.
        for (int i = 1; i <= kGeneratedResidents; ++i) {
            char id[40], last[16];
            std::snprintf(id, sizeof id, "c0a0d000-0000-4000-8000-%012d", i);
            std::snprintf(last, sizeof last, "Member%04d", i);
            out.push_back({id, "Crowd", last});
        }
        return out;
    }();
    return list;
}

const std::vector<Group>& directory_groups() {
    static const std::vector<Group> list = [] {
        std::vector<Group> out;
        Json doc = read_json(ZOPH_SOURCE_ROOT "/tests/grid/groups.json");
        // Takes either an object with a "groups" array or a bare array as the whole file.
        const Json& groups = doc.is_object() && doc.contains("groups") ? doc["groups"] : doc;
        if (groups.is_array())
            for (const Json& g : groups)
                if (g.is_object() && g.value("id", "") != "")
                    out.push_back({g.value("id", ""), g.value("name", ""), g.value("members", std::int64_t{0})});
        // Without a usable file these three stand in, so group searches and name requests still
        // have something to find.
        if (out.empty()) {
            out = {{"9a000000-0000-4000-8000-000000000001", "Zoph Builders", 12},
                   {"9a000000-0000-4000-8000-000000000002", "Zoph Explorers", 3},
                   {"9a000000-0000-4000-8000-000000000003", "Sandbox Friends", 40}};
        }
        return out;
    }();
    return list;
}

// The parcels of the land part, under the ids its ParcelInfoRequest answers.
const std::vector<Place>& directory_places() {
    static const std::vector<Place> list = {
        {"b0000000-0000-4000-8000-000000000001", "Resident Meadow", false, 43.0},
        {"b0000000-0000-4000-8000-000000000002", "Tester's Corner", true, 44.0},
        {"b0000000-0000-4000-8000-000000000003", "Club Pass", false, 45.0},
        {"b0000000-0000-4000-8000-000000000004", "Music Garden", false, 46.0},
    };
    return list;
}

// Every word must begin the first or the last name, in whatever order: "mem cro" finds Crowd
// Member0001, while "ember" does not. An empty query finds nobody rather than everybody.
bool person_matches(const Resident& r, const std::vector<std::string>& query) {
    if (query.empty()) return false;
    const std::string f = lower(r.first), l = lower(r.last);
    for (const auto& w : query)
        if (f.rfind(w, 0) != 0 && l.rfind(w, 0) != 0) return false;
    return true;
}

// The rows of one page, sent in packets of 20; a page with no rows is still answered once.
template <class Row>
void send_pages(SimTurn& turn, const std::string& message, const std::string& query_id, const std::vector<Row>& rows,
                std::int64_t start, const std::function<Json(const Row&)>& row_json, std::optional<std::uint32_t> status) {
    // A negative start counts as 0, and one past the end becomes the end, which leaves an empty
    // page instead of reading beyond the rows.
    const std::size_t from = start < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(start), rows.size());
    // With 250 hits, start 0 covers rows 0 to 100 and goes out as five packets of 20 and one of 1.
    // Start 200 covers the last 50 rows as packets of 20, 20 and 10.
    const std::size_t to = std::min(rows.size(), from + kRowsPerPage);
    std::size_t at = from;
    // The test comes last so that an empty page, where from equals to, still sends one packet with
    // no rows.
    do {
        Json replies = Json::array();
        for (std::size_t i = at; i < std::min(to, at + kRowsPerPacket); ++i) replies.push_back(row_json(rows[i]));
        at += kRowsPerPacket;
        Json blocks{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                    {"QueryData", one({{"QueryID", query_id}})},
                    {"QueryReplies", std::move(replies)}};
        // Only the places search passes a status; for people and groups the block is left out
        // altogether.
        if (status) blocks["StatusData"] = one({{"Status", *status}});
        turn.reply(message, blocks, true);
    } while (at < to);
}

void dir_find_query(SimTurn& turn, const Json& msg) {
    const Json* q = first_instance(msg, "QueryData");
    const std::string query_id = text_field(q, "QueryID");
    const std::string text = variable_field(q, "QueryText");
    const std::int64_t flags = signed_field(q, "QueryFlags");
    const std::int64_t start = signed_field(q, "QueryStart");
    // Bit 0x10 selects the group search; without it the query is for residents.
    if (flags & 0x10) {
        std::vector<Group> hits;
        // Groups match on the whole text anywhere in the name, not word by word: "h build" finds
        // Zoph Builders. An empty text is stopped in the loop, as find would otherwise match every
        // name.
        const std::string needle = lower(text);
        for (const auto& g : directory_groups())
            if (!needle.empty() && lower(g.name).find(needle) != std::string::npos) hits.push_back(g);
        send_pages<Group>(turn, "DirGroupsReply", query_id, hits, start, [](const Group& g) {
            return Json{{"GroupID", g.id}, {"GroupName", var_text(g.name)}, {"Members", g.members}, {"SearchOrder", 0.0}};
        }, std::nullopt);
        return;
    }
    std::vector<Resident> hits;
    const auto query = words(text);
    for (const auto& r : directory_residents())
        if (person_matches(r, query)) hits.push_back(r);
    // Online means a circuit on this simulator that has not logged out. agents() also lists
    // logged-out circuits, hence the test. The set may be captured by reference because send_pages
    // calls the lambda before it returns.
    std::set<std::string> online;
    for (auto& [ep, agent] : turn.agents())
        if (agent && !agent->logged_out) online.insert(agent->agent_id);
    send_pages<Resident>(turn, "DirPeopleReply", query_id, hits, start, [&online](const Resident& r) {
        return Json{{"AgentID", r.id}, {"FirstName", var_text(r.first)}, {"LastName", var_text(r.last)}, {"Group", var_text("")},
                    {"Online", online.count(r.id) > 0}, {"Reputation", 0}};
    }, std::nullopt);
}

void dir_places_query(SimTurn& turn, const Json& msg) {
    const Json* q = first_instance(msg, "QueryData");
    const std::string query_id = text_field(q, "QueryID");
    std::string text = variable_field(q, "QueryText");
    const std::int64_t start = signed_field(q, "QueryStart");
    auto b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    // A text of only spaces has no first character to find, and substr from npos would throw, so
    // it becomes empty here.
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    std::vector<Place> hits;
    // Measured after trimming: " ab " counts as 2 characters, so nothing is searched and an empty
    // page goes out with status 0x2. A text of 3 or more gets status 0, even when no place
    // matches.
    const bool too_short = text.size() < 3;
    if (!too_short)
        for (const auto& p : directory_places())
            if (lower(p.name).find(lower(text)) != std::string::npos) hits.push_back(p);
    send_pages<Place>(turn, "DirPlacesReply", query_id, hits, start, [](const Place& p) {
        return Json{{"ParcelID", p.id}, {"Name", var_text(p.name)}, {"ForSale", p.for_sale}, {"Auction", false}, {"Dwell", p.dwell}};
    }, too_short ? std::optional<std::uint32_t>(0x2) : std::optional<std::uint32_t>(0));
}

// ---- friendships ----


Json im_blocks(const std::string& from, const std::string& from_name, const std::string& to, std::int64_t dialog,
               const std::string& message) {
    // Builds the message for all three steps of a friendship: dialog 38 offers, 39 accepts and 40
    // declines. The ID must stay the combination of the two residents' ids, because offerer_of
    // finds who made an offer by computing it again.
    return Json{{"AgentData", one({{"AgentID", from}, {"SessionID", kNil}})},
                {"MessageBlock", one({{"FromGroup", false},
                                      {"ToAgentID", to},
                                      {"ParentEstateID", 1},
                                      {"RegionID", kNil},
                                      {"Position", Json::array({0.0, 0.0, 0.0})},
                                      {"Offline", 0},
                                      {"Dialog", dialog},
                                      {"ID", xor_ids(from, to)},
                                      {"Timestamp", 0},
                                      {"FromAgentName", var_text(from_name)},
                                      {"Message", variable_text_field(message, 2)},
                                      {"BinaryBucket", nul_terminated_base64("")}})}};
}

// For messages made of a single AgentBlock. Nothing is sent when the receiver has no logged-in
// circuit here.
void notify(SimTurn& turn, const std::string& about, const std::string& to, const char* message) {
    asio::ip::udp::endpoint ep;
    if (SimAgent* target = turn.find_agent(to, &ep))
        turn.send_to(*target, ep, message, Json{{"AgentBlock", one({{"AgentID", about}})}}, true);
}

// The offer's transaction id is the offering message's id: the two residents' ids combined.
std::string offerer_of(SimTurn& turn, const std::string& transaction, const std::string& answerer) {
    // No offer is stored. Each candidate's id is combined with the answerer's and compared with
    // the transaction. Circuits are tried first, then the directory, which covers an offer made by
    // a control line for a resident who is not logged in. An empty result means that no candidate
    // fits.
    for (auto& [ep, agent] : turn.agents())
        if (agent && xor_ids(agent->agent_id, answerer) == transaction) return agent->agent_id;
    for (const auto& r : directory_residents())
        if (xor_ids(r.id, answerer) == transaction) return r.id;
    return {};
}

void accept_friendship(SimTurn& turn, const Json& msg) {
    const std::string me = turn.agent.agent_id;
    const std::string offerer = offerer_of(turn, text_field(first_instance(msg, "TransactionBlock"), "TransactionID"), me);
    // An answer that fits no known resident, or that points back at the answerer, changes nothing.
    if (offerer.empty() || offerer == me) return;
    {
        // The friendship is stored whether or not the offerer is here; an absent one finds it in
        // the buddy list of the next login. The lock covers only the two inserts and is gone
        // before any message is sent.
        std::lock_guard lock(people().mutex);
        people().friends[me].insert(offerer);
        people().friends[offerer].insert(me);
    }
    asio::ip::udp::endpoint ep;
    if (SimAgent* target = turn.find_agent(offerer, &ep)) {
        // The offerer first hears that the offer was accepted, then that the new friend is online,
        // and the answerer gets the matching notice last.
        turn.send_to(*target, ep, "ImprovedInstantMessage", im_blocks(me, turn.name_of(me), offerer, 39, "Accepted"), true);
        notify(turn, me, offerer, "OnlineNotification");
        turn.reply("OnlineNotification", Json{{"AgentBlock", one({{"AgentID", offerer}})}}, true);
    }
}

// Nothing is stored for a refusal; the offerer is told if logged in here, and otherwise the answer
// goes nowhere.
void decline_friendship(SimTurn& turn, const Json& msg) {
    const std::string me = turn.agent.agent_id;
    const std::string offerer = offerer_of(turn, text_field(first_instance(msg, "TransactionBlock"), "TransactionID"), me);
    asio::ip::udp::endpoint ep;
    if (SimAgent* target = offerer.empty() ? nullptr : turn.find_agent(offerer, &ep))
        turn.send_to(*target, ep, "ImprovedInstantMessage", im_blocks(me, turn.name_of(me), offerer, 40, "Declined"), true);
}

void terminate_friendship(SimTurn& turn, const Json& msg) {
    const std::string me = turn.agent.agent_id;
    const std::string other = lower(text_field(first_instance(msg, "ExBlock"), "OtherID"));
    {
        // Both directions have to go, or one side would still list the other at its next login.
        // Erasing an id that is not there does nothing.
        std::lock_guard lock(people().mutex);
        people().friends[me].erase(other);
        people().friends[other].erase(me);
    }
    asio::ip::udp::endpoint ep;
    // The message is written from the receiver's side: AgentID is the one who gets it, and OtherID
    // the one who ended the friendship.
    if (SimAgent* target = turn.find_agent(other, &ep))
        turn.send_to(*target, ep, "TerminateFriendship",
                     Json{{"AgentData", one({{"AgentID", other}, {"SessionID", kNil}})}, {"ExBlock", one({{"OtherID", me}})}},
                     true);
}

// ---- block lists ----

void update_mute(SimTurn& turn, const Json& msg) {
    const Json* d = first_instance(msg, "MuteData");
    const std::string id = lower(text_field(d, "MuteID"));
    // Entries are keyed by id, so one without an id, or with the nil id, is not kept.
    if (id.empty() || id == kNil) return;
    std::lock_guard lock(people().mutex);
    // A second update for the same id replaces the name. Only id and name are kept; request_xfer
    // writes the other columns of a line as constants.
    people().mutes[turn.agent.agent_id][id] = variable_field(d, "MuteName");
}

void remove_mute(SimTurn& turn, const Json& msg) {
    std::lock_guard lock(people().mutex);
    // Lowered to match the keys update_mute stores; an id that is not on the list is ignored.
    people().mutes[turn.agent.agent_id].erase(lower(text_field(first_instance(msg, "MuteData"), "MuteID")));
}

// mute_list_request announces this name and request_xfer accepts no other, so both must build it
// here.
std::string mute_file_name(const std::string& agent) { return "mutes_" + agent + ".txt"; }

void mute_list_request(SimTurn& turn, const Json&) {
    const std::string me = turn.agent.agent_id;
    bool cached = false, empty = false;
    {
        std::lock_guard lock(people().mutex);
        // Reading the flag also clears it, so one control line affects one request, even if the
        // list turns out to be empty.
        cached = std::exchange(people().next_cached, false);
        empty = people().mutes[me].empty();
    }
    // An empty list has the checksum 0 that the viewer sent: the grid says to use the cached one.
    if (cached || empty) {
        turn.reply("UseCachedMuteList", Json{{"AgentData", one({{"AgentID", me}})}}, false);
        return;
    }
    // Carries only the file's name. The list itself travels when the viewer answers with a
    // RequestXfer for that name.
    turn.reply("MuteListUpdate", Json{{"MuteData", one({{"AgentID", me}, {"Filename", var_text(mute_file_name(me))}})}}, true);
}

// The caller holds the mutex, as d lies in the shared map, so this must not lock it. For a list of
// 2500 bytes packet 0 has the size and bytes 0 to 999, packet 1 the next 1000, and packet 2 the
// last 500.
void send_xfer_packet(SimTurn& turn, const std::string& id, PeopleGrid::Download& d, std::uint32_t n) {
    const std::size_t from = static_cast<std::size_t>(n) * kXferChunk;
    std::string data = d.bytes.substr(std::min(from, d.bytes.size()), kXferChunk);
    if (n == 0) {
        const auto size = static_cast<std::uint32_t>(d.bytes.size());
        // The size of the whole file goes ahead of the data in packet 0, low byte first: 2500 is
        // 0x9C4 and becomes C4 09 00 00.
        data = std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                           static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)} + data;
    }
    // The top bit marks the last packet: of three, the last is numbered 0x80000002, and a list
    // that fits in one packet is sent as 0x80000000.
    const std::uint32_t packet = n + 1 == d.count ? (n | 0x80000000u) : n;
    turn.reply("SendXferPacket",
               Json{{"XferID", one({{"ID", id}, {"Packet", packet}})},
                    {"DataPacket", one({{"Data", codec_text::base64(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())}})}},
               false);
}

// Sends the packet due after `confirmed` (none before the first), skipping a lost one and
// swapping a reordered pair.
void pump_xfer(SimTurn& turn, const std::string& id) {
    std::unique_lock lock(people().mutex);
    auto it = people().downloads.find(id);
    // Unknown ids are normal here: the download may have been aborted, or have ended already.
    if (it == people().downloads.end()) return;
    PeopleGrid::Download& d = it->second;
    // The confirmation of the last packet finds nothing left to send, and the download is dropped.
    if (d.next >= d.count) {
        people().downloads.erase(it);
        return;
    }
    std::uint32_t n = d.next++;
    // next has already moved on, so the test asks whether a packet remains after n. With lose 1 of
    // three packets, the confirmation of 0 sends 2. The last packet is never lost, since there
    // would be nothing to send in its place.
    if (d.lose && *d.lose == n && d.next < d.count) {
        d.lose.reset();
        n = d.next++;
    }
    // Needs a packet after n to swap with. With reorder 1 of five, 2 goes out before 1 and next
    // becomes 3. Each confirmation of the pair then sends one more packet, first 3 and then 4.
    if (d.reorder && *d.reorder == n && n + 1 < d.count) {
        d.reorder.reset();
        send_xfer_packet(turn, id, d, n + 1);
        send_xfer_packet(turn, id, d, n);
        d.next = n + 2;
        return;
    }
    send_xfer_packet(turn, id, d, n);
}

void request_xfer(SimTurn& turn, const Json& msg) {
    const Json* x = first_instance(msg, "XferID");
    const std::string id = text_field(x, "ID");
    const std::string me = turn.agent.agent_id;
    // Tested before the one-shot settings are taken, so a request for some other file does not use
    // them up.
    if (variable_field(x, "Filename") != mute_file_name(me)) return;
    bool abort = false;
    {
        std::lock_guard lock(people().mutex);
        // An aborted request leaves next_lose and next_reorder in place for the download after it.
        abort = std::exchange(people().next_abort, false);
        if (!abort) {
            PeopleGrid::Download d;
            // The text is a copy of the list as it is now; blocks added or removed during the
            // download do not change it.
            for (const auto& [muted, name] : people().mutes[me]) d.bytes += "1 " + muted + " " + name + "|0\n";
            // Rounds up: 1000 bytes make one packet and 1001 make two. An empty list still gets
            // one packet, which holds only the size.
            d.count = static_cast<std::uint32_t>(std::max<std::size_t>(1, (d.bytes.size() + kXferChunk - 1) / kXferChunk));
            d.lose = std::exchange(people().next_lose, std::nullopt);
            d.reorder = std::exchange(people().next_reorder, std::nullopt);
            people().downloads[id] = std::move(d);
        }
    }
    if (abort) {
        turn.reply("AbortXfer", Json{{"XferID", one({{"ID", id}, {"Result", -1}})}}, true);
        return;
    }
    // Sends packet 0. It has to come after the block above, because pump_xfer takes the same
    // mutex.
    pump_xfer(turn, id);
}

// The packet number in the confirmation is not read: each one simply moves the download on by a
// step.
void confirm_xfer_packet(SimTurn& turn, const Json& msg) { pump_xfer(turn, text_field(first_instance(msg, "XferID"), "ID")); }

void abort_xfer(SimTurn&, const Json& msg) {
    std::lock_guard lock(people().mutex);
    people().downloads.erase(text_field(first_instance(msg, "XferID"), "ID"));
}

void group_name_request(SimTurn& turn, const Json& msg) {
    Json names = Json::array();
    // A request without the block gives an empty array, and so no reply.
    for (const Json& inst : msg["blocks"].value("UUIDNameBlock", Json::array())) {
        const std::string id = lower(text_field(&inst, "ID"));
        for (const auto& g : directory_groups())
            if (lower(g.id) == id) names.push_back({{"ID", g.id}, {"GroupName", var_text(g.name)}});
    }
    // Ids that match no group are left out of the reply, and if none match nothing is sent.
    if (!names.empty()) turn.reply("UUIDGroupNameReply", Json{{"UUIDNameBlock", std::move(names)}}, true);
}

// ---- presence ----

std::vector<std::string> friends_of(const std::string& agent) {
    // Returns a copy, so callers can walk the friends and send messages without holding the lock.
    // Looking up with find keeps a mere question from adding an empty entry.
    std::lock_guard lock(people().mutex);
    auto it = people().friends.find(agent);
    return it == people().friends.end() ? std::vector<std::string>() : std::vector<std::string>(it->second.begin(), it->second.end());
}

// A resident's viewer is in (its throttle follows the handshake): the friends online hear of it,
// and the resident hears who of them is on, a packet for every fifty (generated friends count as
// online as pal_online says).
void agent_arrived(SimTurn& turn, const Json&) {
    const std::string me = turn.agent.agent_id;
    Json online = Json::array();
    // Sends what has gathered and leaves the array empty for the next packet; with nothing
    // gathered it sends nothing.
    auto flush = [&turn, &online] {
        if (!online.empty()) turn.reply("OnlineNotification", Json{{"AgentBlock", std::exchange(online, Json::array())}}, true);
    };
    for (const auto& f : friends_of(me)) {
        asio::ip::udp::endpoint ep;
        // A friend with a circuit here is told and listed. A generated friend has no circuit, so
        // it can only be listed.
        if (SimAgent* a = turn.find_agent(f, &ep)) {
            online.push_back({{"AgentID", f}});
            turn.send_to(*a, ep, "OnlineNotification", Json{{"AgentBlock", one({{"AgentID", me}})}}, true);
        } else if (pal_online(f)) {
            online.push_back({{"AgentID", f}});
        }
        // The array grows by one at most in each round, so testing for equality is enough. An
        // account with 1000 generated friends has 100 of them online: two packets of fifty, and
        // the last flush has nothing left.
        if (online.size() == kOnlinePerPacket) flush();
    }
    flush();
}

// ---- control lines ----

// The address of an agent's circuit, from the UseCircuitCode it arrived with.
std::optional<asio::ip::udp::endpoint> circuit_of(const Simulator& sim, const std::string& agent_id) {
    // Control lines run outside a SimTurn and have no find_agent, so the recorded arrivals are
    // searched. The last match wins, which is the newest circuit. agent_id must be in lower case,
    // as the id it is compared with is lowered.
    std::optional<asio::ip::udp::endpoint> at;
    for (const Arrival& a : sim.arrivals()) {
        if (!a.message.is_object() || a.message.value("name", Json()) != "UseCircuitCode") continue;
        if (lower(text_field(first_instance(a.message, "CircuitCode"), "ID")) == agent_id) at = a.from;
    }
    return at;
}

bool control_friendship_offer(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, from, to;
    in >> word >> from >> to;
    std::string message;
    // Takes the rest of the line with the space before it, which substr(1) drops further down. An
    // empty rest is passed on as it is, because substr(1) would throw on it.
    std::getline(in, message);
    if (from.empty() || to.empty()) return false;
    from = lower(from);
    to = lower(to);
    // Used when the id is not in the directory. For one that is, the last name "Resident" is
    // dropped, so the offer shows the first name alone.
    std::string from_name = "Resident";
    for (const auto& r : directory_residents())
        if (lower(r.id) == from) from_name = r.last == "Resident" ? r.first : r.first + " " + r.last;
    auto target = circuit_of(sim, to);
    // False tells the caller that the resident who should get the offer is not in this region. The
    // one who offers need not be logged in.
    if (!target) return false;
    sim.send("ImprovedInstantMessage", im_blocks(from, from_name, to, 38, message.empty() ? message : message.substr(1)), true, target);
    return true;
}

bool control_mutelist(Simulator&, const std::string& line) {
    std::istringstream in(line);
    std::string word, what;
    in >> word >> what;
    // The settings belong to the whole grid, so it makes no difference which region the line was
    // sent to. "cached" waits for the next MuteListRequest, "abort" for the next RequestXfer of a
    // block list.
    std::lock_guard lock(people().mutex);
    if (what == "cached") people().next_cached = true;
    else if (what == "abort") people().next_abort = true;
    else return false;
    return true;
}

bool control_mutexfer(Simulator&, const std::string& line) {
    std::istringstream in(line);
    std::string word, what;
    std::uint32_t n = 0;
    // A line without a readable number is refused before anything is set. "lose" and "reorder" are
    // kept apart, so two lines can set both for the same download; repeating one replaces its
    // number.
    if (!(in >> word >> what >> n)) return false;
    std::lock_guard lock(people().mutex);
    if (what == "lose") people().next_lose = n;
    else if (what == "reorder") people().next_reorder = n;
    else return false;
    return true;
}

// A new handler needs a row here to be reached, under the message's template name. AgentThrottle
// serves as the sign that a resident has arrived.
constexpr UdpEntry kUdp[] = {
    {"DirFindQuery", dir_find_query},
    {"DirPlacesQuery", dir_places_query},
    {"AcceptFriendship", accept_friendship},
    {"DeclineFriendship", decline_friendship},
    {"TerminateFriendship", terminate_friendship},
    {"UpdateMuteListEntry", update_mute},
    {"RemoveMuteListEntry", remove_mute},
    {"MuteListRequest", mute_list_request},
    {"RequestXfer", request_xfer},
    {"ConfirmXferPacket", confirm_xfer_packet},
    {"AbortXfer", abort_xfer},
    {"UUIDGroupNameRequest", group_name_request},
    {"AgentThrottle", agent_arrived},
};

constexpr SimControl kControls[] = {
    {"friendship-offer", control_friendship_offer, "friendship-offer FROM TO [TEXT] an offer of friendship from one resident to another"},
    {"mutelist", control_mutelist, "mutelist cached | abort         the next block-list request is answered as cached, or aborted"},
    {"mutexfer", control_mutexfer, "mutexfer lose N | reorder N     packet N of the next block-list download is lost (or sent late)"},
};

}  // namespace

// The friends of a resident as the login reply's "buddy-list" lists them.
Json people_buddy_list(const std::string& agent_id) {
    // Generated friends are listed too, online or not, and every friendship gets the same rights
    // value of 1 both ways.
    Json list = Json::array();
    for (const auto& f : friends_of(lower(agent_id)))
        list.push_back({{"buddy_id", f}, {"buddy_rights_given", 1}, {"buddy_rights_has", 1}});
    return list;
}

std::vector<std::pair<std::string, std::string>> people_generated_friends() {
    // The accounts share the same generated ids, so the largest number asked for covers them all:
    // accounts asking for 100 and 1000 need 1000 names, not 1100.
    int most = 0;
    Json doc = read_json(ZOPH_SOURCE_ROOT "/tests/grid/accounts.json");
    if (doc.is_object() && doc["accounts"].is_array())
        for (const Json& a : doc["accounts"])
            if (a.is_object()) most = std::max(most, pals_of(a));
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 1; i <= most; ++i) out.emplace_back(pal_id(i), pal_name(i));
    return out;
}

// The counterpart of agent_arrived: each friend with a logged-in circuit here is told that the
// resident is offline. The friendships themselves stay as they are.
void people_agent_left(SimTurn& turn) {
    const std::string me = turn.agent.agent_id;
    for (const auto& f : friends_of(me)) {
        asio::ip::udp::endpoint ep;
        if (SimAgent* a = turn.find_agent(f, &ep))
            turn.send_to(*a, ep, "OfflineNotification", Json{{"AgentBlock", one({{"AgentID", me}})}}, true);
    }
}

// The spans point at the tables above rather than copying them, so those must be objects that last
// as long as the program.
GridPart people_part() { return {kUdp, {}, kControls, {}}; }

}  // namespace zoph::grid
