// Event-queue answers into the handlers: a poll's reply body (LLSD XML or JSON) is read as the
// queue reads it and each event goes to its handler. No input may crash a handler, every event
// payload and message must serialise as strict UTF-8, and every send, JSON or typed, must encode
// (a typed one as its JSON form does).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/circuit/circuit.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "codec/llsd.hpp"
#include "typed_sends.hpp"

namespace {

const zoph::Json* member(const zoph::Json& obj, const char* a, const char* b) {
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(a); it != obj.end()) return &*it;
    if (auto it = obj.find(b); it != obj.end()) return &*it;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = zoph::decode_response_body(std::string_view(reinterpret_cast<const char*>(data), size), "");
    if (!decoded.ok) return 0;
    const zoph::Json* events = member(decoded.value, "events", "Events");
    if (!events || !events->is_array()) return 0;
    zoph::CircuitState state;
    state.agent_id = "11111111-2222-3333-4444-555555555555";
    state.session_id = "66666666-7777-8888-9999-000000000000";
    state.groups.group_ids.insert("9a000000-0000-4000-8000-00000000000a");
    state.people.mute_list["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"] = 0;
    for (int round = 0; round < 2; ++round) {
        for (const zoph::Json& event : *events) {
            const zoph::Json* name = member(event, "message", "Message");
            if (!name || !name->is_string()) continue;
            const zoph::Json* body = member(event, "body", "Body");
            zoph::Effects effects;
            zoph::dispatch_event_queue_message(effects, state, name->get<std::string>(), body ? *body : zoph::Json());
            zoph::fuzzing::check_effects(effects);
        }
    }
    return 0;
}
