#pragma once
// What a dispatcher asks for while it holds a circuit's session lock: an ordered list of
// effects, carried out by apply_effect (bridge/eventqueue/effects.hpp) once the lock has been
// released. Plain data: arms and handlers build these without knowing how they are run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/outgoing.hpp"
#include "core/json.hpp"

namespace zoph {

struct Effect {
    // Send one template message to the circuit's simulator. `blocks` maps block names to
    // arrays of instances (the MessageJson blocks form).
    struct Send {
        std::string name;
        Json blocks = Json::object();
        bool reliable = true;
    };
    // The same for a message in its typed form (codec/outgoing.hpp).
    struct SendTyped {
        outgoing::Message message;
        bool reliable = true;
    };
    // Emit "corvale-viewer://" + name to the page, if the circuit is still the live one.
    struct Emit {
        std::string name;
        Json payload;
    };
    // Look names up for these agent ids (de-duplicated over 30 seconds per circuit).
    struct ResolveNames {
        std::vector<std::string> ids;
    };
    // Point the circuit at another simulator and handshake with it.
    struct MoveToSim {
        std::string sim_ip;
        std::string agent_id;
        std::string session_id;
        std::uint32_t circuit_code = 0;
        std::uint16_t sim_port = 0;
    };
    // Start the region-entry task with the new region's seed capability.
    struct EnterRegion {
        std::string seed_capability;
        std::string sim_ip;
    };
    // Start voice provisioning for a neighbour region ("ip:port" key).
    struct ProvisionVoice {
        std::string neighbour_key;
        std::string seed_capability;
        std::string sim_ip;
        std::int64_t grid_x = 0;
        std::int64_t grid_y = 0;
    };
    // Accept a group or conference chat invitation.
    struct AcceptChatInvitation {
        std::string session_id;
    };
    // Ask the region for the 360-degree interest list.
    struct EnableInterestList {};
    // Stand the avatar up after a delay.
    struct StandUp {
        std::uint64_t delay_ms = 0;
    };
    // Re-attach the outfit after a delay.
    struct ReattachOutfit {
        std::uint64_t delay_ms = 0;
    };

    // Tag order is part of the contract: a new kind goes last.
    using Variant = std::variant<Send, Emit, ResolveNames, MoveToSim, EnterRegion, ProvisionVoice,
                                 AcceptChatInvitation, EnableInterestList, StandUp, ReattachOutfit, SendTyped>;

    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    Effect(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

    // A reliable Send.
    static Effect send(std::string_view name, Json blocks);
    static Effect emit(std::string_view name, Json payload);

    std::size_t tag() const { return value.index(); }

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T& as() const { return std::get<T>(value); }
    template <class T>
    T& as() { return std::get<T>(value); }
};

using Effects = std::vector<Effect>;

}  // namespace zoph
