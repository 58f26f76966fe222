/*
 * Defines the preference globals, reads maturity words and builds the AgentThrottle blocks.
 * build_agent_throttle takes its rates from throttle_profile and packs them into 28 bytes; both
 * get the data-saver choice as an argument instead of reading the global.
 */
#include "bridge/session/session_prefs.hpp"


#include <cstring>

#include "codec/xmlrpc.hpp"
#include "codec/text.hpp"

namespace zoph {

std::atomic<std::uint8_t> MAX_MATURITY{1};
RadarAlerts RADAR_ALERTS;
std::atomic<bool> DATA_SAVER{false};

std::optional<std::uint8_t> parse_maturity_level(std::string_view text) {
    // Trimmed and lower-cased first, so " Mature " gives 1; unknown or empty text gives no value,
    // which stays distinct from level 0.
    const std::string t = ascii_lower(trim_unicode_space(text));
    if (t == "g" || t == "pg" || t == "general") return 0;
    if (t == "m" || t == "mature" || t == "moderate") return 1;
    if (t == "a" || t == "adult") return 2;
    return std::nullopt;
}

ThrottleProfile throttle_profile(bool data_saver) {
    // Data saver lowers two rates: task from 446000 to 100000 and asset from 140000 to 100000.
    if (data_saver) return {{100000.0f, 10000.0f, 4000.0f, 4000.0f, 100000.0f, 4000.0f, 100000.0f}};
    return {{100000.0f, 10000.0f, 4000.0f, 4000.0f, 446000.0f, 4000.0f, 140000.0f}};
}

Json build_agent_throttle(const std::string& agent_id, const std::string& session_id, std::uint32_t circuit_code,
                          bool data_saver) {
    auto profile = throttle_profile(data_saver);
    std::uint8_t bytes[28];
    for (int i = 0; i < 7; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &profile.rates[i], 4);
        // Low byte first whatever the host order: 100000.0f is 0x47C35000 and becomes 00 50 C3 47.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"CircuitCode", circuit_code}}})},
                {"Throttle", Json::array({{{"GenCounter", 0}, {"Throttles", codec_text::base64(bytes, sizeof bytes)}}})}};
}

}  // namespace zoph
