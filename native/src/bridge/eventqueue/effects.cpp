#include "bridge/eventqueue/effects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "bridge/circuit/circuit.hpp"
#include "bridge/eventqueue/eventqueue.hpp"
#include "bridge/http/llsd_post.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/session/session_hooks.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

std::mutex g_services_mutex;
EffectServices g_services;

constexpr std::uint64_t kNameRequestWindowMs = 30000;
// How long a teleport's destination may take to answer its circuit before the teleport is over
// without an arrival.
constexpr std::uint64_t kArrivalWaitMs = 15000;

void spawn_detached(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(runtime(), std::move(body), asio::detached);
}

// A teleport waiting for its destination to answer ends, with words, when the destination stays
// silent: the page then frees its teleport controls instead of waiting for an arrival.
void watch_arrival(const std::shared_ptr<Circuit>& circuit) {
    std::optional<std::uint64_t> move;
    circuit->with_state([&](CircuitState& s) {
        if (s.arrival_pending) move = s.arrival_move;
    });
    if (!move) return;
    circuit->spawn_task([circuit, move = *move]() -> asio::awaitable<void> {
        ClockTicker ticker(circuit->clock_handle());
        co_await ticker.sleep(kArrivalWaitMs);
        bool silent = false;
        circuit->with_state([&](CircuitState& s) {
            if (!s.arrival_pending || s.arrival_move != move) return;
            s.arrival_pending.reset();
            silent = true;
        });
        if (!silent) co_return;
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: the destination did not answer; the teleport is over");
        emit_if_live(circuit.get(), "teleport-failed",
                     Json{{"reason", "The destination region did not answer."}, {"source", "arrival"}});
    });
}

// Keeps the ids not asked for within the window and records them as asked now.
std::vector<std::string> fresh_name_requests(Circuit& circuit, std::vector<std::string> ids) {
    const std::uint64_t now = circuit.now_ms();
    std::vector<std::string> kept;
    std::lock_guard lock(circuit.name_requests_mutex);
    // Entries are kept oldest first and a repeated id never refreshes its time, so the purge
    // stops at the first entry still inside the window. A full table drops its oldest entry.
    auto& asked = circuit.name_requests;
    while (!asked.empty()) {
        const std::uint64_t at = asked.begin()->second;
        const std::uint64_t age = at > now ? 0 : now - at;
        if (age < kNameRequestWindowMs) break;
        asked.pop_oldest();
    }
    for (auto& id : ids) {
        if (id.empty()) continue;
        std::string key = ascii_lower(id);
        if (asked.contains(key)) continue;
        asked.try_emplace(key, now);
        kept.push_back(std::move(id));
    }
    return kept;
}

}  // namespace

void set_effect_services(EffectServices services) {
    std::lock_guard lock(g_services_mutex);
    g_services = std::move(services);
}

EffectServices effect_services() {
    std::lock_guard lock(g_services_mutex);
    return g_services;
}

asio::awaitable<void> apply_effect(Effect effect, std::shared_ptr<Circuit> circuit, std::shared_ptr<AppState> app) {
    if (!circuit) co_return;
    // The two effects of nearly every message first: they need none of the services.
    if (auto* send = std::get_if<Effect::Send>(&effect.value)) {
        co_await circuit->send_message(std::move(send->name), std::move(send->blocks), send->reliable);
        co_return;
    }
    if (auto* send = std::get_if<Effect::SendTyped>(&effect.value)) {
        circuit->send_message_now(send->message, send->reliable);
        co_return;
    }
    if (auto* emit = std::get_if<Effect::Emit>(&effect.value)) {
        stamp_event_payload(emit->name, emit->payload);
        if (emit->name == "disconnected") {
            circuit->logout_seen.store(true);
            // A LogoutReply without a logout in progress (the circuit is still the live one): the
            // region ended the session, which the page hears of as a session the grid ended.
            if (app && app->current_session() == circuit) {
                asio::post(runtime(), [app, circuit] { end_session_after_logout_reply(*app, circuit); });
                co_return;
            }
        }
        emit_if_live(circuit.get(), emit->name, emit->payload);
        co_return;
    }
    const EffectServices services = effect_services();
    if (auto* names = std::get_if<Effect::ResolveNames>(&effect.value)) {
        auto ids = fresh_name_requests(*circuit, std::move(names->ids));
        if (!ids.empty() && services.resolve_display_names) {
            auto resolve = services.resolve_display_names;
            spawn_detached([resolve, app, circuit, ids = std::move(ids)]() -> asio::awaitable<void> {
                co_await resolve(app, circuit, ids);
            });
        }
    } else if (auto* move = std::get_if<Effect::MoveToSim>(&effect.value)) {
        // An address that is not a usable simulator target moves nothing: the session id is
        // never sent to an address the grid had no business naming.
        auto target = parse_socket_address(move->sim_ip, move->sim_port);
        if (!target || !sim_target_allowed(*target)) {
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "circuit: refused to move to an unusable simulator address");
            co_return;
        }
        circuit->set_sim_address(*target);
        circuit->reset_reliability();
        if (app && services.clear_voice_neighbours) services.clear_voice_neighbours(*app);
        co_await send_circuit_handshake(circuit, move->agent_id, move->session_id, move->circuit_code);
        watch_arrival(circuit);
    } else if (auto* enter = std::get_if<Effect::EnterRegion>(&effect.value)) {
        spawn_detached([app, circuit, seed = std::move(enter->seed_capability),
                        sim_ip = std::move(enter->sim_ip)]() -> asio::awaitable<void> {
            co_await region_cross_task(app, seed, sim_ip, circuit);
        });
    } else if (auto* voice = std::get_if<Effect::ProvisionVoice>(&effect.value)) {
        if (services.voice_provision_task) {
            auto task = services.voice_provision_task;
            spawn_detached([task, app, circuit, v = std::move(*voice)]() -> asio::awaitable<void> {
                co_await task(app, v, circuit);
            });
        }
    } else if (auto* invite = std::get_if<Effect::AcceptChatInvitation>(&effect.value)) {
        spawn_detached([app, session_id = std::move(invite->session_id)]() -> asio::awaitable<void> {
            co_await chat_session_accept_invitation(app, session_id);
        });
    } else if (effect.is<Effect::EnableInterestList>()) {
        spawn_detached([app, circuit]() -> asio::awaitable<void> { co_await interest_list_task(app, circuit); });
    } else if (auto* stand = std::get_if<Effect::StandUp>(&effect.value)) {
        if (services.finish_anim_task) {
            auto task = services.finish_anim_task;
            spawn_detached([task, circuit, delay = stand->delay_ms]() -> asio::awaitable<void> {
                co_await task(circuit, delay);
            });
        }
    } else if (auto* outfit = std::get_if<Effect::ReattachOutfit>(&effect.value)) {
        if (services.outfit_reattach_task) {
            auto task = services.outfit_reattach_task;
            spawn_detached([task, app, circuit, delay = outfit->delay_ms]() -> asio::awaitable<void> {
                co_await task(app, circuit, delay);
            });
        }
    }
}

asio::awaitable<void> apply_effects(Effects effects, std::shared_ptr<Circuit> circuit, std::shared_ptr<AppState> app) {
    for (auto& effect : effects) co_await apply_effect(std::move(effect), circuit, app);
}

}  // namespace zoph
