#pragma once
// The messages a resident sends every second or on every action, in typed form: written straight
// into their datagrams by the codec's MessageWriter (codec/mod.hpp), with no JSON tree between the
// sender and the bytes. Each gives the bytes encode_message gives for the same values in their
// JSON form. Plain data: ids are their 16 bytes (uuid_bytes turns a text into them), texts are
// written by the rule of variable_text_field, byte fields as they are.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/mod.hpp"
#include "codec/template.hpp"

namespace zoph::outgoing {

using Id = std::array<std::uint8_t, 16>;
using Vec3 = std::array<double, 3>;
using Rotation = std::array<double, 4>;  // x, y, z, w

// The AgentData block most of them open with.
struct AgentData {
    Id agent_id{};
    Id session_id{};
    // From the ids' texts, by the rule of uuid_bytes.
    static AgentData of(std::string_view agent_id, std::string_view session_id) {
        return {uuid_bytes(agent_id), uuid_bytes(session_id)};
    }
};

struct AgentUpdate {
    AgentData agent;
    Rotation body_rotation{0, 0, 0, 1};
    Rotation head_rotation{0, 0, 0, 1};
    std::uint8_t state = 0;
    Vec3 camera_center{};
    Vec3 camera_at_axis{1, 0, 0};
    Vec3 camera_left_axis{0, 1, 0};
    Vec3 camera_up_axis{0, 0, 1};
    double far = 0;
    std::uint32_t control_flags = 0;
    std::uint8_t flags = 0;
};

struct ChatFromViewer {
    AgentData agent;
    std::string message;  // text
    std::uint8_t type = 1;
    std::int32_t channel = 0;
};

struct ImprovedInstantMessage {
    AgentData agent;
    bool from_group = false;
    Id to_agent_id{};
    std::uint32_t parent_estate_id = 0;
    Id region_id{};
    Vec3 position{};
    std::uint8_t offline = 0;
    std::uint8_t dialog = 0;
    Id id{};
    std::uint32_t timestamp = 0;
    std::string from_agent_name;             // text
    std::string message;                     // text
    std::string binary_bucket{std::string(1, '\0')};  // bytes
    std::uint32_t estate_id = 0;
};

// The answer to a StartPingCheck.
struct CompletePingCheck {
    std::uint8_t ping_id = 0;
};

struct PacketAck {
    std::vector<std::uint32_t> ids;  // at most 255 are written
};

using Message = std::variant<AgentUpdate, ChatFromViewer, ImprovedInstantMessage, CompletePingCheck, PacketAck>;

// The template name of a typed message.
const char* message_name(const Message& message);

// The datagram, as encode_message makes it (flags likewise); none when the template lacks the
// message or its fields differ from the typed form's.
std::optional<Bytes> encode(const MessageTemplate& tmpl, const Message& message, std::uint32_t sequence, std::uint8_t flags);

}  // namespace zoph::outgoing
