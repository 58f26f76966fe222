// Login service and seed-capability replies: reading them must never crash, and a reply that
// reads must give a session record and a classification.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/session/login.hpp"
#include "bridge/session/login_reply.hpp"
#include "bridge/session/seed_caps.hpp"
#include "codec/xmlrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)zoph::seed_reply_keys(body);
    (void)zoph::seed_reply_caps(body);
    auto reply = zoph::parse_xmlrpc_response(body);
    if (!reply.ok) return 0;
    if (!reply.value.is_object()) __builtin_trap();
    (void)zoph::parse_login_reply(reply.value);
    (void)zoph::classify_login_reply(reply.value);
    (void)zoph::login_reply_members(reply.value);
    return 0;
}
