#pragma once
// Simulator-message arms checked as tables: each row feeds one message to a fresh circuit state
// and compares the effects it answers, in a comparable JSON form.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/effect.hpp"

namespace zoph::testing {

// {"emit", name, "payload"}, {"send", name, "blocks", "reliable"} (a typed send as its datagram reads back), {"resolve": ids}, {"move", ip,
// "port"}, {"enter": seed}, {"interest-list": true} or {"tag"}.
inline Json effects_json(const Effects& effects) {
    Json out = Json::array();
    for (const Effect& e : effects) {
        if (e.is<Effect::Emit>()) {
            out.push_back({{"emit", e.as<Effect::Emit>().name}, {"payload", e.as<Effect::Emit>().payload}});
        } else if (e.is<Effect::Send>()) {
            const auto& s = e.as<Effect::Send>();
            out.push_back({{"send", s.name}, {"blocks", s.blocks}, {"reliable", s.reliable}});
        } else if (e.is<Effect::SendTyped>()) {
            // A typed message as its datagram reads back.
            const auto& s = e.as<Effect::SendTyped>();
            auto datagram = outgoing::encode(*embedded_message_template(), s.message, 1, 0);
            auto back = datagram ? decode_message(*embedded_message_template(), *datagram) : std::nullopt;
            out.push_back({{"send", outgoing::message_name(s.message)}, {"blocks", back ? (*back)["blocks"] : Json()}, {"reliable", s.reliable}});
        } else if (e.is<Effect::ResolveNames>()) {
            out.push_back({{"resolve", e.as<Effect::ResolveNames>().ids}});
        } else if (e.is<Effect::MoveToSim>()) {
            out.push_back({{"move", e.as<Effect::MoveToSim>().sim_ip}, {"port", e.as<Effect::MoveToSim>().sim_port}});
        } else if (e.is<Effect::EnterRegion>()) {
            out.push_back({{"enter", e.as<Effect::EnterRegion>().seed_capability}});
        } else if (e.is<Effect::EnableInterestList>()) {
            out.push_back({{"interest-list", true}});
        } else {
            out.push_back({{"tag", e.tag()}});
        }
    }
    return out;
}

inline Json emit(std::string_view name, Json payload) { return {{"emit", name}, {"payload", std::move(payload)}}; }

struct ArmRow {
    const char* what;
    Json message;
    Json effects;
    std::function<void(CircuitState&)> setup = nullptr;
    std::function<void(const CircuitState&)> check = nullptr;
};

inline void run_arm_rows(const std::vector<ArmRow>& rows, const std::function<CircuitState()>& fresh) {
    for (const ArmRow& row : rows) {
        CircuitState s = fresh();
        if (row.setup) row.setup(s);
        Effects out = dispatch_udp_message(s, row.message);
        EXPECT_EQ(effects_json(out), row.effects) << row.what;
        if (row.check) row.check(s);
    }
}

}  // namespace zoph::testing
