// News feeds and the destination guide as a web service may answer: an RSS or Atom document, or
// the guide's JSON (first byte 'D'). Reading must never crash, and every answer must serialise
// as strict UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/feeds/feeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (!body.empty() && body.front() == 'D') {
        body.remove_prefix(1);
        for (std::uint8_t level = 0; level <= 2; ++level) (void)zoph::destinations_answer("popular", body, level).dump();
        return 0;
    }
    auto items = zoph::parse_feed(body);
    if (items) (void)items->dump();
    (void)zoph::feed_summary(zoph::html_to_text(body));
    return 0;
}
