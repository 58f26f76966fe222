/*
 * Turns avatar commands into operations on the live session's circuit and reports posture,
 * movement or location. The two queries read the current session directly and answer at once. The
 * other handlers are coroutines that read their arguments, obtain the session through
 * require_session, pass its error text on when there is none, and await the circuit operation
 * before answering. avatar_commands exposes them all as one table.
 */
#include "commands/avatar.hpp"

#include <algorithm>

#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/map/map_web.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph::commands {

namespace {

constexpr std::string_view kBadWalkTarget = "Walk target must be valid region coordinates (X/Y 0-256).";

// The common answer of the posture commands, so that a caller can read sitting and flying the same
// way after any of them.
Json posture(bool sitting, bool flying) { return Json{{"ok", true}, {"sitting", sitting}, {"flying", flying}}; }

}  // namespace

// A missing session is not a command failure here: the answer has ok false and both flags false,
// so the fields are present either way.
CommandResult sl_avatar_state(Args& args) {
    auto live = args.app()->current_session();
    if (!live) return Json{{"ok", false}, {"sitting", false}, {"flying", false}};
    return posture(live->is_seated(), live->is_flying());
}

// Needs a session and a known region name, but not a position.
CommandResult sl_current_slurl(Args& args) {
    auto live = args.app()->current_session();
    if (!live) return CommandResult::fail("No active session");
    const std::string region = live->region_name();
    if (region.empty()) return CommandResult::fail("The region name isn't known yet.");
    // Stays empty while the position is unknown; location_link then gets the region alone.
    std::optional<std::array<double, 3>> at;
    if (auto p = live->known_agent_position()) at = std::array<double, 3>{p->x, p->y, p->z};
    // A grid given by its login URL has no map web host: its link is the grid's own location link.
    return Json{{"ok", true}, {"slurl", location_link(map_services().location_host, region, at)}, {"regionName", region}};
}

// The target is checked before the session, so bad coordinates are reported as such even when
// logged out.
boost::asio::awaitable<CommandResult> sl_walk_to(Args args) {
    const double x = args.number("x"), y = args.number("y"), z = args.number("z");
    if (!valid_walk_target(x, y, z)) co_return CommandResult::fail(std::string(kBadWalkTarget));
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The coroutine waits here for the walk's outcome. A walk that was cancelled or fell short
    // still answers ok; arrived and cancelled tell the difference, and x, y and z repeat the
    // requested target, not the place reached.
    const WalkOutcome walked = co_await walk_to(s.session->circuit, x, y, z);
    co_return Json{{"ok", true}, {"arrived", walked.arrived}, {"cancelled", walked.cancelled}, {"x", x}, {"y", y}, {"z", z}};
}

boost::asio::awaitable<CommandResult> sl_stop_movement(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await stop_movement(s.session->circuit);
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_move_control(Args args) {
    const bool forward = args.flag("forward"), back = args.flag("back"), left = args.flag("left"),
               right = args.flag("right");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Each held key contributes one bit, and right is the negative direction of the left axis.
    // Forward with left gives AT_POS | LEFT_POS, no key gives 0, and opposite keys set both bits,
    // which are passed on as they are.
    const std::uint64_t mask = (forward ? AT_POS : 0) | (back ? AT_NEG : 0) | (left ? LEFT_POS : 0) | (right ? LEFT_NEG : 0);
    const bool moving = co_await move_control(s.session->circuit, mask);
    co_return Json{{"ok", true}, {"moving", moving}};
}

boost::asio::awaitable<CommandResult> sl_set_flying(Args args) {
    const bool flying = args.flag("flying");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The call returns whether the avatar is sitting; the flying value in the answer is the one
    // requested.
    const bool sitting = co_await set_flying(s.session->circuit, flying);
    co_return posture(sitting, flying);
}

boost::asio::awaitable<CommandResult> sl_sit_ground(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await sit_ground(s.session->circuit);
    // The posture is stated from the request just sent, not read back from the session.
    co_return posture(true, false);
}

boost::asio::awaitable<CommandResult> sl_stand_up(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await stand_up(s.session->circuit);
    // Flying is read after the await, so it reflects the circuit's state once standing up has been
    // requested.
    co_return posture(false, s.session->circuit->is_flying());
}

// Only asks for the seat: pending means that the answer doesn't say whether the avatar sat down.
// sl_avatar_state can be asked later.
boost::asio::awaitable<CommandResult> sl_object_sit(Args args) {
    std::string object_id = args.text("objectId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The codec writes anything but exactly 32 hex digits as the nil id: never ask to sit on that.
    const UuidBytes bytes = parse_uuid_bytes(object_id);
    // An id of 32 zeros is refused by this test as well, since it parses to the same sixteen zero
    // bytes as malformed text.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        co_return CommandResult::fail("No object");
    co_await request_sit(s.session->circuit, s.session->agent_id, s.session->session_id, std::move(object_id));
    co_return Json{{"ok", true}, {"pending", true}};
}

namespace {

// The names callers use, matched to handlers. Synchronous and coroutine handlers need their own
// wrapper, as their signatures differ.
const CommandEntry kCommands[] = {
    sync_command("sl_avatar_state", sl_avatar_state),
    sync_command("sl_current_slurl", sl_current_slurl),
    async_command("sl_walk_to", sl_walk_to),
    async_command("sl_stop_movement", sl_stop_movement),
    async_command("sl_move_control", sl_move_control),
    async_command("sl_set_flying", sl_set_flying),
    async_command("sl_sit_ground", sl_sit_ground),
    async_command("sl_stand_up", sl_stand_up),
    async_command("sl_object_sit", sl_object_sit),
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const CommandEntry> avatar_commands() { return kCommands; }

}  // namespace zoph::commands
