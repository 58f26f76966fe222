#pragma once
// The legacy profile and info requests sent to the live region: AvatarPropertiesRequest, the
// four GenericMessage methods (picks, classifieds, notes, pick details), ClassifiedInfoRequest,
// ParcelInfoRequest, GroupProfileRequest and AvatarNotesUpdate. Each is one reliable message;
// the answers come back as events of the message arms.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

class Circuit;
struct NamesState;

// The notes as AvatarNotesUpdate carries them: at most this many UTF-8 bytes and a NUL.
inline constexpr std::size_t kMaxNotesBytes = 65534;

// GenericMessage with the method and the parameters, each text followed by one NUL byte.
Json generic_message_blocks(std::string_view agent_id, std::string_view session_id, std::string_view method,
                            const std::vector<std::string>& params);
boost::asio::awaitable<void> send_generic_message(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                  std::string session_id, std::string method,
                                                  std::vector<std::string> params);

// AgentData {AgentID, SessionID} plus one data block holding one field (AvatarPropertiesRequest
// puts its AvatarID into AgentData instead).
Json avatar_properties_request_blocks(std::string_view agent_id, std::string_view session_id, std::string_view avatar_id);
// Remembers an AvatarPropertiesRequest for the avatar, so that its reply is taken.
void note_properties_request(NamesState& names, std::string_view avatar_id, std::uint64_t now_ms);
Json info_request_blocks(std::string_view agent_id, std::string_view session_id, std::string_view block,
                         std::string_view field, std::string_view id);
Json avatar_notes_update_blocks(std::string_view agent_id, std::string_view session_id, std::string_view target_id,
                                std::string_view notes);

}  // namespace zoph
