#pragma once
// Simulator messages the test grid sends on demand, one control line each:
//   chat SOURCE TYPE NAME|TEXT     SOURCE agent, self, object, system or region;
//                                  TYPE whisper, say, shout or typing
//   alert TEXT                     AlertMessage
//   agent-alert TEXT               AgentAlertMessage
//   restart minutes|seconds N [REGION NAME]
//                                  AlertMessage with RegionRestartMinutes/-Seconds
//   handshake FLAGS [EXTENDED]     RegionHandshake with RegionFlags (and RegionFlagsExtended)
//   simstats FPS DILATION          SimStats
//   ping N                         StartPingCheck
//   kick REASON                    KickUser
//   system-kick self|other         SystemKickUser naming the agent or another resident
//   name-reply ID FIRST [LAST]     UUIDNameReply
#include <string>

namespace zoph::grid {

class Simulator;

// The resident and the object whose lines `chat agent` and `chat object` send.
inline constexpr const char* kScriptedResidentId = "5c1e0000-0000-4000-8000-00000000a001";
inline constexpr const char* kScriptedObjectId = "5c1e0000-0000-4000-8000-00000000b001";
inline constexpr const char* kScriptedOwnerId = "5c1e0000-0000-4000-8000-00000000a002";
inline constexpr const char* kScriptedRegionName = "Zoph Test Region";

// Sends the message a control line asks for to the region's last sender, naming that agent where
// the message names one; false when no one has spoken to the region, the line is not one of the
// commands above or its arguments do not read.
bool send_scripted(Simulator& sim, const std::string& line);

}  // namespace zoph::grid
