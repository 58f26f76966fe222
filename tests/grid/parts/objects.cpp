// The objects part of the test grid: the region's scene, sent as a region sends it once the
// agent's first AgentUpdate shows it is in (full updates, one compressed update, objects announced only by
// id from the region cache, a child whose parent comes only when asked for); properties for
// ObjectSelect and RequestObjectPropertiesFamily; a sign that answers a touch in chat; a tip jar
// with pay prices that thanks its payers; returns and deletes that kill the linkset; the
// InterestList, GetObjectCost and ObjectMedia capabilities. Control lines: `objects N` fills the
// region with N more prims, `busy-properties on|off` lets the first request for each object's
// properties go unanswered, `interest-list refuse|grant` makes InterestList answer 404 or 200.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

constexpr const char* kRegionHandle = "1099511628032000";
constexpr const char* kSecond = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";  // Second Tester owns the scene
constexpr const char* kBulk = "9f304152-6c7d-4e8f-a0b1-2c3d4e5f6071";    // Bulk Tester made it
constexpr const char* kWearer = "0b1ec700-0000-4000-8000-00000000a001";
constexpr std::uint32_t kFlagPhysics = 0x1, kFlagScripted = 0x40, kFlagTouch = 0x80, kFlagMoney = 0x200;
constexpr std::uint8_t kClickPay = 3;

enum class Delivery { Full, Compressed, CachedOnly, OnRequest };

struct Thing {
    std::uint32_t local;
    std::string id;
    std::string name;
    std::string description;
    std::uint32_t parent;
    std::array<double, 3> pos;  // region position of a root, offset from the parent otherwise
    std::uint8_t pcode = 9;
    std::uint32_t flags = 0;
    std::uint8_t click = 0;
    std::uint8_t state = 0;
    std::string owner = kSecond;
    Delivery delivery = Delivery::Full;
    std::string media{};
    double land_impact = 1;
    double physics = 0.1;
};

std::string thing_id(std::uint32_t local) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0b1ec700-0000-4000-8000-%012u", local);
    return buf;
}

// The scene around (128, 128, 25), where residents arrive.
const std::vector<Thing>& scene() {
    static const std::vector<Thing> things = [] {
        std::vector<Thing> t = {
            {5001, "", "Garden Arch", "An arch of roses", 0, {178, 128, 25}},
            {5002, "", "Arch Step", "", 5001, {-30, 0, 0}},
            {5003, "", "Arch Keystone", "", 5001, {0, 0, 3}},
            {5010, "", "Bouncing Ball", "Physical fun", 0, {124, 132, 25}, 9, kFlagPhysics | kFlagScripted},
            {5011, "", "Ball Core", "", 5010, {0, 0, 0.2}, 9, kFlagPhysics},
            {5020, "", "Welcome Sign", "Touch me", 0, {126, 126, 25}, 9, kFlagTouch | kFlagScripted},
            {5030, "", "Tip Jar", "Tips welcome", 0, {130, 125, 25}, 9, kFlagMoney | kFlagScripted, kClickPay},
            {5040, kWearer, "", "", 0, {140, 140, 25}, 47, 0, 0, 0, kWearer},
            {5041, "", "Shoulder Parrot", "", 5040, {0, 0.2, 0.6}, 9, 0, 0, 5, kWearer},
            {5050, "", "Cached Lantern", "", 0, {120, 120, 25}, 9, 0, 0, 0, kSecond, Delivery::CachedOnly},
            {5060, "", "Old Oak", "", 0, {135, 120, 25}, 9, 0, 0, 0, kSecond, Delivery::OnRequest},
            {5061, "", "Oak Leaf", "", 5060, {0, 0, 4}},
            {5070, "", "Compressed Crate", "", 0, {122, 134, 25}, 9, 0, 0, 0, kSecond, Delivery::Compressed},
        };
        for (Thing& x : t)
            if (x.id.empty()) x.id = thing_id(x.local);
        t[5].media = "https://example.org/welcome";
        t[0].land_impact = 3;
        return t;
    }();
    return things;
}

// Props the avatar part puts in the region (it sends their updates; their properties come from here).
struct Prop {
    std::uint32_t local;
    const char* id;
    const char* name;
};
constexpr Prop kProps[] = {
    {6001, "c4a10000-0000-4000-8000-000000000001", "Test Chair"},
    {6002, "c4a10000-0000-4000-8000-000000000002", "Crowded Bench"},
    {6003, "c4a10000-0000-4000-8000-000000000003", "Quiet Stone"},
};

// What the simulator keeps: objects removed by returns and deletes, extra prims of `objects N`.
struct World {
    std::set<std::uint32_t> gone;
    std::vector<Thing> extra;
    // "agent id/local id" of the objects whose properties a busy region let go unanswered once.
    std::set<std::string> passed_over;
    std::set<std::string> scene_sent;  // "agent id/circuit code/arrival" of the arrivals that have it
};

// `busy-properties on`: the region answers an object's properties only when asked again.
std::atomic<bool> busy_properties{false};

// What the capability service keeps.
std::atomic<bool> interest_refused{false};

const Thing* find_thing(World* world, std::uint32_t local) {
    if (world && world->gone.count(local)) return nullptr;
    for (const Thing& t : scene())
        if (t.local == local) return &t;
    if (world)
        for (const Thing& t : world->extra)
            if (t.local == local) return &t;
    return nullptr;
}

const Thing* find_thing_by_id(World* world, const std::string& id) {
    for (const Thing& t : scene())
        if (ascii_iequals(t.id, id)) return world && world->gone.count(t.local) ? nullptr : &t;
    if (world)
        for (const Thing& t : world->extra)
            if (ascii_iequals(t.id, id)) return &t;
    return nullptr;
}

void put_f32(std::string& out, double v) {
    const float f = static_cast<float>(v);
    char b[4];
    std::memcpy(b, &f, 4);
    out.append(b, 4);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string b64(const std::string& bytes) {
    return codec_text::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string id_bytes(const std::string& id) {
    std::string out;
    std::string hex;
    for (char c : id)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.resize(16, '\0');
    return out;
}

Json vec(double x, double y, double z) { return Json::array({x, y, z}); }

Json region_data() { return Json::array({{{"RegionHandle", kRegionHandle}, {"TimeDilation", 65535}}}); }

// A full update: the prim form of the motion block (60 bytes) or the avatar form (76).
Json full_instance(const Thing& t) {
    const bool avatar = t.pcode == 47;
    std::string motion;
    if (avatar)
        for (double v : {0.0, 0.0, 1.0, t.pos[2] - 0.9}) put_f32(motion, v);
    for (double v : {t.pos[0], t.pos[1], t.pos[2], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) put_f32(motion, v);
    return Json{{"ID", t.local},
                {"State", t.state},
                {"FullID", t.id},
                {"CRC", 1},
                {"PCode", t.pcode},
                {"Material", avatar ? 4 : 3},
                {"ClickAction", t.click},
                {"Scale", avatar ? vec(0.45, 0.6, 1.9) : vec(0.5, 0.5, 0.5)},
                {"ObjectData", b64(motion)},
                {"ParentID", t.parent},
                {"UpdateFlags", t.flags | 0x10000000},
                {"PathCurve", avatar ? 0 : 16},
                {"ProfileCurve", avatar ? 0 : 1},
                {"PathScaleX", avatar ? 0 : 100},
                {"PathScaleY", avatar ? 0 : 100},
                {"NameValue", variable_text_field(avatar ? "FirstName STRING RW SV Gadget\nLastName STRING RW SV Wearer" : "", 2)},
                {"OwnerID", kNil},
                {"Text", variable_text_field("", 1)}};
}

Json full_update(const std::vector<const Thing*>& things) {
    Json data = Json::array();
    for (const Thing* t : things) data.push_back(full_instance(*t));
    return Json{{"RegionData", region_data()}, {"ObjectData", data}};
}

// The compressed form: fixed part, owner, no angular velocity, the parent when it has one.
Json compressed_update(const Thing& t) {
    std::string b = id_bytes(t.id);
    put_u32(b, t.local);
    b.push_back(static_cast<char>(t.pcode));
    b.push_back(static_cast<char>(t.state));
    put_u32(b, 1);   // CRC
    b.push_back(3);  // material
    b.push_back(static_cast<char>(t.click));
    for (double v : {0.5, 0.5, 0.5, t.pos[0], t.pos[1], t.pos[2], 0.0, 0.0, 0.0}) put_f32(b, v);
    put_u32(b, t.parent ? 0x20 : 0);
    b += id_bytes(t.owner);
    if (t.parent) put_u32(b, t.parent);
    b.append(6, '\0');  // the rest of the record this client does not read
    return Json{{"RegionData", region_data()}, {"ObjectData", Json::array({{{"UpdateFlags", t.flags}, {"Data", b64(b)}}})}};
}

void send_scene(SimTurn& turn) {
    World& world = turn.part_state<World>();
    std::vector<const Thing*> full;
    Json cached = Json::array();
    for (const Thing& t : scene()) {
        if (world.gone.count(t.local)) continue;
        switch (t.delivery) {
            case Delivery::Full: full.push_back(&t); break;
            case Delivery::Compressed: turn.reply("ObjectUpdateCompressed", compressed_update(t), true); break;
            case Delivery::CachedOnly: cached.push_back({{"ID", t.local}, {"CRC", 1}, {"UpdateFlags", t.flags}}); break;
            case Delivery::OnRequest: break;
        }
    }
    for (const Thing& t : world.extra) full.push_back(&t);
    // A region packs several objects in one datagram; a handful keeps every datagram small.
    for (std::size_t at = 0; at < full.size(); at += 4)
        turn.reply("ObjectUpdate", full_update({full.begin() + static_cast<std::ptrdiff_t>(at),
                                                full.begin() + static_cast<std::ptrdiff_t>(std::min(full.size(), at + 4))}),
                   true);
    if (!cached.empty()) turn.reply("ObjectUpdateCached", Json{{"RegionData", region_data()}, {"ObjectData", cached}}, true);
}

// Hands a message this part looked at on to the next part that handles it.
void pass_on(SimTurn& turn, const Json& msg, UdpHandler self) {
    const std::string name = msg.value("name", "");
    bool past_me = false;
    for (const GridPart& part : grid_parts())
        for (const UdpEntry& row : part.udp) {
            if (row.name != name) continue;
            if (row.handler == self) {
                past_me = true;
            } else if (past_me) {
                row.handler(turn, msg);
                return;
            }
        }
}

// The first AgentUpdate after each arrival brings the scene, as a region sends its objects to every
// agent that arrives (a resident who teleports away and back gets them again); the avatar part
// moves the agent.
void on_agent_update(SimTurn& turn, const Json& msg) {
    World& world = turn.part_state<World>();
    const std::string arrival = turn.agent.agent_id + "/" + std::to_string(turn.agent.circuit_code) + "/" +
                                std::to_string(turn.agent.arrivals);
    if (!turn.agent.agent_id.empty() && !turn.agent.logged_out && world.scene_sent.insert(arrival).second) send_scene(turn);
    pass_on(turn, msg, on_agent_update);
}

void on_request_multiple_objects(SimTurn& turn, const Json& msg) {
    World& world = turn.part_state<World>();
    std::vector<const Thing*> found;
    for (const Json& inst : msg["blocks"].value("ObjectData", Json::array())) {
        const Thing* t = find_thing(&world, static_cast<std::uint32_t>(number_field(&inst, "ID")));
        if (t && t->delivery != Delivery::Compressed && std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
    }
    for (std::size_t at = 0; at < found.size(); at += 4)
        turn.reply("ObjectUpdate", full_update({found.begin() + static_cast<std::ptrdiff_t>(at),
                                                found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), at + 4))}),
                   true);
}

Json properties_instance(const std::string& id, const std::string& name, const std::string& description, const std::string& owner) {
    return Json{{"ObjectID", id},
                {"CreatorID", kBulk},
                {"OwnerID", owner},
                {"GroupID", kNil},
                {"CreationDate", "1798303331000000"},
                {"BaseMask", 0x7FFFFFFF},
                {"OwnerMask", 0x7FFFFFFF},
                {"GroupMask", 0},
                {"EveryoneMask", 0x8000},
                {"NextOwnerMask", 0x82000},
                {"OwnershipCost", 0},
                {"SaleType", 0},
                {"SalePrice", 10},
                {"Category", 0},
                {"LastOwnerID", owner},
                {"Name", variable_text_field(name, 1)},
                {"Description", variable_text_field(description, 1)},
                {"TouchName", variable_text_field("", 1)},
                {"SitName", variable_text_field("", 1)},
                {"TextureID", variable_text_field("", 1)}};
}

// Properties of one local id, as ObjectProperties gives them; null for an unknown id.
Json properties_of(SimTurn& turn, std::uint32_t local) {
    if (const Thing* t = find_thing(&turn.part_state<World>(), local); t && t->pcode == 9)
        return properties_instance(t->id, t->name, t->description, t->owner);
    for (const Prop& p : kProps)
        if (p.local == local) return properties_instance(p.id, p.name, "", turn.agent.agent_id);
    return Json();
}

// A busy region lets the first request for an object's properties go by without an answer.
bool passed_over(SimTurn& turn, std::uint32_t local) {
    if (!busy_properties.load()) return false;
    return turn.part_state<World>().passed_over.insert(turn.agent.agent_id + "/" + std::to_string(local)).second;
}

void on_object_select(SimTurn& turn, const Json& msg) {
    Json data = Json::array();
    for (const Json& inst : msg["blocks"].value("ObjectData", Json::array())) {
        const auto local = static_cast<std::uint32_t>(number_field(&inst, "ObjectLocalID"));
        Json p = properties_of(turn, local);
        if (!p.is_null() && !passed_over(turn, local)) data.push_back(std::move(p));
    }
    // A region answers a big selection in several messages.
    for (std::size_t at = 0; at < data.size(); at += 8) {
        Json part = Json::array();
        for (std::size_t i = at; i < std::min(data.size(), at + 8); ++i) part.push_back(data[i]);
        turn.reply("ObjectProperties", Json{{"ObjectData", part}}, true);
    }
}

void on_request_family(SimTurn& turn, const Json& msg) {
    const std::string id = text_field(first_instance(msg, "ObjectData"), "ObjectID");
    World& world = turn.part_state<World>();
    Json p;
    if (const Thing* t = find_thing_by_id(&world, id)) {
        if (passed_over(turn, t->local)) return;
        p = properties_instance(t->id, t->name, t->description, t->owner);
    }
    for (const Prop& prop : kProps)
        if (ascii_iequals(prop.id, id)) p = properties_instance(prop.id, prop.name, "", turn.agent.agent_id);
    if (p.is_null()) return;
    Json family{{"RequestFlags", 0}};
    for (const char* key : {"ObjectID", "OwnerID", "GroupID", "BaseMask", "OwnerMask", "GroupMask", "EveryoneMask", "NextOwnerMask",
                            "OwnershipCost", "SaleType", "SalePrice", "Category", "LastOwnerID", "Name", "Description"})
        family[key] = p[key];
    turn.reply("ObjectPropertiesFamily", Json{{"ObjectData", Json::array({family})}}, true);
}

// An object's line in nearby chat, heard by the resident it speaks to.
void object_says(SimTurn& turn, const Thing& t, const std::string& text) {
    turn.reply("ChatFromSimulator",
               Json{{"ChatData", {{{"FromName", variable_text_field(t.name, 1)},
                                   {"SourceID", t.id},
                                   {"OwnerID", t.owner},
                                   {"SourceType", 2},
                                   {"ChatType", 1},
                                   {"Audible", 1},
                                   {"Position", vec(t.pos[0], t.pos[1], t.pos[2])},
                                   {"Message", variable_text_field(text, 2)}}}}},
               true);
}

void on_object_grab(SimTurn& turn, const Json& msg) {
    const Thing* t = find_thing(&turn.part_state<World>(), static_cast<std::uint32_t>(number_field(first_instance(msg, "ObjectData"), "LocalID")));
    if (t && (t->flags & kFlagTouch)) object_says(turn, *t, "Hello, " + turn.name_of(turn.agent.agent_id) + "! Welcome to the test region.");
}

void on_request_pay_price(SimTurn& turn, const Json& msg) {
    const Thing* t = find_thing_by_id(&turn.part_state<World>(), text_field(first_instance(msg, "ObjectData"), "ObjectID"));
    if (!t || !(t->flags & kFlagMoney)) return;  // only an object with a money script answers
    turn.reply("PayPriceReply",
               Json{{"ObjectData", Json::array({{{"ObjectID", t->id}, {"DefaultPayPrice", 10}}})},
                    {"ButtonData", Json::array({{{"PayButton", 10}}, {{"PayButton", 20}}, {{"PayButton", 50}}})}},
               false);
}

// Payments to the scene's objects are recorded here and, as on a real grid, go to the object's
// owner: the part that keeps the residents' balances moves the money with the object's name as
// the item paid. Every other transfer goes on to that part unchanged.
void on_money_transfer(SimTurn& turn, const Json& msg) {
    const Json* money = first_instance(msg, "MoneyData");
    const Thing* t = find_thing_by_id(&turn.part_state<World>(), text_field(money, "DestID"));
    if (!t) {
        pass_on(turn, msg, on_money_transfer);
        return;
    }
    const std::int64_t amount = signed_field(money, "Amount");
    std::printf("objects: %s paid %s L$%lld (type %lld)\n", turn.agent.agent_id.c_str(), t->name.c_str(),
                static_cast<long long>(amount), static_cast<long long>(signed_field(money, "TransactionType")));
    std::fflush(stdout);
    Json to_owner = msg;
    Json& data = to_owner["blocks"]["MoneyData"][0];
    data["DestID"] = t->owner;
    data["Description"] = variable_text_field(t->name, 1);
    pass_on(turn, to_owner, on_money_transfer);
    if (t->flags & kFlagMoney) object_says(turn, *t, "Thank you for the L$" + std::to_string(amount) + "!");
}

// Returns and deletes take the whole linkset out of the region.
void remove_linkset(SimTurn& turn, const Json& msg, const char* what) {
    World& world = turn.part_state<World>();
    Json killed = Json::array();
    for (const Json& inst : msg["blocks"].value("ObjectData", Json::array())) {
        const auto local = static_cast<std::uint32_t>(number_field(&inst, "ObjectLocalID"));
        const Thing* t = find_thing(&world, local);
        if (!t) continue;
        std::printf("objects: %s %s %u\n", turn.agent.agent_id.c_str(), what, local);
        std::fflush(stdout);
        const std::uint32_t root = t->parent && find_thing(&world, t->parent) && find_thing(&world, t->parent)->pcode == 9 ? t->parent : local;
        for (const Thing& x : scene())
            if ((x.local == root || x.parent == root) && !world.gone.count(x.local)) {
                world.gone.insert(x.local);
                killed.push_back({{"ID", x.local}});
            }
    }
    if (killed.empty()) return;
    for (auto& [ep, agent] : turn.agents())
        if (!agent->logged_out && !agent->agent_id.empty()) turn.send_to(*agent, ep, "KillObject", Json{{"ObjectData", killed}}, true);
}

void on_derez(SimTurn& turn, const Json& msg) { remove_linkset(turn, msg, "returned"); }
void on_delete(SimTurn& turn, const Json& msg) { remove_linkset(turn, msg, "deleted"); }

// `objects N`: N more prims in a grid around the arrival point, sent to everyone.
bool fill_region(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    long long n = 0;
    if (!(in >> word >> n) || n < 0 || n > 20000) return false;
    sim.with_agent("", [n](SimTurn& turn) {
        World& world = turn.part_state<World>();
        const std::uint32_t first = 20000 + static_cast<std::uint32_t>(world.extra.size());
        for (long long i = 0; i < n; ++i) {
            const auto local = first + static_cast<std::uint32_t>(i);
            Thing t{local, thing_id(local), "Filler " + std::to_string(local), "", 0,
                    {64 + static_cast<double>(i % 128), 64 + static_cast<double>((i / 128) % 128), 22}};
            world.extra.push_back(t);
        }
        for (auto& [ep, agent] : turn.agents()) {
            if (agent->logged_out || agent->agent_id.empty()) continue;
            for (std::size_t at = world.extra.size() - static_cast<std::size_t>(n); at < world.extra.size(); at += 4) {
                std::vector<const Thing*> batch;
                for (std::size_t i = at; i < std::min(world.extra.size(), at + 4); ++i) batch.push_back(&world.extra[i]);
                turn.send_to(*agent, ep, "ObjectUpdate", full_update(batch), true);
            }
        }
    });
    return true;
}

// ---- capabilities ----

std::string requested_id(const std::string& body) {
    const auto open = body.find("<uuid>"), close = body.find("</uuid>");
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return body.substr(open + 6, close - open - 6);
}

std::string interest_list(CapsService&, const CapRequest& request) {
    if (interest_refused.load()) return http_response(404, "<html><body>Not here: " + std::string(300, 'x') + "</body></html>");
    if (request.body.find("<string>360</string>") == std::string::npos) return http_response(400, "");
    return http_response(200, "<llsd><undef /></llsd>");
}

std::string object_cost(CapsService&, const CapRequest& request) {
    const std::string id = requested_id(request.body);
    const Thing* t = find_thing_by_id(nullptr, id);
    if (!t) return http_response(200, json_to_llsd_xml(Json::object()));
    return http_response(200, json_to_llsd_xml(Json{{id, {{"linked_set_resource_cost", t->land_impact},
                                                          {"resource_cost", 1.0},
                                                          {"physics_cost", t->physics},
                                                          {"linked_set_physics_cost", t->physics * 2}}}}));
}

std::string object_media(CapsService&, const CapRequest& request) {
    const std::string id = requested_id(request.body);
    const Thing* t = find_thing_by_id(nullptr, id);
    if (!t || t->media.empty()) return http_response(200, json_to_llsd_xml(Json{{"object_id", id}}));
    return http_response(200, json_to_llsd_xml(Json{{"object_id", id},
                                                    {"object_media_version", "x-mv:0000000001/" + std::string(kSecond)},
                                                    {"object_media_data", Json::array({Json(), {{"current_url", ""}, {"home_url", t->media}}})}}));
}

bool busy_properties_control(Simulator&, const std::string& line) {
    std::istringstream in(line);
    std::string word, mode;
    if (!(in >> word >> mode) || (mode != "on" && mode != "off")) return false;
    busy_properties.store(mode == "on");
    return true;
}

bool interest_control(CapsService&, const std::string& line) {
    std::istringstream in(line);
    std::string word, mode;
    if (!(in >> word >> mode) || (mode != "refuse" && mode != "grant")) return false;
    interest_refused.store(mode == "refuse");
    return true;
}

constexpr UdpEntry kUdp[] = {
    {"AgentUpdate", on_agent_update},
    {"RequestMultipleObjects", on_request_multiple_objects},
    {"ObjectSelect", on_object_select},
    {"RequestObjectPropertiesFamily", on_request_family},
    {"ObjectGrab", on_object_grab},
    {"RequestPayPrice", on_request_pay_price},
    {"MoneyTransferRequest", on_money_transfer},
    {"DeRezObject", on_derez},
    {"ObjectDelete", on_delete},
};

constexpr CapRoute kCaps[] = {
    {"InterestList", "/cap/interest-list", interest_list},
    {"GetObjectCost", "/cap/object-cost", object_cost},
    {"ObjectMedia", "/cap/object-media", object_media},
};

constexpr SimControl kSimControls[] = {
    {"objects", fill_region, "objects N                       N more prims stand in rows around the region"},
    {"busy-properties", busy_properties_control,
     "busy-properties on|off          the region answers an object's properties only when asked again, as a\n"
     "                                busy region does"},
};

constexpr CapsControl kCapsControls[] = {
    {"interest-list", interest_control, "interest-list refuse|grant      the InterestList capability answers 404, or 200 again"},
};

}  // namespace

GridPart objects_part() { return {kUdp, kCaps, kSimControls, kCapsControls}; }

}  // namespace zoph::grid
