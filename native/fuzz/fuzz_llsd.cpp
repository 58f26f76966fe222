// Response bodies (LLSD XML or JSON): reading must never crash, whole or as it streams in pieces,
// and what the writer makes of any value read must be readable again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/llsd.hpp"
#include "codec/llsd_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string_view content_type = "application/llsd+xml";
    // A leading 'J' picks JSON and is dropped before decoding; every other input is read whole as
    // LLSD XML.
    if (!body.empty() && body.front() == 'J') {
        content_type = "application/llsd+json";
        body.remove_prefix(1);
    }
    // Each element is dumped with the replace handler, because a strict dump throws on invalid
    // UTF-8 and that would end the run.
    zoph::LlsdArrayStream reader({{"folders", "*", "items"}, {"folders", "*", "categories"}},
                                 [](std::size_t, std::size_t, zoph::Json&& e) {
                                     (void)e.dump(-1, ' ', false, zoph::Json::error_handler_t::replace);
                                 },
                                 std::uint64_t(1) << 30, std::uint64_t(1) << 20);
    reader.keep_members(0, {"item_id", "name", "type"});
    reader.set_content_type(content_type);
    // Cutting at the middle lets the break fall inside a tag, number or text: 5 bytes are fed as 2
    // and 3. A refused piece skips finish, but the whole-body read below still runs.
    const std::size_t half = body.size() / 2;
    if (reader.feed(body.substr(0, half)) && reader.feed(body.substr(half))) {
        auto rest = reader.finish();
        if (rest.ok) (void)rest.value.dump(-1, ' ', false, zoph::Json::error_handler_t::replace);
    }
    auto result = zoph::decode_response_body(body, content_type);
    if (!result.ok) return 0;
    (void)result.value.dump(-1, ' ', false, zoph::Json::error_handler_t::replace);
    auto again = zoph::decode_response_body(zoph::json_to_llsd_xml(result.value), "application/llsd+xml");
    // Depth is the one accepted refusal. It is matched by its exact text, so rewording the
    // decoder's message would make this trap.
    if (!again.ok && again.error != "LLSD XML nested too deeply") __builtin_trap();
    return 0;
}
