/*
 * Builds message bodies as Json from plain ids and amounts, without sending anything or touching
 * shared state. A body is an object keyed by block name, and each block is an array of instances
 * even when there is just one. Small helpers supply the blocks that several messages share, and
 * the public builders add what is particular to theirs. Selecting, returning, deleting and
 * touching name the object by its local id, while the property and payment messages use its full
 * id.
 */
#include "bridge/objects/object_messages.hpp"

#include <algorithm>

#include "bridge/util.hpp"
#include "codec/mod.hpp"

namespace zoph {

namespace {

// Upper bound of ObjectData instances in one request body; the loop below both steps and slices by
// it, so the two cannot drift apart.
constexpr std::size_t kRequestBatch = 200;
constexpr int kReturnToOwner = 9;
constexpr int kPayObject = 5008;

// The block is an array holding one object. object_delete_body writes its own because it needs a
// third field, and pay_price_body carries no agent at all.
Json agent_block(const std::string& agent_id, const std::string& session_id) {
    return Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}});
}

Json one_object(std::uint32_t local_id) { return Json::array({{{"ObjectLocalID", local_id}}}); }

// Shared by grab and degrab, so that both ends of a touch describe the same surface.
Json surface_info() {
    return Json::array({{{"UVCoord", {-1.0, -1.0, 0.0}},
                         {"STCoord", {-1.0, -1.0, 0.0}},
                         {"FaceIndex", -1},
                         {"Position", {0.0, 0.0, 0.0}},
                         {"Normal", {0.0, 0.0, 0.0}},
                         {"Binormal", {0.0, 0.0, 0.0}}}});
}

}  // namespace

std::vector<Json> request_multiple_objects_bodies(const std::string& agent_id, const std::string& session_id,
                                                  const std::vector<std::uint32_t>& ids) {
    std::vector<Json> bodies;
    // 450 ids give three bodies of 200, 200 and 50 instances. An empty list gives no body, so
    // nothing is left to send.
    for (std::size_t at = 0; at < ids.size(); at += kRequestBatch) {
        Json data = Json::array();
        for (std::size_t i = at; i < std::min(ids.size(), at + kRequestBatch); ++i) data.push_back({{"CacheMissType", 0}, {"ID", ids[i]}});
        bodies.push_back(Json{{"AgentData", agent_block(agent_id, session_id)}, {"ObjectData", std::move(data)}});
    }
    return bodies;
}

// Not split into batches: the caller limits the number of ids. An empty span still yields a body,
// with an empty ObjectData array.
Json object_select_body(const std::string& agent_id, const std::string& session_id, std::span<const std::uint32_t> ids) {
    Json data = Json::array();
    for (std::uint32_t id : ids) data.push_back({{"ObjectLocalID", id}});
    return Json{{"AgentData", agent_block(agent_id, session_id)}, {"ObjectData", std::move(data)}};
}

// PacketNumber counts from zero, so 0 of a PacketCount of 1 is the whole request; more objects
// would need more ObjectData instances.
Json derez_return_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id) {
    return Json{{"AgentData", agent_block(agent_id, session_id)},
                {"AgentBlock", Json::array({{{"GroupID", kNilId},
                                             {"Destination", kReturnToOwner},
                                             {"DestinationID", kNilId},
                                             {"TransactionID", kNilId},
                                             {"PacketCount", 1},
                                             {"PacketNumber", 0}}})},
                {"ObjectData", one_object(local_id)}};
}

Json object_delete_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id) {
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"Force", false}}})},
                {"ObjectData", one_object(local_id)}};
}

// ObjectData names its id field LocalID here and in the degrab, not ObjectLocalID as in the
// select, return and delete bodies, so one_object cannot be used.
Json object_grab_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id) {
    return Json{{"AgentData", agent_block(agent_id, session_id)},
                {"ObjectData", Json::array({{{"LocalID", local_id}, {"GrabOffset", {0.0, 0.0, 0.0}}}})},
                {"SurfaceInfo", surface_info()}};
}

Json object_degrab_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id) {
    return Json{{"AgentData", agent_block(agent_id, session_id)},
                {"ObjectData", Json::array({{{"LocalID", local_id}}})},
                {"SurfaceInfo", surface_info()}};
}

Json properties_family_body(const std::string& agent_id, const std::string& session_id, const std::string& object_id) {
    return Json{{"AgentData", agent_block(agent_id, session_id)},
                {"ObjectData", Json::array({{{"RequestFlags", 0}, {"ObjectID", object_id}}})}};
}

Json pay_price_body(const std::string& object_id) {
    return Json{{"ObjectData", Json::array({{{"ObjectID", object_id}}})}};
}

// The agent is both the sender in AgentData and the payer in SourceID. The amount goes in
// unchanged, so its range is for the caller to check.
Json object_payment_body(const std::string& agent_id, const std::string& session_id, const std::string& object_id,
                         std::int32_t amount, std::string_view object_name) {
    return Json{{"AgentData", agent_block(agent_id, session_id)},
                {"MoneyData", Json::array({{{"SourceID", agent_id},
                                            {"DestID", object_id},
                                            {"Flags", 0},
                                            {"Amount", amount},
                                            {"AggregatePermNextOwner", 0},
                                            {"AggregatePermInventory", 0},
                                            {"TransactionType", kPayObject},
                                            {"Description", variable_text_field(object_name)}}})}};
}

}  // namespace zoph
