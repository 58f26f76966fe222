/*
 * Answers the page's requests about names, profiles and notes over three roads: shared fetchers,
 * single messages to the simulator, and generic messages with a method name and text parameters.
 * The message handlers share send_request and generic_request, which find the live session, fill
 * in its ids and answer ok once the message has been handed over. What was asked for is not in
 * that answer. Two of the requests are first noted in the circuit's state, under names or groups.
 * Saving notes picks its road by whether the session has the AgentProfile capability.
 */
#include "commands/profiles.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/groups/groups.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

// The shared answer for requests that are sent and not waited on for a reply; it says nothing
// about whether one will come.
const Json kOk{{"ok", true}};

asio::awaitable<CommandResult> sl_fetch_agent_profile(Args args) {
    std::string avatar = args.text("avatarId");
    auto result = co_await fetch_agent_profile(args.app(), std::move(avatar));
    if (!result) co_return CommandResult::fail(result.error);
    // Here "ok" holds the fetched result itself, not the plain true the request commands give.
    co_return Json{{"ok", *result}};
}

asio::awaitable<CommandResult> sl_resolve_display_names(Args args) {
    std::vector<std::string> ids = args.text_list("ids");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    // Counted before the list is moved away in the next call. It is the number of ids asked for,
    // duplicates included, not the number of names found.
    const std::size_t requested = ids.size();
    co_await resolve_display_names(app, circuit, std::move(ids));
    co_return Json{{"ok", true}, {"requested", requested}};
}

// One reliable message of the live session, built from its ids; `note`, when given, first
// remembers the request in the circuit's state so that its reply is taken.
template <class Build, class Note = std::nullptr_t>
asio::awaitable<CommandResult> send_request(const Args& args, const char* message, Build build, Note note = nullptr) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // With the default argument Note is nullptr_t and this branch is not compiled, so callers with
    // nothing to remember can leave it out. A given note must take the circuit's state and runs
    // before the message is sent.
    if constexpr (!std::is_null_pointer_v<Note>) s.session->circuit->with_state(note);
    // The builder runs only once a session is known, and receives that session's agent and session
    // ids.
    co_await s.session->circuit->send_message(message, build(s.session->agent_id, s.session->session_id), true);
    co_return kOk;
}

// Sends a request named by text, with its parameters in a fixed order. Nothing is noted in the
// circuit's state here, unlike with send_request's note.
asio::awaitable<CommandResult> generic_request(const Args& args, std::string method, std::vector<std::string> params) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await send_generic_message(s.session->circuit, s.session->agent_id, s.session->session_id, std::move(method),
                                  std::move(params));
    co_return kOk;
}

asio::awaitable<CommandResult> sl_request_avatar_properties(Args args) {
    std::string avatar = args.text("avatarId");
    // Both lambdas refer to `avatar` in this coroutine's frame. That holds because send_request is
    // awaited to its end here; spawning it instead would leave them pointing at a frame that may
    // be gone.
    co_return co_await send_request(
        args, "AvatarPropertiesRequest",
        [&](const std::string& agent, const std::string& session) {
            return avatar_properties_request_blocks(agent, session, avatar);
        },
        [&](CircuitState& state) { note_properties_request(state.names, avatar, unix_clock_ms()); });
}

asio::awaitable<CommandResult> sl_request_group_profile(Args args) {
    std::string group = args.text("groupId");
    // Uses the general id-in-a-block builder, but unlike info_request it also notes the request,
    // in the group state.
    co_return co_await send_request(
        args, "GroupProfileRequest",
        [&](const std::string& agent, const std::string& session) {
            return info_request_blocks(agent, session, "GroupData", "GroupID", group);
        },
        [&](CircuitState& state) { note_profile_request(state.groups, group, unix_clock_ms()); });
}

asio::awaitable<CommandResult> sl_request_avatar_picks(Args args) {
    std::string avatar = args.text("avatarId");
    std::vector<std::string> params{std::move(avatar)};
    co_return co_await generic_request(args, "avatarpicksrequest", std::move(params));
}

asio::awaitable<CommandResult> sl_request_avatar_classifieds(Args args) {
    std::string avatar = args.text("avatarId");
    std::vector<std::string> params{std::move(avatar)};
    co_return co_await generic_request(args, "avatarclassifiedsrequest", std::move(params));
}

asio::awaitable<CommandResult> sl_request_avatar_notes(Args args) {
    std::string avatar = args.text("avatarId");
    std::vector<std::string> params{std::move(avatar)};
    co_return co_await generic_request(args, "avatarnotesrequest", std::move(params));
}

asio::awaitable<CommandResult> sl_request_pick_info(Args args) {
    std::string avatar = args.text("avatarId");
    std::string pick = args.text("pickId");
    // The order carries the meaning, as parameters have no names: the owner first, then the pick.
    std::vector<std::string> params{std::move(avatar), std::move(pick)};
    co_return co_await generic_request(args, "pickinforequest", std::move(params));
}

// One handler for requests that differ only in their names. As the names are template arguments,
// each use is a function of its own with the signature the table takes. For parcels it reads
// "parcelId" from the page's arguments and sends it as ParcelID in the Data block.
template <const char* Message, const char* Block, const char* Field, const char* Key>
asio::awaitable<CommandResult> info_request(Args args) {
    std::string id = args.text(Key);
    co_return co_await send_request(args, Message, [&](const std::string& agent, const std::string& session) {
        return info_request_blocks(agent, session, Block, Field, id);
    });
}

// Named arrays are needed because a string literal cannot be a template argument. The two pairs
// differing in the last letter are separate things: kParcelID names the message field, kParcelId
// the page's argument.
constexpr char kClassifiedInfoRequest[] = "ClassifiedInfoRequest", kParcelInfoRequest[] = "ParcelInfoRequest",
               kData[] = "Data", kClassifiedID[] = "ClassifiedID", kParcelID[] = "ParcelID",
               kClassifiedId[] = "classifiedId", kParcelId[] = "parcelId";

// Saves a private note about a resident through the capability when there is one, else by message;
// "via" in the answer tells which road was taken.
asio::awaitable<CommandResult> sl_save_notes(Args args) {
    std::string target = args.text("targetId");
    std::string notes = args.text("notes");
    auto app = args.app();
    auto s = require_session(*app);
    if (!s) co_return CommandResult::fail(s.error);
    // The target ends the capability's path: only a real resident id is taken.
    if (!canonical_agent_id(target)) co_return CommandResult::fail("No target for notes");
    // Never cut by the message field (nor stored longer than the legacy road could carry).
    if (notes.size() > kMaxNotesBytes) co_return CommandResult::fail("Notes are too long to save.");
    // A reference into the session held by `s`, which lives in this coroutine's frame across the
    // awaits below.
    auto& circuit = s.session->circuit;
    if (circuit->cap_url("AgentProfile")) {
        // An error here ends the command; the message road is not tried after it. Target and notes
        // are moved away only inside this branch, which always returns, so the code below still
        // has them.
        auto saved = co_await put_profile_notes(app, circuit, std::move(target), std::move(notes));
        if (!saved) co_return CommandResult::fail(saved.error);
        co_return Json{{"ok", true}, {"via", "cap"}};
    }
    co_await circuit->send_message(
        "AvatarNotesUpdate", avatar_notes_update_blocks(s.session->agent_id, s.session->session_id, target, notes), true);
    co_return Json{{"ok", true}, {"via", "udp"}};
}

// The base addresses of the grid's web image service and public web-profile site (build
// settings), for the page's pictures and web-profile links. They are the main grid's: logged in
// to any other grid, there are none, and pictures come from the grid itself or not at all.
CommandResult bridge_profile_hosts(Args& args) {
    auto app = args.app();
    std::string grid;
    {
        // The lock covers just the copy of the grid's name.
        std::lock_guard lock(app->grid_mutex);
        grid = app->grid;
    }
    // An empty grid name counts as the main grid: "" and "agni" give the web-profile address,
    // "aditi" gives "". This choice does not touch imageBase, which is what grid_image_service()
    // returns.
    const bool main_grid = grid.empty() || grid == "agni";
    return Json{{"imageBase", grid_image_service()}, {"webProfileBase", main_grid ? ZOPH_WEB_PROFILE_BASE : ""}};
}

// Lives as long as the program, so the span profiles_commands() returns stays valid.
const CommandEntry kCommands[] = {
    sync_command("bridge_profile_hosts", bridge_profile_hosts),
    async_command("sl_fetch_agent_profile", sl_fetch_agent_profile),
    async_command("sl_resolve_display_names", sl_resolve_display_names),
    async_command("sl_request_avatar_properties", sl_request_avatar_properties),
    async_command("sl_request_avatar_picks", sl_request_avatar_picks),
    async_command("sl_request_avatar_classifieds", sl_request_avatar_classifieds),
    async_command("sl_request_avatar_notes", sl_request_avatar_notes),
    async_command("sl_request_pick_info", sl_request_pick_info),
    async_command("sl_request_classified_info",
                  info_request<kClassifiedInfoRequest, kData, kClassifiedID, kClassifiedId>),
    async_command("sl_request_parcel_info", info_request<kParcelInfoRequest, kData, kParcelID, kParcelId>),
    async_command("sl_request_group_profile", sl_request_group_profile),
    async_command("sl_save_notes", sl_save_notes),
};

}  // namespace

std::span<const CommandEntry> profiles_commands() { return kCommands; }

}  // namespace zoph::commands
