/*
 * Turns a typed outgoing message into the JSON object that the JSON encoder takes, so that the
 * bytes of the two writers can be compared. json_form visits the variant and picks the overload
 * for the message held, and the small helpers above it shape bytes, texts, vectors, rotations and
 * ids. A block is an array of objects, so one that occurs once is an array of one. A new field
 * belongs here as the template gives it, not as copied from the typed writer, or both sides could
 * share one mistake.
 */
#pragma once
// The JSON form of a typed message (codec/outgoing.hpp), written field by field from the template
// apart from the typed writer: the form a sender would have built for the same values, which the
// JSON encoder must turn into the same bytes. Shared by the codec tests and the fuzz targets.
#include <string>
#include <string_view>
#include <variant>

#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/text.hpp"
#include "core/json.hpp"

namespace zoph::testing {

namespace out = outgoing;

// Base64 carries raw bytes through JSON, whose strings must be UTF-8; the cast only changes the
// pointer type, and the explicit size keeps embedded zero bytes.
inline std::string b64(std::string_view bytes) {
    return codec_text::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// The width differs by field: the callers below pass 1 for FromAgentName and 2 for both Message
// fields.
inline Json text(std::string_view t, std::uint8_t width) { return variable_text_field(t, width); }
inline Json v3(const out::Vec3& v) { return Json::array({v[0], v[1], v[2]}); }
inline Json v4(const out::Rotation& v) { return Json::array({v[0], v[1], v[2], v[3]}); }
// Needs 16 bytes and writes two lowercase digits for each, high half first: byte 0x0a becomes
// "0a". The hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters
// in all.
inline std::string id_text(const out::Id& id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[id[i] >> 4]);
        s.push_back(hex[id[i] & 0xF]);
    }
    return s;
}
inline Json agent_data(const out::AgentData& a) { return Json::array({{{"AgentID", id_text(a.agent_id)}, {"SessionID", id_text(a.session_id)}}}); }

// The JSON form a sender would have built for the same values (texts by variable_text_field).
inline Json json_form(const out::Message& message) {
    // std::visit needs a call that fits each alternative of the variant, so a message type added
    // there without an overload here stops the build instead of being skipped at run time.
    struct Form {
        Json operator()(const out::AgentUpdate& m) const {
            return {{"AgentData", Json::array({{{"AgentID", id_text(m.agent.agent_id)},
                                                {"SessionID", id_text(m.agent.session_id)},
                                                {"BodyRotation", v4(m.body_rotation)},
                                                {"HeadRotation", v4(m.head_rotation)},
                                                {"State", m.state},
                                                {"CameraCenter", v3(m.camera_center)},
                                                {"CameraAtAxis", v3(m.camera_at_axis)},
                                                {"CameraLeftAxis", v3(m.camera_left_axis)},
                                                {"CameraUpAxis", v3(m.camera_up_axis)},
                                                {"Far", m.far},
                                                {"ControlFlags", m.control_flags},
                                                {"Flags", m.flags}}})}};
        }
        Json operator()(const out::ChatFromViewer& m) const {
            return {{"AgentData", agent_data(m.agent)},
                    {"ChatData", Json::array({{{"Message", text(m.message, 2)}, {"Type", m.type}, {"Channel", m.channel}}})}};
        }
        Json operator()(const out::ImprovedInstantMessage& m) const {
            return {{"AgentData", agent_data(m.agent)},
                    {"MessageBlock", Json::array({{{"FromGroup", m.from_group},
                                                   {"ToAgentID", id_text(m.to_agent_id)},
                                                   {"ParentEstateID", m.parent_estate_id},
                                                   {"RegionID", id_text(m.region_id)},
                                                   {"Position", v3(m.position)},
                                                   {"Offline", m.offline},
                                                   {"Dialog", m.dialog},
                                                   {"ID", id_text(m.id)},
                                                   {"Timestamp", m.timestamp},
                                                   {"FromAgentName", text(m.from_agent_name, 1)},
                                                   {"Message", text(m.message, 2)},
                                                   {"BinaryBucket", b64(m.binary_bucket)}}})},
                    {"EstateBlock", Json::array({{{"EstateID", m.estate_id}}})}};
        }
        Json operator()(const out::CompletePingCheck& m) const { return {{"PingID", Json::array({{{"PingID", m.ping_id}}})}}; }
        // Here the block repeats, one object per id: ids 7 and 9 give [{"ID":7},{"ID":9}].
        // Starting from Json::array() makes an empty list come out as [] and not as null.
        Json operator()(const out::PacketAck& m) const {
            Json packets = Json::array();
            for (std::uint32_t id : m.ids) packets.push_back({{"ID", id}});
            return {{"Packets", packets}};
        }
    };
    return std::visit(Form{}, message);
}

}  // namespace zoph::testing
