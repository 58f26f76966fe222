#include "bridge/session/session_prefs.hpp"

#include <sodium.h>

#include <cstring>

#include "codec/xmlrpc.hpp"

namespace zoph {

std::atomic<std::uint8_t> MAX_MATURITY{1};
RadarAlerts RADAR_ALERTS;
std::atomic<bool> DATA_SAVER{false};

std::optional<std::uint8_t> parse_maturity_level(std::string_view text) {
    std::string t(trim_unicode_space(text));
    for (auto& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "g" || t == "pg" || t == "general") return 0;
    if (t == "m" || t == "mature" || t == "moderate") return 1;
    if (t == "a" || t == "adult") return 2;
    return std::nullopt;
}

ThrottleProfile throttle_profile(bool data_saver) {
    if (data_saver) return {{100000.0f, 10000.0f, 4000.0f, 4000.0f, 100000.0f, 4000.0f, 100000.0f}};
    return {{100000.0f, 10000.0f, 4000.0f, 4000.0f, 446000.0f, 4000.0f, 140000.0f}};
}

Json build_agent_throttle(const std::string& agent_id, const std::string& session_id, std::uint32_t circuit_code,
                          bool data_saver) {
    auto profile = throttle_profile(data_saver);
    unsigned char bytes[28];
    for (int i = 0; i < 7; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &profile.rates[i], 4);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    std::string b64(sodium_base64_encoded_len(sizeof bytes, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"CircuitCode", circuit_code}}})},
                {"Throttle", Json::array({{{"GenCounter", 0}, {"Throttles", b64}}})}};
}

}  // namespace zoph
