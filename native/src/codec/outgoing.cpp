/*
 * Turns one typed message into a finished datagram. encode finds the definition through the
 * variant's index, opens a MessageWriter on it and lets std::visit pick the write overload, which
 * hands over blocks and values. No overload passes field names, so the order of its calls must
 * follow the order of blocks and fields in the template. The kNames table ties the variant to the
 * template and has to change together with Message.
 */
#include "codec/outgoing.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace zoph::outgoing {

namespace {

void write(MessageWriter& w, const AgentData& a) { w.block().uuid(a.agent_id).uuid(a.session_id); }

void write(MessageWriter& w, const AgentUpdate& m) {
    const auto rotation = [&](const Rotation& q) { w.vector4(q[0], q[1], q[2], q[3]); };
    const auto vector = [&](const Vec3& v) { w.vector(v[0], v[1], v[2]); };
    // The block opened here stays the current one: everything below goes into it, because no
    // further block call follows.
    write(w, m.agent);
    rotation(m.body_rotation);
    rotation(m.head_rotation);
    w.integer(m.state);
    vector(m.camera_center);
    vector(m.camera_at_axis);
    vector(m.camera_left_axis);
    vector(m.camera_up_axis);
    w.real(m.far).integer(m.control_flags).integer(m.flags);
}

void write(MessageWriter& w, const ChatFromViewer& m) {
    write(w, m.agent);
    w.block().text(m.message).integer(m.type).integer(m.channel);
}

void write(MessageWriter& w, const ImprovedInstantMessage& m) {
    write(w, m.agent);
    w.block().integer(m.from_group).uuid(m.to_agent_id).integer(m.parent_estate_id).uuid(m.region_id);
    w.vector(m.position[0], m.position[1], m.position[2]);
    w.integer(m.offline).integer(m.dialog).uuid(m.id).integer(m.timestamp);
    w.text(m.from_agent_name).text(m.message).data(m.binary_bucket);
    w.block().integer(m.estate_id);
    w.block(0);  // MetaData
}

void write(MessageWriter& w, const CompletePingCheck& m) { w.block().integer(m.ping_id); }

void write(MessageWriter& w, const PacketAck& m) {
    const std::size_t n = std::min(m.ids.size(), MAX_VARIABLE_INSTANCES);
    // The instance count goes first, then one id for each instance. With 300 ids n is 255 and the
    // last 45 are left out, so a longer list must be split by the caller.
    w.block(n);
    for (std::size_t i = 0; i < n; ++i) w.integer(m.ids[i]);
}

// The template names, in the order of the alternatives of Message.
constexpr std::array<std::string_view, 5> kNames = {"AgentUpdate", "ChatFromViewer", "ImprovedInstantMessage",
                                                    "CompletePingCheck", "PacketAck"};
// Compares only the counts; the order has to be kept by hand, since the index alone selects the
// name.
static_assert(kNames.size() == std::variant_size_v<Message>);

// The definition of a typed message. The embedded template lives as long as the process, so its
// definitions are looked up once; any other template by name.
const MessageDef* def_of(const MessageTemplate& tmpl, const Message& message) {
    static const std::shared_ptr<const MessageTemplate> embedded = embedded_message_template();
    static const std::array<const MessageDef*, kNames.size()> embedded_defs = [] {
        std::array<const MessageDef*, kNames.size()> defs{};
        for (std::size_t i = 0; i < kNames.size(); ++i) defs[i] = embedded->by_name(kNames[i]);
        return defs;
    }();
    // Compares addresses, not contents: a separately parsed copy of the same text takes the lookup
    // by name.
    if (&tmpl == embedded.get()) return embedded_defs[message.index()];
    return tmpl.by_name(kNames[message.index()]);
}

}  // namespace

// data() ends in a null character because each view covers a whole string literal.
const char* message_name(const Message& message) { return kNames[message.index()].data(); }

std::optional<Bytes> encode(const MessageTemplate& tmpl, const Message& message, std::uint32_t sequence, std::uint8_t flags) {
    const MessageDef* def = def_of(tmpl, message);
    if (!def) return std::nullopt;
    MessageWriter w(*def, sequence, flags);
    std::visit([&](const auto& m) { write(w, m); }, message);
    return w.finish();
}

}  // namespace zoph::outgoing
