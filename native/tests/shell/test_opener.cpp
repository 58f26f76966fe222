#include <gtest/gtest.h>

#include "shell/opener.hpp"

using namespace zoph;

TEST(Opener, OnlyAbsoluteUrlsOfTheAllowedSchemes) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"http://example.com", "http://example.com"},
        {"HTTPS://Example.com/x", "https://Example.com/x"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"tel:+15551234", "tel:+15551234"},
        {"file:///etc/passwd", nullptr},
        {"ftp://example.com/file", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,hi", nullptr},
        {"secondlife://Region/1/2/3", nullptr},
        {"zoph://app/index.html", nullptr},
        {"//example.com/x", nullptr},
        {"/relative", nullptr},
        {"https:", nullptr},
        {"https:///path", nullptr},
        {"mailto:", nullptr},
        {" https://example.com", nullptr},
        {"https://exa mple.com", nullptr},
        {"-https://example.com", nullptr},
        {"", nullptr},
    };
    for (auto [url, expected] : rows) {
        auto got = checked_open_url(url);
        if (expected) {
            ASSERT_TRUE(got) << url;
            EXPECT_EQ(*got, expected);
        } else {
            EXPECT_FALSE(got) << url << " -> " << got.value_or("");
        }
    }
}

TEST(Opener, StartsTheHandlerWithTheCheckedUrlOnly) {
    std::vector<std::string> launched;
    set_url_launcher_for_tests([&](const std::string& url) -> std::optional<std::string> {
        launched.push_back(url);
        return std::nullopt;
    });
    EXPECT_FALSE(open_url("https://example.com/x"));
    EXPECT_TRUE(open_url("file:///etc/passwd"));
    EXPECT_TRUE(open_url("ftp://example.com"));
    set_url_launcher_for_tests(nullptr);
    EXPECT_EQ(launched, std::vector<std::string>{"https://example.com/x"});
}
