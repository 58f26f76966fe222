// The map part of the test grid: teleports (to a place, home, to a landmark, by a lure, and
// cancelling), the world map's region blocks and items, landmark assets, and the web services
// of the map (region lookups and tiles). A teleport inside the region answers TeleportStart and
// TeleportLocal over UDP, as real simulators do; one to another region answers TeleportStart and
// TeleportProgress, then TeleportFinish through the event queue (the template keeps it off UDP);
// an empty square answers TeleportFailed without its AlertInfo. The control line "stall-teleport"
// makes the next teleport to another region stop after TeleportProgress, the region falling
// silent as a simulator that dies mid-teleport does (until "silent off"); "teleport-late" sends a
// teleport's start and progress again, as a region that gets to a held request late;
// "stall-arrival" finishes the next one while its destination keeps silent for 25 s;
// "stall-arrival twice" finishes it again 3 s later, to a region that is down.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <functional>
#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>

#include "caps_service.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "parts/fields.hpp"
#include "parts/map_world.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Teleport flags as the simulator reports them.
constexpr std::uint32_t kViaLure = 4, kViaLandmark = 8 | 2, kViaLocation = 16, kViaHome = 32 | 2;

std::mutex regions_mutex;
std::vector<GridRegion>& regions() {
    static std::vector<GridRegion> all;
    return all;
}

// Landmark assets the grid holds (the inventory's landmark items point at them).
struct LandmarkAsset {
    const char* asset_id;
    const char* text;
};
constexpr LandmarkAsset kLandmarks[] = {
    {"1a4d0000-0000-4000-8000-000000000001",
     "Landmark version 2\nregion_id 8a8b8c8d-0000-4000-8000-000000000002\nlocal_pos 100 120 30\n"
     "region_handle 1100611139659776000\n"},
    {"1a4d0000-0000-4000-8000-000000000002", "Landmark version 1\r\n  position 256128 256064 25\r\n"},
};

// Where a teleport lands.
struct Place {
    GridRegion region;
    std::array<double, 3> at{128, 128, 25};
};

struct MapPartState {
    std::map<std::string, Place> lures;  // lure id -> where the offerer stood
};

std::string region_id_of(const GridRegion& r);

// The regions known to a turn: the registered ones, or the turn's own region alone.
std::vector<GridRegion> known_regions(SimTurn& turn) {
    auto all = grid_regions();
    if (all.empty()) all.push_back(GridRegion{turn.region_name(), turn.region_grid().first, turn.region_grid().second, nullptr, nullptr});
    return all;
}

std::optional<GridRegion> own_region(SimTurn& turn) {
    for (const GridRegion& r : known_regions(turn))
        if (r.name == turn.region_name()) return r;
    return std::nullopt;
}

std::optional<GridRegion> region_at(SimTurn& turn, std::uint64_t gx, std::uint64_t gy) {
    for (const GridRegion& r : known_regions(turn))
        if (r.grid_x == gx && r.grid_y == gy) return r;
    return std::nullopt;
}

std::uint64_t handle_of(std::uint64_t gx, std::uint64_t gy) { return gx << 40 | gy << 8; }

Json one(Json instance) { return Json::array({std::move(instance)}); }

Json binary_of(std::uint64_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return Json::binary(std::move(out));
}

std::string random_hex_name() {
    static std::mt19937 rng(7);
    std::string out;
    for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[rng() % 16];
    return out;
}

std::array<double, 3> vector_field(const Json* inst, const char* field) {
    std::array<double, 3> out{0, 0, 0};
    if (!inst || !inst->contains(field) || !(*inst)[field].is_array()) return out;
    for (std::size_t i = 0; i < 3 && i < (*inst)[field].size(); ++i)
        if ((*inst)[field][i].is_number()) out[i] = (*inst)[field][i].get<double>();
    return out;
}

std::atomic<bool> stall_next_teleport{false};
// "stall-arrival": the next teleport to another region is finished by the region left, while the
// destination keeps silent for this long, as a simulator that dies as the agent arrives does.
// With "twice", the destination's event queue finishes it again this much later, to a region
// that is down.
std::atomic<int> stall_next_arrivals{0};
constexpr auto kStalledArrival = std::chrono::seconds(25);
constexpr auto kSecondFinishAfter = std::chrono::seconds(3);

// A region that is down, on the square east of the second region: its simulator's port takes
// datagrams and answers none, its capability service takes connections and answers nothing.
struct DownRegion {
    boost::asio::ip::udp::socket sim{zoph::runtime(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
    boost::asio::ip::tcp::acceptor caps{zoph::runtime(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::uint64_t grid_x = 1002, grid_y = 1000;
    std::string seed_url() const { return "http://127.0.0.1:" + std::to_string(caps.local_endpoint().port()) + "/cap/seed"; }
};
const DownRegion& down_region() {
    static const DownRegion* down = new DownRegion();  // lives to the end, as a region would
    return *down;
}

void teleport_started(SimTurn& turn, std::uint32_t flags) {
    turn.reply("TeleportStart", Json{{"Info", one({{"TeleportFlags", flags}})}}, true);
}

void teleport_failed(SimTurn& turn, const std::string& reason) {
    turn.reply("TeleportFailed",
               Json{{"Info", one({{"AgentID", turn.agent.agent_id}, {"Reason", nul_terminated_base64(reason)}})},
                    {"AlertInfo", Json::array()}},
               true);
}

// TeleportFinish as the event queue carries it: the destination's simulator, square and seed.
Json teleport_finish_body(const std::string& agent_id, std::uint16_t sim_port, std::uint64_t gx, std::uint64_t gy,
                          const std::string& seed, std::uint32_t flags) {
    return Json{{"Info", Json::array({{{"AgentID", agent_id},
                                       {"LocationID", 4},
                                       {"SimIP", binary_of(0x7F000001u, 4)},
                                       {"SimPort", sim_port},
                                       {"RegionHandle", binary_of(handle_of(gx, gy), 8)},
                                       {"SeedCapability", seed},
                                       {"SimAccess", 13},
                                       {"TeleportFlags", binary_of(flags, 4)}}})}};
}

// Runs `then` as a runtime task once the agent's circuit in `region` has no unacknowledged
// message left, looking every 10 ms, at most `tries` times.
struct AckWait : std::enable_shared_from_this<AckWait> {
    AckWait(GridRegion r, std::string id, int tries, std::function<void()> f)
        : region(std::move(r)), agent_id(std::move(id)), left(tries), then(std::move(f)) {}
    void look() {
        bool owed = false;
        region.sim->with_agent(agent_id, [&](SimTurn& t) { owed = !t.agent.unacked.empty(); });
        if (!owed || left-- <= 0) {
            then();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(10));
        timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->look(); });
    }
    GridRegion region;
    std::string agent_id;
    int left;
    std::function<void()> then;
    boost::asio::steady_timer timer{zoph::runtime()};
};

void finish_when_acknowledged(const GridRegion& region, const std::string& agent_id, int tries, std::function<void()> then) {
    auto wait = std::make_shared<AckWait>(region, agent_id, tries, std::move(then));
    boost::asio::post(zoph::runtime(), [wait] { wait->look(); });
}

// Carries the agent to a place: TeleportLocal inside the region; otherwise the other region
// expects it at the place and this region's event queue tells the client where to go.
void teleport_to(SimTurn& turn, const Place& place, std::uint32_t flags) {
    SimAgent& agent = turn.agent;
    teleport_started(turn, flags);
    if (place.region.name == turn.region_name()) {
        agent.position = place.at;
        turn.reply("TeleportLocal",
                   Json{{"Info", one({{"AgentID", agent.agent_id}, {"LocationID", 2},
                                      {"Position", Json::array({place.at[0], place.at[1], place.at[2]})},
                                      {"LookAt", Json::array({0.0, 1.0, 0.0})}, {"TeleportFlags", flags}})}},
                   true);
        return;
    }
    turn.reply("TeleportProgress",
               Json{{"AgentData", one({{"AgentID", agent.agent_id}})},
                    {"Info", one({{"TeleportFlags", flags}, {"Message", nul_terminated_base64("sending_dest")}})}},
               true);
    auto here = own_region(turn);
    if (!here || !here->caps || !here->sim || !place.region.sim || !place.region.caps) {
        teleport_failed(turn, "The destination region is not answering.");
        return;
    }
    if (stall_next_teleport.exchange(false)) {
        // Silenced once this turn is over: the start and the progress have gone out already.
        boost::asio::post(zoph::runtime(), [sim = here->sim] { sim->set_silent(true); });
        return;
    }
    const GridRegion from = *here, to = place.region;
    const std::string agent_id = agent.agent_id, session_id = agent.session_id;
    const auto at = place.at;
    // As a real region does, the finish comes once the client has the start and the progress:
    // when this circuit owes nothing more, or after at most 2 s. It goes to the event queue of
    // the agent that asked, never to whichever client polls first.
    const int stalled_finishes = stall_next_arrivals.exchange(0);
    finish_when_acknowledged(from, agent_id, 200, [from, to, agent_id, session_id, at, flags, stalled_finishes] {
        to.sim->set_agent_position(agent_id, at[0], at[1], at[2]);
        if (stalled_finishes > 0) {
            to.sim->set_silent(true);
            auto timer = std::make_shared<boost::asio::steady_timer>(zoph::runtime(), kStalledArrival);
            timer->async_wait([timer, sim = to.sim](const boost::system::error_code&) { sim->set_silent(false); });
        }
        from.caps->push_event_for(session_id, "TeleportFinish",
                                  teleport_finish_body(agent_id, to.sim->port(), to.grid_x, to.grid_y,
                                                       to.caps->seed_url_for(agent_id), flags));
        // The agent has left this region.
        from.sim->with_agent(agent_id, [](SimTurn& t) { t.agent.logged_out = true; });
        if (stalled_finishes < 2) return;
        // The destination, silent to the agent's circuit, hands the teleport on through its event
        // queue (the one the client polls once it has entered the destination).
        const DownRegion& down = down_region();
        auto timer = std::make_shared<boost::asio::steady_timer>(zoph::runtime(), kSecondFinishAfter);
        timer->async_wait([timer, to, agent_id, session_id, flags, &down](const boost::system::error_code&) {
            to.caps->push_event_for(session_id, "TeleportFinish",
                                    teleport_finish_body(agent_id, down.sim.local_endpoint().port(), down.grid_x,
                                                         down.grid_y, down.seed_url(), flags));
        });
    });
}

Place home_place(SimTurn& turn) {
    auto all = known_regions(turn);
    return Place{all.front(), {128, 128, 25}};
}

std::optional<Place> landmark_place(SimTurn& turn, const std::string& asset_id) {
    for (const LandmarkAsset& lm : kLandmarks) {
        if (asset_id != lm.asset_id) continue;
        std::istringstream in(lm.text);
        std::string word, version, key;
        in >> word >> word >> version;
        if (version == "2") {
            std::string region_id;
            double x = 0, y = 0, z = 0;
            in >> key >> region_id >> key >> x >> y >> z;
            for (const GridRegion& r : known_regions(turn))
                if (region_id_of(r) == region_id) return Place{r, {x, y, z}};
            return std::nullopt;
        }
        double gx = 0, gy = 0, gz = 0;
        in >> key >> gx >> gy >> gz;
        auto r = region_at(turn, static_cast<std::uint64_t>(gx / 256), static_cast<std::uint64_t>(gy / 256));
        if (!r) return std::nullopt;
        return Place{*r, {std::fmod(gx, 256.0), std::fmod(gy, 256.0), gz}};
    }
    return std::nullopt;
}

void teleport_location_request(SimTurn& turn, const Json& msg) {
    const Json* info = first_instance(msg, "Info");
    const std::uint64_t handle = std::strtoull(text_field(info, "RegionHandle").c_str(), nullptr, 10);
    auto region = region_at(turn, handle >> 40, (handle & 0xFFFFFFFFu) >> 8);
    if (!region) {
        teleport_started(turn, kViaLocation);
        teleport_failed(turn, "No region found at that location.");
        return;
    }
    teleport_to(turn, Place{*region, vector_field(info, "Position")}, kViaLocation);
}

void teleport_landmark_request(SimTurn& turn, const Json& msg) {
    const std::string landmark = text_field(first_instance(msg, "Info"), "LandmarkID");
    if (landmark.empty() || landmark == kNil) {
        teleport_to(turn, home_place(turn), kViaHome);
        return;
    }
    auto place = landmark_place(turn, landmark);
    if (!place) {
        teleport_started(turn, kViaLandmark);
        teleport_failed(turn, "Could not find that landmark's destination.");
        return;
    }
    teleport_to(turn, *place, kViaLandmark);
}

void teleport_lure_request(SimTurn& turn, const Json& msg) {
    const std::string lure = text_field(first_instance(msg, "Info"), "LureID");
    auto& lures = turn.part_state<MapPartState>().lures;
    auto it = lures.find(lure);
    if (it == lures.end()) {
        teleport_started(turn, kViaLure);
        teleport_failed(turn, "This teleport offer has expired.");
        return;
    }
    const Place place = it->second;
    lures.erase(it);
    teleport_to(turn, place, kViaLure);
}

// An instant message of a lure offer (dialog 22): the lure id is the message id.
Json lure_offer(const std::string& from_id, const std::string& from_name, const std::string& to_id,
                const std::string& lure_id, const std::string& text) {
    return Json{{"AgentData", one({{"AgentID", from_id}, {"SessionID", kNil}})},
                {"MessageBlock", one({{"FromGroup", false}, {"ToAgentID", to_id}, {"ParentEstateID", 0}, {"RegionID", kNil},
                                      {"Position", Json::array({0.0, 0.0, 0.0})}, {"Offline", 0}, {"Dialog", 22},
                                      {"ID", lure_id}, {"Timestamp", 0}, {"FromAgentName", nul_terminated_base64(from_name)},
                                      {"Message", nul_terminated_base64(text)}, {"BinaryBucket", nul_terminated_base64("")}})}};
}

std::string new_lure_id() {
    static std::mt19937_64 rng(11);
    char text[37];
    const std::uint64_t a = rng(), b = rng();
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xFFFF, static_cast<unsigned>(a) & 0xFFF, static_cast<unsigned>(b >> 48) & 0xFFF,
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

// A resident offers a teleport to where they stand: each target in this region gets the offer.
void start_lure(SimTurn& turn, const Json& msg) {
    const Json* info = first_instance(msg, "Info");
    const std::string text = variable_field(info, "Message");
    auto here = own_region(turn);
    if (!here || turn.agent.agent_id.empty()) return;
    const auto& targets = msg["blocks"].contains("TargetData") ? msg["blocks"]["TargetData"] : Json::array();
    for (const Json& target : targets) {
        const std::string to = text_field(&target, "TargetID");
        asio::ip::udp::endpoint where;
        SimAgent* other = turn.find_agent(to, &where);
        if (!other) continue;
        const std::string lure = new_lure_id();
        turn.part_state<MapPartState>().lures[lure] = Place{*here, turn.agent.position};
        turn.send_to(*other, where, "ImprovedInstantMessage",
                     lure_offer(turn.agent.agent_id, turn.name_of(turn.agent.agent_id), to, lure, text), true);
    }
}

void teleport_cancel(SimTurn&, const Json&) {
    // Teleports here complete at once: there is nothing left to cancel.
}

// ---- the world map ----

Json block_row(const GridRegion& r, std::int64_t agents) {
    return Json{{"X", r.grid_x},   {"Y", r.grid_y},        {"Name", nul_terminated_base64(r.name)},
                {"Access", 13},    {"RegionFlags", 0},      {"WaterHeight", 20},
                {"Agents", agents}, {"MapImageID", kNil}};
}

std::int64_t resident_count(const GridRegion& r) {
    return r.sim ? static_cast<std::int64_t>(r.sim->residents().size()) : 0;
}

Json map_agent_data(const SimAgent& agent) {
    return one({{"AgentID", agent.agent_id}, {"Flags", 0}});
}

// Both answers run as runtime tasks: counting another region's residents takes its lock.
void map_block_request(SimTurn& turn, const Json& msg) {
    const Json* area = first_instance(msg, "PositionData");
    const std::uint64_t min_x = number_field(area, "MinX"), max_x = number_field(area, "MaxX"),
                        min_y = number_field(area, "MinY"), max_y = number_field(area, "MaxY");
    auto here = own_region(turn);
    const std::string agent_id = turn.agent.agent_id;
    const Json agent_data = map_agent_data(turn.agent);
    boost::asio::post(zoph::runtime(), [regions = known_regions(turn), here, agent_id, agent_data, min_x, max_x, min_y, max_y] {
        Json rows = Json::array();
        for (const GridRegion& r : regions)
            if (r.grid_x >= min_x && r.grid_x <= max_x && r.grid_y >= min_y && r.grid_y <= max_y)
                rows.push_back(block_row(r, resident_count(r)));
        if (here && here->sim)
            here->sim->with_agent(agent_id, [&](SimTurn& t) { t.reply("MapBlockReply", Json{{"AgentData", agent_data}, {"Data", rows}}, false); });
    });
}

void map_name_request(SimTurn& turn, const Json& msg) {
    const std::string name = variable_field(first_instance(msg, "NameData"), "Name");
    const std::string wanted = ascii_lower(name);
    auto here = own_region(turn);
    const std::string agent_id = turn.agent.agent_id;
    const Json agent_data = map_agent_data(turn.agent);
    boost::asio::post(zoph::runtime(), [regions = known_regions(turn), here, agent_id, agent_data, name, wanted] {
        Json rows = Json::array();
        for (const GridRegion& r : regions)
            if (!wanted.empty() && ascii_lower(r.name).starts_with(wanted)) rows.push_back(block_row(r, resident_count(r)));
        // Real simulators end a name search with a row at 0,0 that repeats the name, access 255.
        rows.push_back(Json{{"X", 0}, {"Y", 0}, {"Name", nul_terminated_base64(name)}, {"Access", 255}, {"RegionFlags", 0},
                            {"WaterHeight", 0}, {"Agents", 0}, {"MapImageID", kNil}});
        if (here && here->sim)
            here->sim->with_agent(agent_id, [&](SimTurn& t) { t.reply("MapBlockReply", Json{{"AgentData", agent_data}, {"Data", rows}}, false); });
    });
}

Json item_row(std::uint64_t gx, std::uint64_t gy, double x, double y, const std::string& id, std::int64_t extra,
              std::int64_t extra2, const std::string& name) {
    return Json{{"X", gx * 256 + static_cast<std::uint64_t>(x)},
                {"Y", gy * 256 + static_cast<std::uint64_t>(y)},
                {"ID", id},
                {"Extra", extra},
                {"Extra2", extra2},
                {"Name", nul_terminated_base64(name)}};
}

void map_item_request(SimTurn& turn, const Json& msg) {
    const Json* request = first_instance(msg, "RequestData");
    const std::uint64_t type = number_field(request, "ItemType");
    const std::uint64_t handle = std::strtoull(text_field(request, "RegionHandle").c_str(), nullptr, 10);
    auto here = own_region(turn);
    const std::string agent_id = turn.agent.agent_id;
    const Json agent_data = map_agent_data(turn.agent);
    boost::asio::post(zoph::runtime(), [regions = known_regions(turn), here, agent_id, agent_data, type, handle] {
        Json rows = Json::array();
        for (const GridRegion& r : regions) {
            if (handle != 0 && handle_of(r.grid_x, r.grid_y) != handle) continue;
            if (type == 6 && r.sim) {
                // Every other resident of the region, named by a random text as real simulators do.
                for (const auto& [id, p] : r.sim->residents())
                    if (id != agent_id) rows.push_back(item_row(r.grid_x, r.grid_y, p[0], p[1], kNil, 1, 0, random_hex_name()));
            } else if (type == 1) {
                // The login region's telehub; the other regions have infohubs.
                const bool infohub = r.name != regions.front().name;
                rows.push_back(item_row(r.grid_x, r.grid_y, 128, 128, kNil, 0, infohub ? 1 : 0, infohub ? "Infohub" : "Telehub"));
            } else if (type == 7 && r.name != regions.front().name) {
                rows.push_back(item_row(r.grid_x, r.grid_y, 64, 192, "5a1e0000-0000-4000-8000-000000000001", 1024, 500, "Meadow lot"));
            }
        }
        if (here && here->sim)
            here->sim->with_agent(agent_id, [&](SimTurn& t) {
                t.reply("MapItemReply", Json{{"AgentData", agent_data}, {"RequestData", one({{"ItemType", type}})}, {"Data", rows}}, true);
            });
    });
}

// ---- landmark assets (ViewerAsset) ----

std::string query_value(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::istringstream in(target.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&'))
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    return {};
}

std::string viewer_asset(CapsService&, const CapRequest& request) {
    const std::string id = ascii_lower(query_value(request.target, "landmark_id"));
    for (const LandmarkAsset& lm : kLandmarks)
        if (id == lm.asset_id) {
            const std::string body = lm.text;
            return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.ll.landmark\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// "lure AGENT-ID [FROM-ID]": a lure offer to the agent, from the other resident (a resident of the
// grid's accounts when none is named) standing at the middle of this region.
bool lure_control(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, to, from;
    in >> word >> to >> from;
    if (to.empty()) return false;
    if (from.empty()) from = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
    GridRegion here{sim.options().region_name, sim.options().grid_x, sim.options().grid_y, &sim, nullptr};
    for (const GridRegion& r : grid_regions())
        if (r.sim == &sim) here = r;
    return sim.with_agent(to, [&](SimTurn& turn) {
        const std::string lure = new_lure_id();
        turn.part_state<MapPartState>().lures[lure] = Place{here, {128, 128, 25}};
        turn.reply("ImprovedInstantMessage", lure_offer(from, turn.name_of(from), to, lure, "Join me here"), true);
    });
}

constexpr UdpEntry kUdp[] = {
    {"TeleportLocationRequest", teleport_location_request},
    {"TeleportLandmarkRequest", teleport_landmark_request},
    {"TeleportLureRequest", teleport_lure_request},
    {"TeleportCancel", teleport_cancel},
    {"StartLure", start_lure},
    {"MapBlockRequest", map_block_request},
    {"MapNameRequest", map_name_request},
    {"MapItemRequest", map_item_request},
};
bool stall_teleport_control(Simulator&, const std::string& line) {
    if (line != "stall-teleport") return false;
    stall_next_teleport = true;
    return true;
}

// "teleport-late [AGENT]": the start and progress of a teleport come again, as from a region that
// gets to a held request late; nothing follows them.
bool teleport_late_control(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, agent;
    in >> word >> agent;
    return sim.with_agent(agent, [](SimTurn& turn) {
        teleport_started(turn, kViaLocation);
        turn.reply("TeleportProgress",
                   Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                        {"Info", one({{"TeleportFlags", kViaLocation}, {"Message", nul_terminated_base64("sending_dest")}})}},
                   true);
    });
}

bool stall_arrival_control(Simulator&, const std::string& line) {
    if (line != "stall-arrival" && line != "stall-arrival twice") return false;
    if (line.ends_with("twice")) down_region();  // the down region is there before its name is sent
    stall_next_arrivals = line.ends_with("twice") ? 2 : 1;
    return true;
}

constexpr SimControl kSimControls[] = {
    {"lure", lure_control, "lure AGENT [FROM]               a teleport offer to the middle of this region"},
    {"stall-teleport", stall_teleport_control,
     "stall-teleport                  the next teleport to another region stops after its progress message\n"
     "                                and the region falls silent (silent off brings it back)"},
    {"teleport-late", teleport_late_control,
     "teleport-late [AGENT]           a teleport's start and progress come again, late, and nothing after"},
    {"stall-arrival", stall_arrival_control,
     "stall-arrival [twice]           the next teleport to another region finishes while its destination\n"
     "                                keeps silent for 25 s; twice: the destination finishes it again 3 s\n"
     "                                later, to a region that is down"},
};

std::string region_id_of(const GridRegion& r) { return r.sim ? r.sim->options().region_id : std::string(); }

}  // namespace

void walk_over_border(SimTurn& turn) {
    SimAgent& agent = turn.agent;
    if (agent.logged_out || agent.agent_id.empty()) return;
    const auto p = agent.position;
    const int dx = p[0] >= 255.9 ? 1 : p[0] <= 0.0 ? -1 : 0;
    const int dy = p[1] >= 255.9 ? 1 : p[1] <= 0.0 ? -1 : 0;
    if (dx == 0 && dy == 0) return;
    auto here = own_region(turn);
    if (!here || !here->sim || !here->caps) return;
    if ((dx < 0 && here->grid_x == 0) || (dy < 0 && here->grid_y == 0)) return;
    auto to = region_at(turn, here->grid_x + dx, here->grid_y + dy);
    if (!to || !to->sim || !to->caps) return;
    // Across the border, a step inside the other region, at the same height.
    const std::array<double, 3> at{dx > 0 ? 0.5 : dx < 0 ? 255.5 : p[0], dy > 0 ? 0.5 : dy < 0 ? 255.5 : p[1], p[2]};
    agent.logged_out = true;  // this region is done with the agent
    boost::asio::post(zoph::runtime(), [from = *here, dest = *to, agent_id = agent.agent_id, session_id = agent.session_id, at, dx, dy] {
        dest.sim->set_agent_position(agent_id, at[0], at[1], at[2]);
        from.caps->push_event_for(
            session_id, "CrossedRegion",
            Json{{"AgentData", one({{"AgentID", agent_id}, {"SessionID", session_id}})},
                 {"RegionData", one({{"SimIP", binary_of(0x7F000001u, 4)},
                                     {"SimPort", dest.sim->port()},
                                     {"RegionHandle", binary_of(handle_of(dest.grid_x, dest.grid_y), 8)},
                                     {"SeedCapability", dest.caps->seed_url_for(agent_id)}})},
                 {"Info", one({{"Position", Json::array({at[0], at[1], at[2]})},
                               {"LookAt", Json::array({static_cast<double>(dx), static_cast<double>(dy), 0.0})}})}});
    });
}

std::string grid_region_name(std::uint32_t grid_x, std::uint32_t grid_y, const std::string& fallback) {
    for (const GridRegion& r : grid_regions())
        if (r.grid_x == grid_x && r.grid_y == grid_y) return r.name;
    return fallback;
}

void add_grid_region(const GridRegion& region) {
    std::lock_guard lock(regions_mutex);
    regions().push_back(region);
}

void clear_grid_regions() {
    std::lock_guard lock(regions_mutex);
    regions().clear();
}

std::vector<GridRegion> grid_regions() {
    std::lock_guard lock(regions_mutex);
    return regions();
}

namespace {

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::optional<std::int64_t> integer_text(const std::string& text) {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoll(text);
    } catch (...) {
        return std::nullopt;
    }
}

const std::string& tile_jpeg() {
    static const std::string bytes = [] {
        std::ifstream in(ZOPH_SOURCE_ROOT "/native/tests/fixtures/map/tile-1000-1000.jpg", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

std::string raw_response(int status, const std::string& type, const std::string& body, const std::string& location = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + (location.empty() ? "" : "\r\nLocation: " + location) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string script(const std::string& text) { return raw_response(200, "text/javascript", text); }

// The lookup services answer short scripts: the map API gives a region's corner in metres, the
// older SLURL service its square.
std::string region_lookup(const std::string& target, bool map_api) {
    const std::string var = query_value(target, "var");
    const auto all = grid_regions();
    if (var == "coords") {
        const std::string name = ascii_lower(percent_decode(query_value(target, "sim_name")));
        for (const GridRegion& r : all)
            if (ascii_lower(r.name) == name) {
                const std::uint64_t scale = map_api ? 256 : 1;
                return script("var coords = {'x' : " + std::to_string(r.grid_x * scale) + ", 'y' : " +
                              std::to_string(r.grid_y * scale) + " };");
            }
        return script("var coords = {'error' : true };");
    }
    const auto gx = integer_text(query_value(target, "grid_x")), gy = integer_text(query_value(target, "grid_y"));
    for (const GridRegion& r : all)
        if (gx && gy && *gx == r.grid_x && *gy == r.grid_y) return script("var region = '" + r.name + "';");
    return script("var region = {'error' : true };");
}

std::string map_api_lookup(CapsService&, const CapRequest& request) { return region_lookup(request.target, true); }
std::string legacy_lookup(CapsService&, const CapRequest& request) { return region_lookup(request.target, false); }

// "/map-LEVEL-X-Y-objects.jpg": a tile of level L covers 2^(L-1) squares on each side.
std::string tile(CapsService&, const CapRequest& request) {
    unsigned level = 0, x = 0, y = 0;
    std::sscanf(request.target.c_str(), "/map-%u-%u-%u-", &level, &x, &y);
    const std::uint32_t span = 1u << (std::clamp(level, 1u, 8u) - 1);
    for (const GridRegion& r : grid_regions())
        if (r.grid_x >= x && r.grid_x < x + span && r.grid_y >= y && r.grid_y < y + span)
            return raw_response(200, "image/jpeg", tile_jpeg());
    return raw_response(404, "text/plain", "no such tile");
}

// "/redirect/N/rest" answers N redirects before "/rest"; "/redirect-bare/..." one without a Location.
std::string redirect(CapsService& caps, const CapRequest& request) {
    const std::string& target = request.target;
    const auto slash = target.find('/', 10);
    const auto count = slash == std::string::npos ? std::nullopt : integer_text(target.substr(10, slash - 10));
    if (!count) return raw_response(404, "text/plain", "not found");
    const std::string rest = target.substr(slash);
    if (*count > 0) return raw_response(302, "text/plain", "", "/redirect/" + std::to_string(*count - 1) + rest);
    CapRequest next = request;
    next.target = rest;
    return caps.answer_route(next).value_or(raw_response(404, "text/plain", "not found"));
}

std::string bare_redirect(CapsService&, const CapRequest&) { return raw_response(302, "text/plain", ""); }

// The operator's public statistics, a plain-text list of key lines each followed by its value, as
// the real feed is; readable from any page (the client's page reads it itself).
std::string statistics(CapsService&, const CapRequest&) {
    const std::string body =
        "signups_updated_slt\n2026-12-27 03:00:00\nsignups\n71234567\nexchange_rate_updated_slt\n"
        "2026-12-27 03:00:00\ninworld\n48213\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
           "Cache-Control: no-cache\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The tiles of the grid's two squares (1000,1000 and 1001,1000) at every level.
std::span<const CapRoute> map_routes() {
    static const std::vector<std::string> tile_paths = [] {
        std::vector<std::string> out;
        for (unsigned level = 1; level <= 8; ++level) {
            const unsigned span = 1u << (level - 1);
            for (unsigned gx : {1000u, 1001u}) {
                const std::string path = "/map-" + std::to_string(level) + "-" + std::to_string(gx / span * span) + "-" +
                                         std::to_string(1000u / span * span) + "-objects.jpg";
                if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
            }
        }
        return out;
    }();
    static const std::vector<CapRoute> routes = [] {
        std::vector<CapRoute> out{{"ViewerAsset", "/cap/viewer-asset/", viewer_asset},
                                  {"", "/cap/0/", map_api_lookup},
                                  {"", "/get-region-coords-by-name", legacy_lookup},
                                  {"", "/get-region-name-by-coords", legacy_lookup},
                                  {"", "/redirect/", redirect},
                                  {"", "/redirect-bare/", bare_redirect},
                                  {"", "/statistics.txt", statistics}};
        for (const std::string& path : tile_paths) out.push_back({"", path, tile});
        return out;
    }();
    return routes;
}

}  // namespace

GridPart map_part() { return {kUdp, map_routes(), kSimControls, {}}; }

}  // namespace zoph::grid
