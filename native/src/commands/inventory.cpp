#include "commands/inventory.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/inventory/inventory.hpp"
#include "commands/answer.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> sl_notecards_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Notecards));
}

asio::awaitable<CommandResult> sl_scripts_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Scripts));
}

asio::awaitable<CommandResult> sl_animations_list(Args args) {
    co_return answer(co_await list_inventory(args.app(), InventoryList::Animations));
}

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

constexpr CommandEntry kCommands[] = {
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
