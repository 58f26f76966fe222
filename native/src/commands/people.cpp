// Commands of the people area: directory search, friendship and calling-card answers, the block
// list and name requests over UDP.
#include "commands/people.hpp"

#include "bridge/people/people.hpp"
#include "bridge/session/state.hpp"

namespace zoph::commands {

namespace {

using boost::asio::awaitable;

// The bare success answer, for commands that have no data of their own to hand back.
Json ok() { return Json{{"ok", true}}; }

// Turns a bridge call's optional refusal into an answer. The test is on presence, not on the text:
// an empty optional is success, and a held string is a failure with that text, even if the string
// is empty.
CommandResult done(const std::optional<std::string>& refusal) {
    return refusal ? CommandResult::fail(*refusal) : CommandResult(ok());
}

// Common end of the three directory searches. The session is checked here, so the callers only
// fill in the query, and the query is taken by value so that this coroutine owns it while the
// search is awaited.
awaitable<CommandResult> search(std::shared_ptr<AppState> app, DirSearch query) {
    auto s = require_session(*app);
    if (!s) co_return CommandResult::fail(s.error);
    co_return co_await run_dir_search(*s.session, std::move(query));
}

awaitable<CommandResult> sl_search_people(Args args) {
    // A missing "flags" stays an empty optional instead of turning into 0, so the search can tell
    // "not given" from an explicit 0.
    DirSearch q{DirKind::People, args.text("query"), args.opt_integer("flags"), std::nullopt, 0};
    q.start = args.opt_integer("start").value_or(0);
    co_return co_await search(args.app(), std::move(q));
}

awaitable<CommandResult> sl_search_groups(Args args) {
    // Groups search by text and start alone: "flags" and "category" are not read here, so sending
    // them changes nothing.
    DirSearch q{DirKind::Groups, args.text("query"), std::nullopt, std::nullopt, 0};
    q.start = args.opt_integer("start").value_or(0);
    co_return co_await search(args.app(), std::move(q));
}

awaitable<CommandResult> sl_search_places(Args args) {
    DirSearch q{DirKind::Places, args.text("query"), std::nullopt, std::nullopt, 0};
    // Set by name, not by position, because both are optional integers and swapping them would
    // still compile.
    q.category = args.opt_integer("category");
    q.flags = args.opt_integer("flags");
    q.start = args.opt_integer("start").value_or(0);
    co_return co_await search(args.app(), std::move(q));
}

// Answers one offer, with the caller choosing which answer. The Args reference stays valid because
// each caller holds its Args by value and stays suspended until this coroutine ends; starting it
// without awaiting it would break that.
awaitable<CommandResult> offer_answer(Args& args, OfferAnswer answer) {
    std::string transaction = args.text("transactionId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_return done(co_await answer_offer(*s.session, answer, std::move(transaction)));
}

awaitable<CommandResult> sl_accept_friendship(Args args) { co_return co_await offer_answer(args, OfferAnswer::AcceptFriendship); }
awaitable<CommandResult> sl_decline_friendship(Args args) { co_return co_await offer_answer(args, OfferAnswer::DeclineFriendship); }
awaitable<CommandResult> sl_accept_calling_card(Args args) { co_return co_await offer_answer(args, OfferAnswer::AcceptCallingCard); }
awaitable<CommandResult> sl_decline_calling_card(Args args) { co_return co_await offer_answer(args, OfferAnswer::DeclineCallingCard); }

awaitable<CommandResult> sl_remove_friendship(Args args) {
    std::string other = args.text("otherId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_return done(co_await end_friendship(*s.session, std::move(other)));
}

awaitable<CommandResult> sl_block_agent(Args args) {
    std::string agent = args.text("agentId");
    std::string name = args.opt_text("name").value_or("");
    // A local shared_ptr keeps the state alive across the await, since block_agent gets it by
    // plain reference.
    auto app = args.app();
    auto s = require_session(*app);
    if (!s) co_return CommandResult::fail(s.error);
    co_return done(co_await block_agent(*app, *s.session, std::move(agent), std::move(name)));
}

awaitable<CommandResult> sl_unblock_agent(Args args) {
    std::string agent = args.text("agentId");
    // A missing name is sent on as empty text; it does not fail the command.
    std::string name = args.opt_text("name").value_or("");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_return done(co_await unblock_agent(*s.session, std::move(agent), std::move(name)));
}

awaitable<CommandResult> sl_request_mute_list(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Success here says only that the request call has finished. The list itself is not part of
    // this answer.
    co_await request_mute_list(*s.session);
    co_return ok();
}

awaitable<CommandResult> sl_resolve_names(Args args) {
    auto ids = args.text_list("ids");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The names are not in this answer either; the caller learns only that the request was made.
    co_await request_names(s.session->circuit, std::move(ids));
    co_return ok();
}

awaitable<CommandResult> sl_resolve_group_names(Args args) {
    auto ids = args.text_list("ids");
    // Takes the circuit directly, without require_session, because the group request needs no
    // agent or session id. That is why this command has its own failure text.
    auto circuit = args.app()->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    co_await request_group_names(std::move(circuit), std::move(ids));
    co_return ok();
}

// Command names as the page calls them, each tied to its handler. A new handler needs a row here
// to be reachable through people_commands.
constexpr CommandEntry kCommands[] = {
    async_command("sl_search_people", sl_search_people),
    async_command("sl_search_groups", sl_search_groups),
    async_command("sl_search_places", sl_search_places),
    async_command("sl_accept_friendship", sl_accept_friendship),
    async_command("sl_decline_friendship", sl_decline_friendship),
    async_command("sl_remove_friendship", sl_remove_friendship),
    async_command("sl_accept_calling_card", sl_accept_calling_card),
    async_command("sl_decline_calling_card", sl_decline_calling_card),
    async_command("sl_block_agent", sl_block_agent),
    async_command("sl_unblock_agent", sl_unblock_agent),
    async_command("sl_request_mute_list", sl_request_mute_list),
    async_command("sl_resolve_names", sl_resolve_names),
    async_command("sl_resolve_group_names", sl_resolve_group_names),
};

}  // namespace

// The span only points at kCommands, which has static storage, so it stays valid for the whole
// run.
std::span<const CommandEntry> people_commands() { return kCommands; }

}  // namespace zoph::commands
