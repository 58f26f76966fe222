/*
 * Runs the session's life for the page: login, relogin, logout, the snapshot a starting page
 * restores from, and a few settings. The handlers take the app handle from Args and, where a live
 * circuit matters, ask current_session(), which may be empty. The session journal is the shared
 * record: sl_session_note writes to it and sl_session_snapshot reads it back. The settings go into
 * process-wide values that other code can read at any time, with or without a session.
 */
#include "commands/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/login.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/circuit/network_probe.hpp"
#include "bridge/session/session_journal.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace zoph::commands {

namespace {
// A failed outcome carries only its error on; the result is looked at only when ok is set.
CommandResult answer(const LoginOutcome& o) {
    if (!o.ok) return CommandResult::fail(o.error);
    return o.result;
}
}  // namespace

boost::asio::awaitable<CommandResult> bridge_login(Args args) {
    auto app = args.app();
    Json payload = args.json("payload");
    co_return answer(co_await run_login(app, std::move(payload), std::nullopt));
}

boost::asio::awaitable<CommandResult> bridge_relogin(Args args) {
    auto app = args.app();
    co_return answer(co_await run_relogin(app));
}

boost::asio::awaitable<CommandResult> sl_logout(Args args) {
    auto app = args.app();
    // The error text doubles as the status: an empty string means that the logout went through.
    std::string error = co_await logout_session(app);
    if (!error.empty()) co_return CommandResult::fail(error);
    co_return Json{{"ok", true}};
}

// What a page that starts up needs to come back to the session the core holds.
boost::asio::awaitable<CommandResult> sl_session_snapshot(Args args) {
    auto app = args.app();
    auto live = app->current_session();
    if (!live) co_return Json{{"live", false}};
    Json snap = session_journal().snapshot();
    // The journal keeps a live flag of its own, so it is tested apart from the session pointer;
    // the position is added only where there is a connected object to hold it.
    if (snap.value("live", false) && snap["connected"].is_object()) {
        // JSON has no form for NaN or infinity, so a position with such a coordinate is left out
        // whole.
        if (auto pos = live->known_agent_position(); pos && std::isfinite(pos->x) && std::isfinite(pos->y) && std::isfinite(pos->z))
            snap["connected"]["position"] = Json{{"x", pos->x}, {"y", pos->y}, {"z", pos->z}};
    }
    co_return snap;
}

// A line the page made itself (its outgoing instant message), kept with the session's lines, or
// the answer it gave to a prompt of the events list, the voice call it had as it went, or what it
// read of its conversations.
boost::asio::awaitable<CommandResult> sl_session_note(Args args) {
    Json entry = args.json("entry");
    const bool answer = entry.is_object() && entry.contains("eventId");
    const bool voice = entry.is_object() && entry.contains("voice");
    const bool reading = entry.is_object() && entry.contains("reading");
    // The first match wins: an entry with both eventId and voice goes to note_event. Anything
    // without one of the three keys, even a value that is no object, falls through to note_im.
    const std::string error = answer    ? session_journal().note_event(entry)
                              : voice   ? session_journal().note_voice(entry)
                              : reading ? session_journal().note_reading(entry)
                                        : session_journal().note_im(entry);
    // Leaving here on an error keeps an answer the journal refused from being announced to the
    // other pages.
    if (!error.empty()) co_return CommandResult::fail(error);
    // Every other page of the session shows the answer at once (what the journal kept of it).
    if (answer) {
        Json changes = Json::object();
        // Rebuilds the changes from known keys and types instead of forwarding them: a dialog part
        // with resolved true, seen "yes" and an extra field goes out with resolved alone. A
        // missing part is skipped, but one that loses all its fields is still sent as an empty
        // object.
        for (const char* key : {"dialog", "permission", "prompt", "payment"}) {
            const Json part = entry["changes"].value(key, Json());
            if (!part.is_object()) continue;
            Json kept = Json::object();
            for (const char* flag : {"resolved", "seen"})
                if (part.value(flag, Json()).is_boolean()) kept[flag] = part[flag];
            // The limit counts bytes and not characters, and a longer response is dropped, not
            // shortened.
            if (const Json r = part.value("response", Json()); r.is_string() && r.get<std::string>().size() <= SessionJournal::kMaxAnswerBytes)
                kept["response"] = r;
            changes[key] = std::move(kept);
        }
        emit_event(std::string(kEventPrefix) + "event-answered", Json{{"eventId", entry["eventId"]}, {"changes", std::move(changes)}});
    }
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_network_changed(Args args) {
    auto app = args.app();
    auto live = app->current_session();
    if (!live) co_return Json{{"ok", false}, {"reason", "no session"}};
    // The probe runs detached on the core's runtime, so the command answers without waiting for it
    // and its outcome never reaches the page.
    boost::asio::co_spawn(runtime(), network_change_probe(live), boost::asio::detached);
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_set_max_maturity(Args args) {
    std::string level = args.text("level");
    auto parsed = parse_maturity_level(level);
    // An unknown level returns before the store, so the earlier limit stays in force.
    if (!parsed) co_return CommandResult::fail("unknown maturity level: " + level);
    MAX_MATURITY.store(*parsed);
    co_return Json{{"ok", true}, {"level", level}};
}

boost::asio::awaitable<CommandResult> sl_set_radar_alerts(Args args) {
    bool enabled = args.flag("enabled");
    std::uint32_t range = args.u32("range");
    // Keeps the range within 1 to 1024: 0 becomes 1 and 5000 becomes 1024. The answer carries the
    // adjusted value, so the page can show what really applies.
    range = range == 0 ? 1 : range > 1024 ? 1024 : range;
    RADAR_ALERTS.enabled.store(enabled);
    RADAR_ALERTS.range.store(range);
    co_return Json{{"ok", true}, {"enabled", enabled}, {"range", range}};
}

boost::asio::awaitable<CommandResult> sl_set_data_saver(Args args) {
    auto app = args.app();
    bool enabled = args.flag("enabled");
    // Stored before the session is looked up, so the choice is kept even when nobody is logged in.
    DATA_SAVER.store(enabled);
    bool told = false;
    if (auto live = app->current_session()) {
        std::optional<Json> blocks;
        // The message is only built under with_state and sent after it returns, because the plain
        // lambda cannot await. Without an agent id or a ready region, blocks stays empty and the
        // answer says applied false.
        live->with_state([&](CircuitState& s) {
            if (!s.agent_id.empty() && s.region_ready)
                blocks = build_agent_throttle(s.agent_id, s.session_id, s.circuit_code, enabled);
        });
        if (blocks) {
            co_await live->send_message("AgentThrottle", std::move(*blocks), true);
            told = true;
        }
    }
    if (diaglog_enabled()) {
        diaglog_write(kCoreLogTag, std::string("data saver ") + (enabled ? "on" : "off") +
                                       " (live session told: " + (told ? "true" : "false") + ")");
    }
    co_return Json{{"ok", true}, {"dataSaver", enabled}, {"applied", told}};
}

std::span<const CommandEntry> login_commands() {
    // Static, because the returned span refers to these rows after the function has ended.
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_login", bridge_login),
        async_command("bridge_relogin", bridge_relogin),
        async_command("sl_logout", sl_logout),
        async_command("sl_network_changed", sl_network_changed),
        async_command("sl_session_snapshot", sl_session_snapshot),
        async_command("sl_session_note", sl_session_note),
        async_command("sl_set_max_maturity", sl_set_max_maturity),
        async_command("sl_set_radar_alerts", sl_set_radar_alerts),
        async_command("sl_set_data_saver", sl_set_data_saver),
    };
    return kRows;
}

}  // namespace zoph::commands
