// The avatar part of the test grid: AgentUpdate moves each resident by its held controls along
// its body heading (walking, flying, stopping, standing up, sitting on the ground); everyone's
// coarse location goes out each second (each 250 ms while someone moves) with terse updates of a
// moving avatar; three props answer sit requests: a chair that seats, a prim that refuses with
// the grid's sit-failure alert and one that never answers. Control lines place extra avatars and
// play an animation on a resident. Requests to wear inventory objects are recorded.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "parts/fields.hpp"
#include "parts/map_world.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Speeds are in metres per second; integrate multiplies them by the seconds since the resident's
// last update, so 250 ms of walking covers 0.8 m.
constexpr double kWalkSpeed = 3.2;   // m/s, as a region walks an avatar
constexpr double kFlySpeed = 8.0;
// Caps the time one update can account for: after a minute of silence a walking avatar moves at
// most 4.8 m and a flying one 12 m.
constexpr double kMaxStepS = 1.5;    // an avatar that went quiet does not jump far
// These are minimum gaps, not a timer: the check runs only while an AgentUpdate is handled, so
// nothing goes out when no resident sends one.
constexpr std::uint64_t kCoarseIdleMs = 1000;
constexpr std::uint64_t kCoarseMovingMs = 250;
constexpr std::uint64_t AT_POS = 0x1, AT_NEG = 0x2, LEFT_POS = 0x4, LEFT_NEG = 0x8, FLY = 0x2000, STOP = 0x4000,
                        STAND_UP = 0x10000, SIT_ON_GROUND = 0x20000;
constexpr const char* kRegionHandle = "1099511628032000";
constexpr const char* kSitAnimation = "1a5fe8ac-a804-8a5d-7cbd-56bd83184568";
constexpr const char* kStandAnimation = "2408fe9e-df1d-1d7d-f4ff-1384fa7b350f";

// Movement state kept between updates; the position itself lives in SimAgent. A local_id of 0
// means body_of has not set the body up yet. Seated with parent 0 is sitting on the ground, seated
// with a parent is sitting on a prop.
struct Body {
    std::uint32_t local_id = 0;
    double yaw = 0;
    // Only the four direction bits, as held since the last update; they take effect when the next
    // update is integrated.
    std::uint64_t controls = 0;
    bool flying = false;
    bool seated = false;
    std::uint32_t parent = 0;
    std::uint64_t last_ms = 0;
    // The arrival the scene went to: the circuit's address and its count of arrivals. A region
    // sends its objects to every agent that arrives, each arrival (a teleport back included).
    asio::ip::udp::endpoint scene_from;
    std::uint32_t scene_arrival = 0;
};

// on_agent_request_sit tests for Silent and NoSit and seats on whatever remains, so a further kind
// would act as a chair until it gets a branch there.
enum class PropKind { Chair, NoSit, Silent };
// A sit request is matched by the full id, while a seated avatar's ParentID carries the local id,
// so both must agree with what send_scene announced.
struct Prop {
    PropKind kind;
    std::uint32_t local_id;
    std::string id;
    std::string name;
    std::array<double, 3> pos;
};

// An avatar a control line placed: listed in the coarse locations, never logged in.
struct Extra {
    std::string id;
    std::array<double, 3> pos;
};

// State shared by the message handlers and the control lines, reached through part_state. The
// chair has to stay first in props, because standing up names props[0] as the seat being left.
struct World {
    std::map<std::string, Body> bodies;  // agent id -> body
    // Starts above the props' 6001 to 6003, so an avatar's local id cannot collide with a prop's.
    // Bodies are not erased here, so a returning resident keeps its number.
    std::uint32_t next_local = 7000;
    std::uint64_t last_coarse_ms = 0;
    std::vector<Prop> props = {
        {PropKind::Chair, 6001, "c4a10000-0000-4000-8000-000000000001", "Test Chair", {131.0, 128.0, 25.0}},
        {PropKind::NoSit, 6002, "c4a10000-0000-4000-8000-000000000002", "Crowded Bench", {126.0, 131.0, 25.0}},
        {PropKind::Silent, 6003, "c4a10000-0000-4000-8000-000000000003", "Quiet Stone", {125.0, 125.0, 25.0}},
    };
    std::vector<Extra> extras;
};

Json vec(double x, double y, double z) { return Json::array({x, y, z}); }

// AvatarAnimation as a region sends it: one animation, no trailing PhysicalAvatarEventList.
Json animation(const std::string& agent_id, const std::string& anim) {
    // One counter for all residents, raised on each call, so playing the same animation again
    // still carries a new sequence number. A broadcast builds the message once, so its receivers
    // all get the same number.
    static std::uint32_t sequence = 0;
    return Json{{"Sender", Json::array({{{"ID", agent_id}}})},
                {"AnimationList", Json::array({{{"AnimID", anim}, {"AnimSequenceID", ++sequence}}})},
                {"AnimationSourceList", Json::array()}};
}

// Copies the float's bytes as they lie in memory, which on a little-endian machine is the same
// low-byte-first order terse_update uses for its integers.
void put_f32(std::vector<std::uint8_t>& out, double v) {
    const float f = static_cast<float>(v);
    std::uint8_t b[4];
    std::memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
}

std::string base64_of(const std::vector<std::uint8_t>& bytes) { return codec_text::base64(bytes.data(), bytes.size()); }

// The motion block of an object update: for an avatar a collision plane first, then position,
// velocity, acceleration, rotation (x, y, z) and angular velocity.
std::vector<std::uint8_t> motion(const std::array<double, 3>& p, double yaw, bool avatar) {
    // The length tells the two layouts apart: 15 floats (60 bytes) for a prop, 19 floats (76
    // bytes) for an avatar.
    std::vector<std::uint8_t> out;
    if (avatar) {
        // A level plane: the normal points straight up and the distance puts it 0.9 m below the
        // avatar's position, so z 25 gives 24.1.
        for (double v : {0.0, 0.0, 1.0, p[2] - 0.9}) put_f32(out, v);
    }
    // Only x, y and z of the rotation are sent. The receiver can rebuild w as the non-negative
    // root, which holds because atan2 keeps yaw within plus or minus pi, where cos(yaw / 2) is not
    // negative.
    for (double v : {p[0], p[1], p[2], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, std::sin(yaw / 2), 0.0, 0.0, 0.0}) put_f32(out, v);
    return out;
}

Json object_update(std::uint32_t local_id, const std::string& full_id, std::uint8_t pcode, const std::array<double, 3>& pos,
                   double yaw, std::uint32_t parent, const std::string& name_value, const std::string& owner) {
    // Picks every avatar-or-prop difference below; the props are sent with code 9.
    const bool avatar = pcode == 47;
    return Json{{"RegionData", Json::array({{{"RegionHandle", kRegionHandle}, {"TimeDilation", 65535}}})},
                {"ObjectData", Json::array({{{"ID", local_id},
                                             {"State", 0},
                                             {"FullID", full_id},
                                             {"CRC", 1},
                                             {"PCode", pcode},
                                             {"Material", avatar ? 4 : 3},
                                             {"ClickAction", 0},
                                             {"Scale", avatar ? vec(0.45, 0.6, 1.9) : vec(0.8, 0.8, 1.0)},
                                             {"ObjectData", base64_of(motion(pos, yaw, avatar))},
                                             {"ParentID", parent},
                                             {"UpdateFlags", avatar ? 0 : 268568894},
                                             {"PathCurve", avatar ? 0 : 16},
                                             {"ProfileCurve", avatar ? 0 : 1},
                                             {"PathScaleX", avatar ? 0 : 100},
                                             {"PathScaleY", avatar ? 0 : 100},
                                             {"NameValue", variable_text_field(name_value, 2)},
                                             {"OwnerID", owner},
                                             {"Text", variable_text_field("", 1)}}})}};
}

// Splits at the first space: "Ann Lee" gives Ann and Lee, while "Ann" alone gives the last name
// Resident, the one main.cpp drops when it builds full names.
std::string avatar_name_value(const std::string& full_name) {
    const auto space = full_name.find(' ');
    const std::string first = full_name.substr(0, space);
    const std::string last = space == std::string::npos ? "Resident" : full_name.substr(space + 1);
    return "FirstName STRING RW SV " + first + "\nLastName STRING RW SV " + last + "\nTitle STRING RW SV ";
}

// Reads position, heading and parent as they are now, so callers change these first and send
// afterwards. The body must come from body_of, or it would go out with local id 0.
Json own_avatar_update(SimTurn& turn, const SimAgent& who, const Body& body) {
    return object_update(body.local_id, who.agent_id, 47, who.position, body.yaw, body.parent,
                         avatar_name_value(turn.name_of(who.agent_id)), kNil);
}

// Everyone's coarse location, to every logged-in agent (its own row marked by Index You).
void send_coarse(SimTurn& turn, World& world) {
    // The list is built once and shared by all receivers; only the You index differs between their
    // messages.
    std::vector<std::pair<std::string, std::array<double, 3>>> everyone;
    for (auto& [ep, agent] : turn.agents())
        if (!agent->logged_out && !agent->agent_id.empty()) everyone.emplace_back(agent->agent_id, agent->position);
    for (const Extra& e : world.extras) everyone.emplace_back(e.id, e.pos);
    // Rounds, then limits to what one byte holds: x 255.9 rounds to 256 and goes out as 255.
    // Height is sent in steps of 4 m, so z 25 becomes 6.
    auto clamp8 = [](double v, double hi) { return static_cast<std::uint64_t>(std::clamp(std::round(v), 0.0, hi)); };
    for (auto& [ep, agent] : turn.agents()) {
        if (agent->logged_out || agent->agent_id.empty()) continue;
        Json locations = Json::array(), ids = Json::array();
        // Rows of Location and AgentData match by position, and You is an index into both, so the
        // two arrays must grow together.
        std::int64_t you = -1;
        for (std::size_t i = 0; i < everyone.size(); ++i) {
            const auto& [id, p] = everyone[i];
            if (id == agent->agent_id) you = static_cast<std::int64_t>(i);
            locations.push_back({{"X", clamp8(p[0], 255)}, {"Y", clamp8(p[1], 255)}, {"Z", clamp8(p[2] / 4.0, 254)}});
            ids.push_back({{"AgentID", id}});
        }
        turn.send_to(*agent, ep, "CoarseLocationUpdate",
                     Json{{"Location", locations}, {"Index", Json::array({{{"You", you}, {"Prey", -1}}})}, {"AgentData", ids}}, false);
    }
}

// Includes the resident whose message is being handled, so callers need no separate reply to it.
// Agents without an id or logged out are skipped.
void broadcast(SimTurn& turn, const std::string& name, const Json& blocks, bool reliable) {
    for (auto& [ep, agent] : turn.agents())
        if (!agent->logged_out && !agent->agent_id.empty()) turn.send_to(*agent, ep, name, blocks, reliable);
}

// A packed block of 60 bytes whose order and widths are the format: 4 for the id, 2 flags, 16
// plane, 12 position, 12 velocity and acceleration, 8 rotation, 6 angular velocity.
Json terse_update(const Body& body, const std::array<double, 3>& p) {
    std::vector<std::uint8_t> data;
    const std::uint32_t id = body.local_id;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    data.push_back(0);  // state
    data.push_back(1);  // an avatar
    for (double v : {0.0, 0.0, 1.0, p[2] - 0.9}) put_f32(data, v);
    for (double v : {p[0], p[1], p[2]}) put_f32(data, v);
    // Maps -range..range onto 0..65535, low byte first. Zero falls on 32767.5 and rounds to 32768;
    // a rotation part of 0.7071 with range 1 becomes 55938.
    auto u16 = [&](double v, double range) {
        const double t = std::clamp((v + range) / (2 * range), 0.0, 1.0);
        const auto n = static_cast<std::uint16_t>(std::lround(t * 65535.0));
        data.push_back(static_cast<std::uint8_t>(n & 0xFF));
        data.push_back(static_cast<std::uint8_t>(n >> 8));
    };
    // Velocity goes out as zero even while walking, so a watcher learns of the movement only from
    // the positions.
    for (int i = 0; i < 6; ++i) u16(0, 128);                    // velocity, acceleration
    for (double q : {0.0, 0.0, std::sin(body.yaw / 2), std::cos(body.yaw / 2)}) u16(q, 1);
    for (int i = 0; i < 3; ++i) u16(0, 64);                     // angular velocity
    return Json{{"RegionData", Json::array({{{"RegionHandle", kRegionHandle}, {"TimeDilation", 65535}}})},
                {"ObjectData", Json::array({{{"Data", base64_of(data)}, {"TextureEntry", ""}}})}};
}

// Introduces both sides: the arriving avatar goes to everyone, then the other avatars and the
// props go to the newcomer. The arrival is noted first, so the next AgentUpdate does not send the
// scene again.
void send_scene(SimTurn& turn, World& world, SimAgent& who, Body& body) {
    body.scene_from = turn.from;
    body.scene_arrival = who.arrivals;
    broadcast(turn, "ObjectUpdate", own_avatar_update(turn, who, body), true);
    for (auto& [ep, other] : turn.agents()) {
        if (other == &who || other->logged_out || other->agent_id.empty()) continue;
        auto it = world.bodies.find(other->agent_id);
        // A resident who has no body yet is left out; its own send_scene will broadcast it later.
        if (it != world.bodies.end() && it->second.local_id) turn.reply("ObjectUpdate", own_avatar_update(turn, *other, it->second), true);
    }
    // Each arriving resident is named as the owner of the props it receives.
    for (const Prop& p : world.props)
        turn.reply("ObjectUpdate", object_update(p.local_id, p.id, 9, p.pos, 0, 0, "", who.agent_id), true);
}

// Creates the body on first use, whichever message comes first. Setting last_ms to now makes the
// first step zero long. The reference stays valid when others join, since std::map does not move
// its elements.
Body& body_of(World& world, SimAgent& who, std::uint64_t now) {
    Body& body = world.bodies[who.agent_id];
    if (!body.local_id) {
        body.local_id = world.next_local++;
        body.last_ms = now;
    }
    return body;
}

// Moves the avatar for the time since its last update under the controls it held then.
bool integrate(Body& body, SimAgent& who, std::uint64_t now) {
    // The inner min turns a clock reading older than last_ms into 0 instead of a huge unsigned
    // difference.
    const double dt = std::min(kMaxStepS, static_cast<double>(now - std::min(now, body.last_ms)) / 1000.0);
    // Set before the early returns, so time spent seated or standing still is not added to the
    // next step.
    body.last_ms = now;
    if (body.seated || dt <= 0) return false;
    double fwd = 0, left = 0;
    if (body.controls & AT_POS) fwd += 1;
    if (body.controls & AT_NEG) fwd -= 1;
    if (body.controls & LEFT_POS) left += 1;
    if (body.controls & LEFT_NEG) left -= 1;
    // Opposite keys cancel out; leaving here also keeps hypot below from being a zero divisor.
    if (fwd == 0 && left == 0) return false;
    // This is the distance in metres for the step. Dividing by hypot keeps diagonal walking at the
    // same pace: forward and left for one second gives 2.26 m on each axis, 3.2 m in all.
    const double speed = (body.flying ? kFlySpeed : kWalkSpeed) * dt / std::hypot(fwd, left);
    const double c = std::cos(body.yaw), s = std::sin(body.yaw);
    // Turns the step from body axes to region axes: at yaw 0 forward is +x and left is +y. Height
    // is untouched, and true is returned even when the clamp holds the avatar at the edge.
    who.position[0] = std::clamp(who.position[0] + speed * (fwd * c - left * s), 0.0, 255.9);
    who.position[1] = std::clamp(who.position[1] + speed * (fwd * s + left * c), 0.0, 255.9);
    return true;
}

void on_agent_update(SimTurn& turn, const Json& msg) {
    SimAgent& who = turn.agent;
    if (who.agent_id.empty() || who.logged_out) return;
    World& world = turn.part_state<World>();
    const std::uint64_t now = turn.now_ms();
    Body& body = body_of(world, who, now);
    // Must run before the new flags and rotation are read: the time that has passed belongs to the
    // controls and heading of the previous update.
    const bool moved = integrate(body, who, now);
    const Json* data = first_instance(msg, "AgentData");
    const std::uint64_t flags = number_field(data, "ControlFlags");
    if (data && data->contains("BodyRotation") && (*data)["BodyRotation"].is_array() && (*data)["BodyRotation"].size() == 4) {
        const Json& q = (*data)["BodyRotation"];
        const double x = q[0].get<double>(), y = q[1].get<double>(), z = q[2].get<double>(), w = q[3].get<double>();
        // Heading about the vertical axis from the quaternion: (0, 0, 0.7071, 0.7071) gives
        // atan2(1, 0), a quarter turn. Without a four-part rotation the old heading stays.
        body.yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
    }
    body.flying = (flags & FLY) != 0;
    body.controls = (flags & STOP) ? 0 : flags & (AT_POS | AT_NEG | LEFT_POS | LEFT_NEG);
    // Comes after the heading and flags are read, so the scene shows the current ones. An arrival
    // count of 0 sends nothing; a new count or a new address sends the scene again.
    if (who.arrivals && (body.scene_arrival != who.arrivals || body.scene_from != turn.from)) send_scene(turn, world, who, body);
    // Standing wins when both bits are set. The seat is remembered before parent is cleared, since
    // the camera reset goes out only after sitting on a prop, and the update must already carry
    // parent 0.
    if ((flags & STAND_UP) && body.seated) {
        const std::uint32_t seat = body.parent;
        body.seated = false;
        body.parent = 0;
        if (seat) turn.reply("ClearFollowCamProperties", Json{{"ObjectData", Json::array({{{"ObjectID", world.props[0].id}}})}}, true);
        broadcast(turn, "ObjectUpdate", own_avatar_update(turn, who, body), true);
        broadcast(turn, "AvatarAnimation", animation(who.agent_id, kStandAnimation), true);
    } else if ((flags & SIT_ON_GROUND) && !body.seated) {
        // Sitting on the ground sends no message; it only stops integrate from moving the avatar
        // until it stands up.
        body.seated = true;
        body.controls = 0;
    }
    // Sent unreliably because the next step replaces a lost one.
    if (moved) broadcast(turn, "ImprovedTerseObjectUpdate", terse_update(body, who.position), false);
    if (moved) walk_over_border(turn);
    const bool moving = body.controls != 0 && !body.seated;
    // One timestamp serves the whole region, so any resident's update can trigger the send for
    // all. After 300 ms a mover triggers it and an idle one does not; counting moved as well lets
    // the last step before a stop go out at the faster rate.
    if (now - std::min(now, world.last_coarse_ms) >= (moving || moved ? kCoarseMovingMs : kCoarseIdleMs)) {
        world.last_coarse_ms = now;
        send_coarse(turn, world);
    }
}

void on_agent_request_sit(SimTurn& turn, const Json& msg) {
    SimAgent& who = turn.agent;
    World& world = turn.part_state<World>();
    const std::string target = text_field(first_instance(msg, "TargetObject"), "TargetID");
    auto prop = std::find_if(world.props.begin(), world.props.end(), [&](const Prop& p) { return p.id == target; });
    // An unknown target gets the same silence as the silent prop.
    if (prop == world.props.end() || prop->kind == PropKind::Silent) return;
    if (prop->kind == PropKind::NoSit) {
        turn.reply("AlertMessage",
                   Json{{"AlertData", Json::array({{{"Message", variable_text_field("There is no room to sit here, try another spot.", 1)}}})},
                        {"AlertInfo", Json::array({{{"Message", variable_text_field("CantSitNoRoom", 1)}, {"ExtraParams", variable_text_field("", 1)}}})}},
                   true);
        return;
    }
    // Goes through body_of because a sit request may arrive before any AgentUpdate has made the
    // body.
    Body& body = body_of(world, who, turn.now_ms());
    body.seated = true;
    body.controls = 0;
    body.parent = prop->local_id;
    turn.reply("AvatarSitResponse",
               Json{{"SitObject", Json::array({{{"ID", prop->id}}})},
                    {"SitTransform", Json::array({{{"AutoPilot", true}, {"SitPosition", vec(0, 0, 0)}, {"SitRotation", Json::array({0.0, 0.0, 0.0, 1.0})},
                                                   {"CameraEyeOffset", vec(0, 0, 0)}, {"CameraAtOffset", vec(0, 0, 0)}, {"ForceMouselook", false}}})}},
               true);
    // Set before the broadcast so that the update and later coarse locations show the prop's
    // place; the avatar is still there when it stands up.
    who.position = prop->pos;
    broadcast(turn, "ObjectUpdate", own_avatar_update(turn, who, body), true);
    broadcast(turn, "AvatarAnimation", animation(who.agent_id, kSitAnimation), true);
}

// A request to wear an inventory object is recorded, one line per object, for the tests to read.
void on_rez_attachments(SimTurn& turn, const Json& msg) {
    // A message without ObjectData gives an empty array and so prints nothing.
    for (const Json& object : msg["blocks"].value("ObjectData", Json::array()))
        std::printf("avatar: %s attaches %s at %llu\n", turn.agent.agent_id.c_str(), text_field(&object, "ItemID").c_str(),
                    static_cast<unsigned long long>(number_field(&object, "AttachmentPt")));
    // Output to a pipe is buffered, so without the flush a waiting test might not see the line in
    // time.
    std::fflush(stdout);
}

constexpr UdpEntry kUdp[] = {
    {"AgentUpdate", on_agent_update},
    {"AgentRequestSit", on_agent_request_sit},
    {"RezMultipleAttachmentsFromInv", on_rez_attachments},
};

// "avatars N": N more avatars stand around the region's centre (ids e0000000-...-000000000001
// upwards), listed in every coarse location update; "avatars 0" takes them away.
bool control_avatars(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    int n = -1;
    // Takes 0 to 1000; refusing with false lets main.cpp try the line elsewhere or report it as
    // unknown.
    if (!(in >> word >> n) || n < 0 || n > 1000) return false;
    return sim.with_agent("", [n](SimTurn& turn) {
        World& world = turn.part_state<World>();
        // The count replaces the earlier one: "avatars 5" and then "avatars 3" leaves three.
        world.extras.clear();
        for (int i = 0; i < n; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "e0000000-0000-4000-8000-%012d", i + 1);
            // Spreads them in a spiral that starts over every 60 avatars: the radius runs from 4
            // to 122 m, so all stay inside the region. The first stands at (132, 128).
            const double angle = i * 2.399963, r = 4.0 + (i % 60) * 2.0;
            world.extras.push_back({id, {128 + r * std::cos(angle), 128 + r * std::sin(angle), 25.0}});
        }
    });
}

// "animate AGENT-ID ANIMATION-ID": the region plays that animation on the resident's avatar.
bool control_animate(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, agent, anim;
    if (!(in >> word >> agent >> anim)) return false;
    return sim.with_agent(agent, [&](SimTurn& turn) {
        // Goes to the named resident only, unlike the sit and stand animations, which are
        // broadcast.
        turn.reply("AvatarAnimation", animation(agent, anim), true);
    });
}

constexpr SimControl kControls[] = {
    {"avatars", control_avatars, "avatars N                       N more avatars stand around the middle of the region (0: none)"},
    {"animate", control_animate, "animate AGENT ANIMATION         the region plays that animation on the resident's avatar"},
};

}  // namespace

GridPart avatar_part() { return GridPart{kUdp, {}, kControls, {}}; }

}  // namespace zoph::grid
