// The typed encoders against the JSON encoder: typed messages with values drawn from the input
// (texts of any length and bytes, ids, numbers out of range, NaN and infinities, rotations of any
// length, any count of acknowledgements) give the very bytes their JSON form gives, for each of
// the flags a sender uses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "support/outgoing_form.hpp"

namespace {

namespace out = zoph::outgoing;

out::Id id(FuzzedDataProvider& in) {
    out::Id v{};
    const auto bytes = in.ConsumeBytes<std::uint8_t>(16);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

// Any double, its bits taken as they come (NaN, infinities and denormals included).
double real(FuzzedDataProvider& in) {
    const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

out::Vec3 vec3(FuzzedDataProvider& in) { return {real(in), real(in), real(in)}; }
out::Rotation rotation(FuzzedDataProvider& in) { return {real(in), real(in), real(in), real(in)}; }
out::AgentData agent(FuzzedDataProvider& in) { return {id(in), id(in)}; }

// Texts up to past the longest a field holds, so that the cut is covered too.
std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(70000); }

out::Message message(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            out::AgentUpdate m;
            m.agent = agent(in);
            m.body_rotation = rotation(in);
            m.head_rotation = rotation(in);
            m.state = in.ConsumeIntegral<std::uint8_t>();
            m.camera_center = vec3(in);
            m.camera_at_axis = vec3(in);
            m.camera_left_axis = vec3(in);
            m.camera_up_axis = vec3(in);
            m.far = real(in);
            m.control_flags = in.ConsumeIntegral<std::uint32_t>();
            m.flags = in.ConsumeIntegral<std::uint8_t>();
            return m;
        }
        case 1:
            return out::ChatFromViewer{agent(in), text(in), in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::int32_t>()};
        case 2: {
            out::ImprovedInstantMessage m;
            m.agent = agent(in);
            m.from_group = in.ConsumeBool();
            m.to_agent_id = id(in);
            m.parent_estate_id = in.ConsumeIntegral<std::uint32_t>();
            m.region_id = id(in);
            m.position = vec3(in);
            m.offline = in.ConsumeIntegral<std::uint8_t>();
            m.dialog = in.ConsumeIntegral<std::uint8_t>();
            m.id = id(in);
            m.timestamp = in.ConsumeIntegral<std::uint32_t>();
            m.from_agent_name = in.ConsumeRandomLengthString(300);
            m.message = text(in);
            m.binary_bucket = text(in);
            m.estate_id = in.ConsumeIntegral<std::uint32_t>();
            return m;
        }
        case 3:
            return out::CompletePingCheck{in.ConsumeIntegral<std::uint8_t>()};
        default: {
            out::PacketAck m;
            const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 300);
            for (std::size_t i = 0; i < n; ++i) m.ids.push_back(in.ConsumeIntegral<std::uint32_t>());
            return m;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tmpl = zoph::embedded_message_template();
    FuzzedDataProvider in(data, size);
    const std::uint32_t sequence = in.ConsumeIntegral<std::uint32_t>();
    const out::Message m = message(in);
    const zoph::Json form = zoph::testing::json_form(m);
    for (std::uint8_t flags : {std::uint8_t{0}, zoph::PACKET_FLAG_RELIABLE, std::uint8_t{0xF0}}) {
        auto typed = out::encode(*tmpl, m, sequence, flags);
        auto json = zoph::encode_message(*tmpl, out::message_name(m), form, sequence, flags);
        if (!typed || !json || *typed != *json) __builtin_trap();
    }
    return 0;
}
