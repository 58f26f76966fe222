// The command table: every command the page can call, in registration order. A command whose
// feature is not built is not listed, and the page's call is answered as an unknown command.
#include "commands/dispatch.hpp"
#include "commands/chat.hpp"
#include "commands/circuits.hpp"
#include "commands/about.hpp"
#include "commands/links.hpp"
#include "commands/login.hpp"
#include "commands/proxy.hpp"
#include "commands/shell.hpp"
#include "settings.hpp"

namespace zoph {

namespace {

using M = CommandMode;
using namespace commands;

constexpr CommandEntry sync(std::string_view name, SyncBody body) { return {name, M::Sync, body, nullptr}; }
constexpr CommandEntry async(std::string_view name, AsyncBody body) { return {name, M::Async, nullptr, body}; }

const CommandEntry kCommands[] = {
    // --- application shell, dispatch and diagnostics ---
    sync("set_close_guard", set_close_guard),
    sync("confirm_close", confirm_close),
    sync("cancel_close", cancel_close),
    async("bridge_log", bridge_log),
    async("bridge_log_path", bridge_log_path),

    // --- message codec and circuits ---
    async("sl_start_session", sl_start_session),
    async("sl_open_circuit", sl_open_circuit),
    async("sl_send", sl_send),
    async("sl_send_raw", sl_send_raw),
    async("sl_retarget", sl_retarget),
    async("sl_close_circuit", sl_close_circuit),

    // --- login and session ---
    async("bridge_login", bridge_login),
    async("bridge_relogin", bridge_relogin),
    async("sl_logout", sl_logout),
    async("sl_network_changed", sl_network_changed),
    async("sl_set_max_maturity", sl_set_max_maturity),
    async("sl_set_radar_alerts", sl_set_radar_alerts),
    async("sl_set_data_saver", sl_set_data_saver),

    // --- capabilities, event queue, proxy ---
    async("bridge_proxy", bridge_proxy),

    // --- chat and instant messages ---
    async("sl_chat_send", sl_chat_send),
    async("sl_im_send", sl_im_send),
    async("sl_send_typing", sl_send_typing),

    // --- names, friends, profiles, search, blocking ---

    // --- map, teleport, landmarks, feeds, links ---
    async("bridge_linkify", bridge_linkify),
    sync("bridge_classify_url", bridge_classify_url),

    // --- objects and avatar control ---

    // --- land and parcels ---

    // --- inventory, notecards, scripts, animations ---

    // --- voice ---

    // --- money and abuse reports ---

    // --- settings, chat logs, about, updates ---
    async("bridge_health", bridge_health),
    async("bridge_version", bridge_version),
    sync("app_distribution", app_distribution),
    sync("settings_load", settings_load),
    sync("settings_save", settings_save),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace zoph
