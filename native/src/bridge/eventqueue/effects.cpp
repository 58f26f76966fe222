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
#include "core/events.hpp"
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
// How long the region a teleport left may take to answer again before the connection counts as lost.
constexpr std::uint64_t kReturnWaitMs = 15000;
// How long a teleport under way may go without news before it is given up.
constexpr std::uint64_t kTeleportNewsWaitMs = 25000;
constexpr std::uint64_t kWatchTickMs = 500;

void spawn_detached(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(runtime(), std::move(body), asio::detached);
}

// The circuit's state is the region left's again: its simulator, capabilities, square and name;
// its handshake is to be answered anew, and what belonged to the destination is forgotten.
void back_to_region_left(CircuitState& s, CircuitState::RegionLeft left) {
    s.sim_ip = std::move(left.sim_ip);
    s.sim_port = left.sim_port;
    s.caps = std::move(left.caps);
    s.region_grid = left.grid;
    s.region_name = std::move(left.name);
    s.region_id = std::move(left.id);
    s.region_access = left.access;
    if (left.position) s.position = left.position;
    ++s.region_visit;
    s.region_ready = false;
    s.land.parcel_push_seq = 0;
    s.land.parcel_payload_hash = 0;
    s.land.parcel.reset();
    Circuit::clear_objects(s.objects);
    s.avatar.avatar_positions.clear();
    s.neighbour_sims.clear();
}

void lose_connection(const std::shared_ptr<Circuit>& circuit) {
    emit_if_live(circuit.get(), "session-lost",
                 Json{{"reason", "Lost connection to the region."}, {"kind", kSessionConnectionLost}});
}

// Back on the region the teleport left, its destination silent: the circuit is pointed
// at it again, the destination's event queue stops, and the region is entered anew. When that
// region does not answer either, the connection is lost.
asio::awaitable<void> return_to_region_left(std::shared_ptr<Circuit> circuit, std::shared_ptr<AppState> app,
                                            CircuitState::RegionLeft::Way way, std::string agent_id, std::string session_id,
                                            std::uint32_t code, std::uint64_t visit, ClockTicker& ticker) {
    circuit->set_sim_address(way.address);
    circuit->reset_reliability();
    const EffectServices services = effect_services();
    if (app && services.clear_voice_neighbours) services.clear_voice_neighbours(*app);
    std::optional<EventQueueHandle> queue;
    {
        std::lock_guard lock(circuit->event_queue_mutex);
        queue = std::move(circuit->event_queue);
        circuit->event_queue.reset();
    }
    if (queue && queue->stop) queue->stop();
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: back to the region left");
    co_await send_circuit_handshake(circuit, agent_id, session_id, code);
    if (way.entry) {
        std::string seed = way.entry->first;
        std::string sim_ip = way.entry->second;
        spawn_detached([app, circuit, seed, sim_ip]() -> asio::awaitable<void> {
            co_await region_cross_task(app, seed, sim_ip, circuit);
        });
    }
    for (std::uint64_t waited = 0; waited < kReturnWaitMs; waited += kWatchTickMs) {
        co_await ticker.sleep(kWatchTickMs);
        bool answered = false, moved_on = false;
        circuit->with_state([&](CircuitState& s) {
            answered = s.region_ready;
            moved_on = s.region_visit != visit;
        });
        if (answered || moved_on) co_return;
    }
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: the region left did not answer either; the connection is lost");
    lose_connection(circuit);
}

// A teleport waiting for its destination to answer ends, with words, when the destination stays
// silent; the resident is then back where the teleport began, and whatever the destination says
// later is refused (the circuit is pinned to the region left and the destination's region entry
// installs nothing).
void watch_arrival(const std::shared_ptr<Circuit>& circuit, const std::shared_ptr<AppState>& app) {
    std::optional<std::uint64_t> move;
    circuit->with_state([&](CircuitState& s) {
        if (s.arrival_pending) move = s.arrival_move;
    });
    if (!move) return;
    circuit->spawn_task([circuit, app, move = *move]() -> asio::awaitable<void> {
        ClockTicker ticker(circuit->clock_handle());
        co_await ticker.sleep(kArrivalWaitMs);
        bool silent = false, back = false;
        std::optional<CircuitState::RegionLeft::Way> way;
        std::string agent_id, session_id;
        std::uint32_t code = 0;
        std::uint64_t visit = 0;
        circuit->with_state([&](CircuitState& s) {
            if (!s.arrival_pending || s.arrival_move != move) return;
            s.arrival_pending.reset();
            s.teleport_abandoned = true;
            silent = true;
            if (!s.region_left || !s.region_left->way) return;
            way = std::move(s.region_left->way);
            back_to_region_left(s, std::move(*s.region_left));
            s.region_left.reset();
            back = true;
            agent_id = s.agent_id;
            session_id = s.session_id;
            code = s.circuit_code;
            visit = s.region_visit;
        });
        if (!silent) co_return;
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: the destination did not answer; the teleport is over");
        emit_if_live(circuit.get(), "teleport-failed",
                     Json{{"reason", "The destination region did not answer."}, {"source", "arrival"}});
        if (!back) {
            lose_connection(circuit);
            co_return;
        }
        co_await return_to_region_left(circuit, app, std::move(*way), std::move(agent_id), std::move(session_id), code, visit,
                                       ticker);
    });
}

Json teleport_cancel_body(const std::string& agent_id, const std::string& session_id) {
    Json info{{"AgentID", agent_id}, {"SessionID", session_id}};
    return Json{{"Info", Json::array({std::move(info)})}};
}

// A teleport under way that brings no news for too long is given up: the simulator is asked to
// cancel it, the resident is told, and its late news changes nothing. One wait runs per circuit.
void watch_teleport_news(const std::shared_ptr<Circuit>& circuit) {
    bool start = false;
    circuit->with_state([&](CircuitState& s) {
        if (!s.teleport_under_way || s.teleport_watched) return;
        s.teleport_watched = true;
        start = true;
    });
    if (!start) return;
    circuit->spawn_task([circuit]() -> asio::awaitable<void> {
        ClockTicker ticker(circuit->clock_handle());
        std::uint64_t seen = 0, quiet = 0;
        bool first = true;
        for (;;) {
            co_await ticker.sleep(kWatchTickMs);
            bool over = false, give_up = false;
            std::string agent_id, session_id;
            circuit->with_state([&](CircuitState& s) {
                if (first || s.teleport_news != seen) {
                    first = false;
                    seen = s.teleport_news;
                    quiet = 0;
                } else {
                    quiet += kWatchTickMs;
                }
                over = !s.teleport_under_way;
                give_up = !over && quiet >= kTeleportNewsWaitMs;
                if (over || give_up) s.teleport_watched = false;
                if (!give_up) return;
                s.teleport_under_way = false;
                s.teleport_abandoned = true;
                s.teleport_target.reset();
                agent_id = s.agent_id;
                session_id = s.session_id;
            });
            if (over) co_return;
            if (!give_up) continue;
            if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: no news of the teleport for too long; cancelled");
            co_await circuit->send_message("TeleportCancel", teleport_cancel_body(agent_id, session_id), true);
            emit_if_live(circuit.get(), "teleport-failed",
                         Json{{"reason", "The teleport did not finish."}, {"source", "timeout"}});
            co_return;
        }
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
        if (emit->name == "teleport-started" || emit->name == "teleport-progress") watch_teleport_news(circuit);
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
        // The way back to the region a teleport left is noted by the move that left it; a later
        // move before any destination answered leaves it as it is.
        CircuitState::RegionLeft::Way way{circuit->sim_address(), std::nullopt};
        {
            std::lock_guard lock(circuit->region_entry_mutex);
            way.entry = circuit->region_entry;
        }
        circuit->with_state([&](CircuitState& s) {
            if (s.region_left && !s.region_left->way) s.region_left->way = std::move(way);
        });
        circuit->set_sim_address(*target);
        circuit->reset_reliability();
        if (app && services.clear_voice_neighbours) services.clear_voice_neighbours(*app);
        co_await send_circuit_handshake(circuit, move->agent_id, move->session_id, move->circuit_code);
        watch_arrival(circuit, app);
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
