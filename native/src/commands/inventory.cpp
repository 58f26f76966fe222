/*
 * Turns the page's inventory commands into calls on the bridge. A handler reads its arguments into
 * locals, awaits one bridge function with the app handle, and lets answer() turn what comes back
 * into the command's result; the handlers keep no state of their own. A large folder takes two
 * commands: sl_inventory_folder asks for the first part, and sl_inventory_folder_more asks for
 * later ones by a query number. The table near the end ties command names to handlers, and
 * inventory_commands() hands it out.
 */
#include "commands/inventory.hpp"

#include <algorithm>

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/inventory/folder_view.hpp"
#include "bridge/inventory/inventory.hpp"
#include "commands/answer.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

// Parts of a folder listing: the page asks for its first part by the rows it shows at once, and
// then for parts of this many.
constexpr std::uint64_t kMorePartRows = 5000;
// Upper bound for both part sizes the page may name, so that one request cannot ask for an
// arbitrarily large part.
constexpr std::uint64_t kMaxPartRows = 100000;

// Args comes by value so that it lives in the coroutine frame; a reference could dangle once the
// handler has suspended.
asio::awaitable<CommandResult> sl_notecards_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Notecards));
}

asio::awaitable<CommandResult> sl_scripts_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Scripts));
}

asio::awaitable<CommandResult> sl_animations_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Animations));
}

// The two ids are read in separate statements because C++ leaves the evaluation order of call
// arguments open; this way itemId is read first.
asio::awaitable<CommandResult> sl_notecard_source(Args args) {
    std::string item = args.text("itemId");
    std::string asset = args.text("assetId");
    co_return answer(co_await request_asset_transfer(args.app(), std::move(item), std::move(asset), kAssetNotecard, true));
}

asio::awaitable<CommandResult> sl_notecard_save(Args args) {
    std::string item = args.text("itemId");
    std::string text = args.text("text");
    co_return answer(co_await save_notecard(args.app(), std::move(item), std::move(text)));
}

asio::awaitable<CommandResult> sl_notecard_create(Args args) {
    std::string name = args.text("name");
    co_return answer(co_await create_notecard(args.app(), std::move(name)));
}

asio::awaitable<CommandResult> sl_script_create(Args args) {
    std::string name = args.text("name");
    co_return answer(co_await create_script(args.app(), std::move(name)));
}

asio::awaitable<CommandResult> sl_script_rename(Args args) {
    std::string item = args.text("itemId");
    std::string name = args.text("name");
    co_return answer(co_await rename_item(args.app(), std::move(item), std::move(name)));
}

// Shares request_asset_transfer with sl_notecard_source; the asset kind and the last flag, false
// here and true there, set the two apart.
asio::awaitable<CommandResult> sl_script_source(Args args) {
    std::string item = args.text("itemId");
    std::string asset = args.text("assetId");
    co_return answer(co_await request_asset_transfer(args.app(), std::move(item), std::move(asset), kAssetScript, false));
}

asio::awaitable<CommandResult> sl_inventory_give(Args args) {
    std::string to = args.text("toId");
    std::string item = args.text("itemId");
    const std::int64_t asset_type = args.integer("assetType");
    std::string name = args.text("name");
    co_return answer(co_await give_inventory(args.app(), std::move(to), std::move(item), asset_type, std::move(name)));
}

// Only fromTask gets a default here; kind, itemId and assetType keep their absence, so the bridge
// can tell a missing value from an empty text or a zero.
asio::awaitable<CommandResult> sl_inventory_offer_respond(Args args) {
    OfferAnswer a;
    a.from_id = args.text("fromId");
    a.transaction_id = args.text("transactionId");
    a.accept = args.flag("accept");
    a.from_task = args.opt_flag("fromTask").value_or(false);
    a.kind = args.opt_text("kind");
    a.item_id = args.opt_text("itemId");
    a.asset_type = args.opt_integer("assetType");
    co_return answer(co_await respond_inventory_offer(args.app(), std::move(a)));
}

// A missing folderId goes on as an empty optional, which leaves the choice of folder to
// inventory_folder_view.
asio::awaitable<CommandResult> sl_inventory_folder(Args args) {
    std::optional<std::string> folder = args.opt_text("folderId");
    FolderViewForm form;
    form.compact = args.opt_flag("compact").value_or(false);
    form.unless_stamp = args.opt_text("unlessStamp");
    // The clamp runs in 64 bits before the cast, so a value too wide for a 32-bit size_t is cut
    // and not wrapped: 4294967297 gives 100000, where casting first could give 1. A missing
    // firstRows counts as 0.
    form.first_rows = static_cast<std::size_t>(std::min<std::uint64_t>(args.opt_unsigned_int("firstRows").value_or(0), kMaxPartRows));
    co_return answer(co_await inventory_folder_view(args.app(), std::move(folder), std::move(form)));
}

// The next part of a folder listing answered in parts (`firstRows`).
asio::awaitable<CommandResult> sl_inventory_folder_more(Args args) {
    const std::uint64_t query = args.unsigned_int("query");
    // Only a missing rows takes the default of 5000: an explicit 0 stays 0, and 250000 is cut to
    // 100000.
    const std::size_t at_least = static_cast<std::size_t>(std::min<std::uint64_t>(args.opt_unsigned_int("rows").value_or(kMorePartRows), kMaxPartRows));
    co_return answer(co_await inventory_folder_more(args.app(), query, at_least));
}

// A handler needs a row here to be reached by name, since the unnamed namespace hides it from
// other source files.
constexpr CommandEntry kCommands[] = {
    async_command("sl_inventory_folder", sl_inventory_folder),
    async_command("sl_inventory_folder_more", sl_inventory_folder_more),
    async_command("sl_notecards_list", sl_notecards_list),
    async_command("sl_notecard_source", sl_notecard_source),
    async_command("sl_notecard_save", sl_notecard_save),
    async_command("sl_notecard_create", sl_notecard_create),
    async_command("sl_scripts_list", sl_scripts_list),
    async_command("sl_animations_list", sl_animations_list),
    async_command("sl_script_create", sl_script_create),
    async_command("sl_script_rename", sl_script_rename),
    async_command("sl_script_source", sl_script_source),
    async_command("sl_inventory_give", sl_inventory_give),
    async_command("sl_inventory_offer_respond", sl_inventory_offer_respond),
};

}  // namespace

std::span<const CommandEntry> inventory_commands() { return kCommands; }

}  // namespace zoph::commands
