#include "commands/circuits.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>

#include "bridge/circuit/circuit.hpp"
#include "bridge/circuit/receive.hpp"
#include "core/clock.hpp"
#include "bridge/session/session_hooks.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "bridge/util.hpp"

namespace zoph::commands {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint64_t HANDSHAKE_TIMEOUT_MS = 12000;
// The wait wakes on the first datagram; this only bounds one sleep of the clock between two looks.
constexpr std::uint64_t HANDSHAKE_WAKE_CHECK_MS = 1000;

// A member read as text: a string unchanged, a number as its decimal text, else empty.
std::string member_text(const Json& params, const char* key) {
    const Json* it = json_member(params, key);
    if (!it) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

// A non-negative integer member, 0 when absent, negative or fractional.
std::uint64_t member_unsigned(const Json& params, const char* key) {
    const Json* it = json_member(params, key);
    if (!it) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

using Answered = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits until the circuit has received more than `baseline` datagrams or the handshake time is
// up; true when it has. Run on a strand: the two waits of each round complete, and cancel each
// other, one at a time.
asio::awaitable<bool> wait_for_first_datagram(std::shared_ptr<Circuit> circuit, std::shared_ptr<Answered> answer,
                                              std::uint64_t baseline) {
    ClockTicker ticker(circuit->clock_handle());
    const std::uint64_t deadline = ticker.now_ms() + HANDSHAKE_TIMEOUT_MS;
    for (;;) {
        if (circuit->receive_count.load() > baseline) co_return true;
        const std::uint64_t now = ticker.now_ms();
        if (now >= deadline) co_return circuit->receive_count.load() > baseline;
        co_await (ticker.sleep(std::min(deadline - now, HANDSHAKE_WAKE_CHECK_MS)) ||
                  answer->async_receive(asio::as_tuple(asio::use_awaitable)));
    }
}

Json position_json(const Vec3d& p) {
    auto coord = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    return Json{{"x", coord(p.x)}, {"y", coord(p.y)}, {"z", coord(p.z)}};
}

}  // namespace

asio::awaitable<CommandResult> sl_start_session(Args args) {
    auto app = args.app();
    const Json params = args.json("params");
    const std::string sim_ip = json_to_ip_string(params.is_object() && params.contains("simIp") ? params["simIp"] : Json());
    const auto sim_port = static_cast<std::uint16_t>(member_unsigned(params, "simPort") & 0xFFFF);
    const std::string agent_id = member_text(params, "agentId");
    const std::string session_id = member_text(params, "sessionId");
    const auto circuit_code = static_cast<std::uint32_t>(member_unsigned(params, "circuitCode") & 0xFFFFFFFFu);
    if (agent_id.empty() || session_id.empty() || circuit_code == 0)
        co_return CommandResult::fail("agentId, sessionId and circuitCode are required");
    // The handshake carries the circuit code and the session id: it goes only to a simulator
    // address as the login gave it (no name is looked up) that may be used as a target, and a
    // refused address leaves the running session alone.
    if (auto target = parse_socket_address(sim_ip, sim_port); !target || !sim_target_allowed(*target))
        co_return CommandResult::fail("Invalid sim_ip or sim_port");

    std::unordered_map<std::string, std::string> caps;
    std::size_t caps_count = 0;
    if (params.is_object()) {
        if (auto it = params.find("caps"); it != params.end() && it->is_object()) {
            caps_count = it->size();
            for (const auto& [name, url] : it->items())
                if (url.is_string()) caps[name] = url.get<std::string>();
        }
    }

    auto previous = app->take_all_circuits();
    if (!previous.empty() && diaglog_enabled())
        diaglog_write(kCoreLogTag, "session start: closing " + std::to_string(previous.size()) + " previous circuit(s)");
    for (auto& c : previous) shutdown_circuit(c);
    previous.clear();

    SessionParams sp{agent_id, session_id, sim_ip, caps, circuit_code, sim_port};
    auto opened = co_await open_circuit(app, sp, app->message_template, sim_ip, sim_port, true);
    if (!opened.opened) co_return CommandResult::fail(opened.error);
    auto circuit = opened.opened->circuit;
    const std::string key = opened.opened->key;
    app->insert_circuit(key, circuit);
    app->set_current_session(key);

    // Counting datagrams (not comparing times) so a reply in the baseline's millisecond counts.
    // The receiver wakes the wait when the first datagram arrives; the clock only bounds it.
    auto wait_strand = asio::make_strand(runtime());
    auto answer = std::make_shared<Answered>(wait_strand, 1);
    on_next_receive(*circuit, [answer] { answer->try_send(boost::system::error_code{}); });
    const std::uint64_t baseline = circuit->receive_count.load();
    co_await send_circuit_handshake(circuit, agent_id, session_id, circuit_code);
    const bool answered =
        co_await asio::co_spawn(wait_strand, wait_for_first_datagram(circuit, answer, baseline), asio::use_awaitable);

    forget_receive_waiters(*circuit);

    const std::string sim_text = sim_ip + ":" + std::to_string(sim_port);
    if (!answered) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "session start: simulator did not answer handshake at " + sim_text);
        shutdown_circuit(circuit);
        {
            std::lock_guard lock(app->circuits_mutex);
            auto removed = remove_circuit_entry(app->circuits, key);
        }
        // Only this run's session: a newer start made meanwhile stays live.
        app->clear_current_session_if(key);
        co_return CommandResult::fail(
            "The Second Life simulator did not answer the region handshake. Your account login succeeded, but the "
            "in-world connection did not. Please try again.");
    }

    // The first region's seed capability: an event queue that is gone (404) in this region
    // fetches the region's capabilities again from it, as after a region change.
    if (const std::string seed = member_text(params, "seedCapability"); !seed.empty()) {
        std::lock_guard lock(circuit->region_entry_mutex);
        circuit->region_entry = std::pair{seed, sim_ip};
    }
    const std::string eq_url = member_text(params, "eventQueueCapUrl");
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "session start: sim=" + sim_text + " caps=" + std::to_string(caps_count) +
                                       " eventQueue=" + (eq_url.empty() ? "MISSING" : "starting"));
    if (!eq_url.empty()) start_event_queue(app, circuit, app->user_agent, eq_url, session_id);
    if (params.is_object() && params.contains("connected")) {
        Json connected = params["connected"];
        if (connected.is_object())
            if (auto pos = circuit->known_agent_position()) connected["position"] = position_json(*pos);
        emit_event(std::string(kEventPrefix) + "connected", connected);
    }
    report_caps_status(app, caps, "connect");
    asio::co_spawn(runtime(), interest_list_task(app, circuit), asio::detached);
    co_return Json{{"sessionId", key}, {"localPort", circuit->local_port()}, {"sim", sim_text}};
}

asio::awaitable<CommandResult> sl_open_circuit(Args args) {
    auto app = args.app();
    const std::string sim_ip = json_to_ip_string(args.json("simIp"));
    const std::uint16_t sim_port = args.u16("simPort");
    // Raw circuits reach only public simulator addresses unless private hosts are allowed.
    auto opened = co_await open_circuit(app, std::nullopt, app->message_template, sim_ip, sim_port, true);
    if (!opened.opened) co_return CommandResult::fail(opened.error);
    app->insert_circuit(opened.opened->key, opened.opened->circuit);
    co_return Json{{"sessionId", opened.opened->key},
                   {"localPort", opened.opened->local_port},
                   {"sim", sim_ip + ":" + std::to_string(sim_port)}};
}

asio::awaitable<CommandResult> sl_send(Args args) {
    auto app = args.app();
    const std::string key = args.text("sessionId");
    const std::string name = args.text("name");
    const Json blocks = args.json("blocks");
    const bool reliable = args.opt_flag("reliable").value_or(false);
    auto circuit = app->circuit_by_session(key);
    if (!circuit) co_return CommandResult::fail("Unknown circuit session");
    const std::uint32_t seq = circuit->next_seq.fetch_add(1);
    std::optional<std::vector<std::uint8_t>> datagram;
    if (app->message_template)
        datagram = encode_message(*app->message_template, name, blocks, seq, reliable ? PACKET_FLAG_RELIABLE : 0);
    if (!datagram) co_return CommandResult::fail("Unknown or unencodable message: " + name);
    const std::size_t sent = circuit->send_raw_now(*datagram);
    co_return Json{{"seq", seq}, {"bytesSent", sent}};
}

asio::awaitable<CommandResult> sl_send_raw(Args args) {
    auto app = args.app();
    const std::string key = args.text("sessionId");
    const std::string packet = args.text("packet");
    const auto sim_ip = args.opt_text("simIp");
    const auto sim_port = args.opt_u16("simPort");
    auto circuit = app->circuit_by_session(key);
    if (!circuit) co_return CommandResult::fail("Unknown circuit session");
    auto decoded = base64_decode(packet);
    if (!decoded) co_return CommandResult::fail("Invalid base64 packet");
    const std::vector<std::uint8_t> bytes(decoded->begin(), decoded->end());
    if (bytes.empty()) co_return CommandResult::fail("Empty packet");
    std::size_t sent = 0;
    if (sim_ip && sim_port) {
        // An explicit target that is no usable address is refused, never swapped for the
        // circuit's own simulator.
        auto target = parse_socket_address(json_to_ip_string(Json(*sim_ip)), *sim_port);
        if (!target || !sim_target_allowed(*target)) co_return CommandResult::fail("Invalid sim_ip or sim_port");
        sent = circuit->send_to_now(bytes, *target);
    } else {
        sent = circuit->send_raw_now(bytes);
    }
    co_return Json{{"sent", sent > 0}, {"bytesSent", sent}};
}

asio::awaitable<CommandResult> sl_retarget(Args args) {
    auto app = args.app();
    const std::string key = args.text("sessionId");
    const std::string sim_ip = json_to_ip_string(Json(args.text("simIp")));
    const std::uint16_t sim_port = args.u16("simPort");
    auto circuit = app->circuit_by_session(key);
    if (!circuit) co_return CommandResult::fail("Unknown circuit session");
    auto target = parse_socket_address(sim_ip, sim_port);
    if (!target || !sim_target_allowed(*target)) co_return CommandResult::fail("Invalid sim_ip or sim_port");
    circuit->set_sim_address(*target);
    co_return Json{{"ok", true}, {"target", sim_ip + ":" + std::to_string(sim_port)}, {"localPort", circuit->local_port()}};
}

asio::awaitable<CommandResult> sl_close_circuit(Args args) {
    auto app = args.app();
    const std::string key = args.text("sessionId");
    {
        std::lock_guard lock(app->circuits_mutex);
        if (auto circuit = remove_circuit_entry(app->circuits, key)) shutdown_circuit(circuit);
    }
    co_return Json{{"ok", true}};
}

std::span<const CommandEntry> circuits_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("sl_start_session", sl_start_session),
        async_command("sl_open_circuit", sl_open_circuit),
        async_command("sl_send", sl_send),
        async_command("sl_send_raw", sl_send_raw),
        async_command("sl_retarget", sl_retarget),
        async_command("sl_close_circuit", sl_close_circuit),
    };
    return kRows;
}

}  // namespace zoph::commands
