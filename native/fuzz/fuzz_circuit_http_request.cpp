// The circuit's local HTTP endpoint reads requests from the network: framing and event payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/circuit/http_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view request(reinterpret_cast<const char*>(data), size);
    (void)zoph::http_request_complete(request);
    if (auto payload = zoph::http_message_payload(request, "key")) (void)payload->dump();
    return 0;
}
