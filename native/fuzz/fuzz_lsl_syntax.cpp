// The region's LSL syntax document (LLSD XML, as the LSLSyntax capability answers): reading it
// and turning it into the editor's result must never crash, and the result must serialise as
// strict UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/scripts/lsl_syntax.hpp"
#include "codec/llsd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = zoph::decode_response_body(std::string_view(reinterpret_cast<const char*>(data), size), "application/llsd+xml");
    if (!decoded.ok) return 0;
    (void)zoph::lsl_syntax_from_document(decoded.value).dump();
    return 0;
}
