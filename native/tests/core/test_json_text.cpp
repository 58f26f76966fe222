// The directly written JSON text against the library's own compact dump: the same text for every
// kind of value, and a refusal exactly where the strict dump throws.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json_text.hpp"

using namespace zoph;

namespace {

std::optional<std::string> library_text(const Json& v) {
    try {
        return v.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> our_text(const Json& v) {
    std::string out;
    if (!append_json_text(v, out)) return std::nullopt;
    return out;
}

}  // namespace

TEST(JsonText, WritesWhatTheLibraryDumps) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const Json cases[] = {
        nullptr, true, false, 0, -1, 42u, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 0.5, -0.0, 1e300, 128.0, 1e-7,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        "", "plain", "quote \" backslash \\ slash / delete \x7f", every_control,
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",  // 2, 3 and 4 bytes, the last code point
        Json::object(), Json::array(), Json::array({1, "two", Json::array({3.25}), Json::object()}),
        Json{{"z", 1}, {"a", Json{{"nested \n key", Json::array({nullptr, false})}}}, {"", "empty key"}},
        Json::binary({1, 2, 3}),
    };
    for (const Json& c : cases) {
        SCOPED_TRACE(c.dump(-1, ' ', true, Json::error_handler_t::replace));
        EXPECT_EQ(our_text(c), library_text(c));
    }
}

TEST(JsonText, RefusesWhatIsNotUtf8WhereTheLibraryThrows) {
    const char* bad[] = {
        "\x80", "a\xc3", "\xc0\xaf", "\xc1\xbf",  // a lone continuation, a cut sequence, overlong forms
        "\xe0\x80\xaf", "\xed\xa0\x80",         // overlong three bytes, a surrogate
        "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",  // overlong four, past U+10FFFF
        "\xe2\x82", "\xe2\x28\xa1",
    };
    for (const char* b : bad) {
        SCOPED_TRACE(Json(b).dump(-1, ' ', true, Json::error_handler_t::replace));
        EXPECT_FALSE(library_text(Json(b)).has_value());
        EXPECT_FALSE(our_text(Json(b)).has_value());
        EXPECT_FALSE(our_text(Json{{"k", Json::array({b})}}).has_value());
        EXPECT_FALSE(our_text(Json{{b, 1}}).has_value());
    }
}
