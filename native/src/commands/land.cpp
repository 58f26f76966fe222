// Commands of parcels, access lists, the covenant and the environment. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/land.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/land/land.hpp"
#include "bridge/session/state.hpp"
#include "commands/answer.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

// An x or y of the wrong type still ends the call through ArgError, although the values themselves
// are dropped.
asio::awaitable<CommandResult> sl_request_parcel(Args args) {
    // The position is the circuit's own; what the page passes is only checked for its type.
    (void)args.opt_number("x");
    (void)args.opt_number("y");
    // The land function does the work, and answer() turns its outcome into the CommandResult the
    // dispatcher expects. The other bodies here end the same way.
    co_return answer(co_await land::request_parcel(args.app()));
}

// The pattern of this area: read every argument into a local in the declared order, then await one
// land function. A bad argument throws before that function is called, so no purchase starts on a
// half-read call.
asio::awaitable<CommandResult> sl_parcel_buy(Args args) {
    const std::int64_t local_id = args.integer("localId");
    // Price and area stay optional on the way down, so a value the page left out remains distinct
    // from a 0 it sent.
    const auto price = args.opt_integer("price");
    const auto area = args.opt_integer("area");
    co_return answer(co_await land::buy(args.app(), local_id, price, area));
}

asio::awaitable<CommandResult> sl_parcel_buy_pass(Args args) {
    const std::int64_t local_id = args.integer("localId");
    const auto price = args.opt_integer("price");
    // Read as a number and not as an integer, so part of an hour such as 0.5 is kept.
    const auto hours = args.opt_number("hours");
    co_return answer(co_await land::buy_pass(args.app(), local_id, price, hours));
}

asio::awaitable<CommandResult> sl_parcel_release(Args args) {
    const std::int64_t local_id = args.integer("localId");
    co_return answer(co_await land::release(args.app(), local_id));
}

asio::awaitable<CommandResult> sl_parcel_deed_to_group(Args args) {
    const std::int64_t local_id = args.integer("localId");
    // Passed on as plain text: whether it is a usable group id is not checked here.
    std::string group = args.text("groupId");
    co_return answer(co_await land::deed_to_group(args.app(), local_id, std::move(group)));
}

asio::awaitable<CommandResult> sl_update_parcel(Args args) {
    // The whole parcel object travels as JSON; no single field of it is checked in this body.
    Json parcel = args.json("parcel");
    co_return answer(co_await land::update_parcel(args.app(), std::move(parcel)));
}

asio::awaitable<CommandResult> sl_parcel_set_autoreturn(Args args) {
    const std::int64_t local_id = args.integer("localId");
    // Read as a 64-bit integer with no range check here, so the land function receives the number
    // as the page wrote it.
    const std::int64_t minutes = args.integer("minutes");
    co_return answer(co_await land::set_autoreturn(args.app(), local_id, minutes));
}

asio::awaitable<CommandResult> sl_parcel_return_objects(Args args) {
    const std::int64_t local_id = args.integer("localId");
    // The type is read as an unsigned 32-bit value, unlike the signed local id beside it. The
    // owner list is read by the required reader, not by the optional one.
    const std::uint32_t type = args.u32("returnType");
    std::vector<std::string> owners = args.text_list("ownerIds");
    co_return answer(co_await land::return_objects(args.app(), local_id, type, std::move(owners)));
}

asio::awaitable<CommandResult> sl_request_parcel_object_owners(Args args) {
    const std::int64_t local_id = args.integer("localId");
    co_return answer(co_await land::request_object_owners(args.app(), local_id));
}

asio::awaitable<CommandResult> sl_request_parcel_access(Args args) {
    const std::int64_t local_id = args.integer("localId");
    // The same unsigned flags value is read for requesting an access list and for updating one, so
    // the two bodies should keep the same reader.
    const std::uint32_t flags = args.u32("flags");
    co_return answer(co_await land::request_access(args.app(), local_id, flags));
}

asio::awaitable<CommandResult> sl_update_parcel_access(Args args) {
    const std::int64_t local_id = args.integer("localId");
    const std::uint32_t flags = args.u32("flags");
    // The entries are taken as raw JSON values: the reader yields a list, and what each entry
    // holds is left to land::update_access.
    std::vector<Json> entries = args.json_list("entries");
    co_return answer(co_await land::update_access(args.app(), local_id, flags, std::move(entries)));
}

// Takes a list of ids and no parcel, so it does not depend on a local id as most of its neighbours
// do.
asio::awaitable<CommandResult> sl_experience_names(Args args) {
    std::vector<std::string> ids = args.text_list("ids");
    co_return answer(co_await land::experience_names(args.app(), std::move(ids)));
}

asio::awaitable<CommandResult> sl_parcel_environment(Args args) {
    const std::int64_t local_id = args.integer("localId");
    co_return answer(co_await land::parcel_environment(args.app(), local_id));
}

// Reads nothing from the page; `args` serves just to reach the app state, as in the covenant text
// command below.
asio::awaitable<CommandResult> sl_request_covenant(Args args) { co_return answer(co_await land::request_covenant(args.app())); }

asio::awaitable<CommandResult> sl_fetch_covenant_text(Args args) {
    co_return answer(co_await land::fetch_covenant_text(args.app()));
}

asio::awaitable<CommandResult> sl_remote_parcel(Args args) {
    // The grid coordinates are whole numbers, while x, y and z may have fractions. All five are
    // required; the region id may be left out and then arrives as an empty optional.
    const std::int64_t grid_x = args.integer("gridX");
    const std::int64_t grid_y = args.integer("gridY");
    const double x = args.number("x");
    const double y = args.number("y");
    const double z = args.number("z");
    auto region = args.opt_text("regionId");
    co_return answer(co_await land::remote_parcel(args.app(), grid_x, grid_y, x, y, z, std::move(region)));
}

asio::awaitable<CommandResult> sl_parcel_music_open(Args args) {
    // The url is read within the call itself. Function arguments are evaluated before the function
    // is entered, so a bad url still throws before land::open_music_stream begins.
    co_return answer(co_await land::open_music_stream(args.app(), args.text("url")));
}

// The bodies above have internal linkage, so other files reach them through this table alone: a
// body without a row cannot be called by name. Each row repeats the name as text, and that text is
// what a call is matched against.
constexpr CommandEntry kCommands[] = {
    async_command("sl_request_parcel", sl_request_parcel),
    async_command("sl_parcel_buy", sl_parcel_buy),
    async_command("sl_parcel_buy_pass", sl_parcel_buy_pass),
    async_command("sl_parcel_release", sl_parcel_release),
    async_command("sl_parcel_deed_to_group", sl_parcel_deed_to_group),
    async_command("sl_update_parcel", sl_update_parcel),
    async_command("sl_parcel_set_autoreturn", sl_parcel_set_autoreturn),
    async_command("sl_parcel_return_objects", sl_parcel_return_objects),
    async_command("sl_request_parcel_object_owners", sl_request_parcel_object_owners),
    async_command("sl_request_parcel_access", sl_request_parcel_access),
    async_command("sl_update_parcel_access", sl_update_parcel_access),
    async_command("sl_experience_names", sl_experience_names),
    async_command("sl_parcel_environment", sl_parcel_environment),
    async_command("sl_request_covenant", sl_request_covenant),
    async_command("sl_fetch_covenant_text", sl_fetch_covenant_text),
    async_command("sl_remote_parcel", sl_remote_parcel),
    async_command("sl_parcel_music_open", sl_parcel_music_open),
};

}  // namespace

// Returns a view and copies nothing. The table has static storage, so the span stays valid for the
// whole run.
std::span<const CommandEntry> land_commands() { return kCommands; }

}  // namespace zoph::commands
