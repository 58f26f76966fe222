#pragma once
// What the voice media tests share: a plain HTTP POST to the test grid, and a provisioning body.
#include <string>

#include "codec/llsd.hpp"
#include "support/llsd_post.hpp"

namespace zoph::voice_test {

using Reply = testing::LlsdReply;
inline Reply post(const std::string& url, const std::string& body) { return testing::post_llsd(url, body); }

inline std::string offer_body(const std::string& sdp, const std::string& extra = "<key>channel_type</key><string>local</string>") {
    return "<?xml version=\"1.0\"?><llsd><map><key>jsep</key><map><key>type</key><string>offer</string><key>sdp</key><string>" +
           llsd_escape(sdp) + "</string></map>" + extra + "<key>voice_server_type</key><string>webrtc</string></map></llsd>";
}

}  // namespace zoph::voice_test
