#pragma once
// The bodies of the messages the objects room sends, in the MessageJson blocks form: asking for
// objects and their properties, selecting, returning, deleting, touching and paying objects.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// RequestMultipleObjects, 200 ids per message, in order.
std::vector<Json> request_multiple_objects_bodies(const std::string& agent_id, const std::string& session_id,
                                                  const std::vector<std::uint32_t>& ids);
// ObjectSelect and ObjectDeselect (the same body): one ObjectData instance per local id.
Json object_select_body(const std::string& agent_id, const std::string& session_id, std::span<const std::uint32_t> ids);
// DeRezObject returning the object to its owner (Destination 9, one packet, nil ids).
Json derez_return_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id);
// ObjectDelete without force.
Json object_delete_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id);
// ObjectGrab and ObjectDeGrab of a touch: no offset, the surface "not known" (-1 face and UVs).
Json object_grab_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id);
Json object_degrab_body(const std::string& agent_id, const std::string& session_id, std::uint32_t local_id);
Json properties_family_body(const std::string& agent_id, const std::string& session_id, const std::string& object_id);
Json pay_price_body(const std::string& object_id);
// MoneyTransferRequest paying an object (TransactionType 5008); the name, cut to 254 bytes on a
// character boundary, is the description.
Json object_payment_body(const std::string& agent_id, const std::string& session_id, const std::string& object_id,
                         std::int32_t amount, std::string_view object_name);

}  // namespace zoph
