// Response bodies (LLSD XML or JSON): reading must never crash, and what the writer makes of any
// value read must be readable again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/llsd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string_view content_type = "application/llsd+xml";
    if (!body.empty() && body.front() == 'J') {
        content_type = "application/llsd+json";
        body.remove_prefix(1);
    }
    auto result = zoph::decode_response_body(body, content_type);
    if (!result.ok) return 0;
    (void)result.value.dump(-1, ' ', false, zoph::Json::error_handler_t::replace);
    auto again = zoph::decode_response_body(zoph::json_to_llsd_xml(result.value), "application/llsd+xml");
    if (!again.ok && again.error != "LLSD XML nested too deeply") __builtin_trap();
    return 0;
}
