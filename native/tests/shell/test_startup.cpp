/*
 * Pins the texts the client derives from its product name and version, and the switches it
 * accepts. A version string goes through parse_semver, and the result with the optional name goes
 * to startup_values, which yields the channel, user agent, window title and version JSON. Further
 * tests call the version JSON builders directly, check the context built into this program, and
 * run parse_options on argument lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "shell/app_context.hpp"
#include "shell/startup.hpp"
#include "version_info.hpp"

using namespace zoph;

TEST(Startup, ValuesFromProductNameAndVersion) {
    struct Row {
        std::optional<std::string> name;
        const char* version;
        const char* channel;
        const char* variant;
        const char* version_member;
        const char* user_agent;
        const char* title;
    };
    // The channel is the trimmed name plus " Release", and the variant is what follows the
    // channel's first space: "Zoph Client Release" gives "Client Release", "Solo Release" gives
    // "Release". A missing name and a blank one fall back to different channels. Trimming covers
    // Unicode spaces such as U+3000 and U+00A0. The build number comes from the text after "+": 45
    // is kept, while "abc" and 18446744073709551616 (2^64, one past the 64-bit range) become 0.
    // The title starts with "Zoph Client" whatever the name.
    const Row rows[] = {
        {"Zoph Client", "0.12.0", "Zoph Client Release", "Client Release", "0.12.0.0",
         "SecondLife/0.12.0.0 (Zoph Client Release; ZOPH Client)", "Zoph Client 0.12.0 (0) Client Release"},
        {std::nullopt, "0.12.0", "Corvale-Viewer Release", "Release", "0.12.0.0",
         "SecondLife/0.12.0.0 (Corvale-Viewer Release; ZOPH Client)", "Zoph Client 0.12.0 (0) Release"},
        {"   ", "0.12.0", "Zoph-Client Release", "Release", "0.12.0.0",
         "SecondLife/0.12.0.0 (Zoph-Client Release; ZOPH Client)", "Zoph Client 0.12.0 (0) Release"},
        {"\xE3\x80\x80 Solo\t\xC2\xA0", "0.12.0", "Solo Release", "Release", "0.12.0.0",
         "SecondLife/0.12.0.0 (Solo Release; ZOPH Client)", "Zoph Client 0.12.0 (0) Release"},
        {"Solo", "1.2.3+45", "Solo Release", "Release", "1.2.3.45", "SecondLife/1.2.3.45 (Solo Release; ZOPH Client)",
         "Zoph Client 1.2.3 (45) Release"},
        {"Solo", "1.2.3+abc", "Solo Release", "Release", "1.2.3.0", "SecondLife/1.2.3.0 (Solo Release; ZOPH Client)",
         "Zoph Client 1.2.3 (0) Release"},
        {"Solo", "1.2.3-beta.1", "Solo Release", "Release", "1.2.3.0", "SecondLife/1.2.3.0 (Solo Release; ZOPH Client)",
         "Zoph Client 1.2.3 (0) Release"},
        {"Solo", "1.2.3+18446744073709551616", "Solo Release", "Release", "1.2.3.0",
         "SecondLife/1.2.3.0 (Solo Release; ZOPH Client)", "Zoph Client 1.2.3 (0) Release"},
    };
    for (const auto& r : rows) {
        auto v = parse_semver(r.version);
        // Stops the test here on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(v) << r.version;
        auto s = startup_values(r.name, *v);
        SCOPED_TRACE(r.name.value_or("(none)") + " " + r.version);
        EXPECT_EQ(s.channel, r.channel);
        EXPECT_EQ(s.version_info["variant"], r.variant);
        EXPECT_EQ(s.version_info["version"], r.version_member);
        EXPECT_EQ(s.user_agent, r.user_agent);
        EXPECT_EQ(s.title, r.title);
        EXPECT_EQ(s.version_info["displayVersion"], s.display_version);
    }
}

TEST(Startup, VersionInfoMembers) {
    // The whole object is compared, so a member added to or dropped from the version JSON fails
    // here. Build 7 shows up as the fourth part of "version" but not in "semver".
    auto info = build_version_info("Zoph Client Release", 0, 12, 0, 7);
    EXPECT_EQ(info, Json::parse(R"({"channel":"Zoph Client Release","semver":"0.12.0","version":"0.12.0.7",
        "loginBuild":7,"displayVersion":"0.12.0 (7) Client Release","major":0,"minor":12,"patch":0,"build":7,
        "variant":"Client Release"})"));
    // Nothing follows the space, so the variant is empty rather than a default.
    EXPECT_EQ(build_version_info("Solo ", 1, 0, 0, 0)["variant"], "");
    EXPECT_EQ(default_version_info("Corvale-Viewer")["displayVersion"], "0.12.0 (0) Release");
    EXPECT_EQ(default_version_info("  ")["channel"], "Zoph-Client Release");
}

TEST(Startup, SemverParsing) {
    const std::pair<const char*, bool> rows[] = {
        {"0.12.0", true},  {"1.2.3-rc.1+build.5", true}, {"10.20.30", true}, {"1.2", false},
        {"1.2.3.4", false}, {"01.2.3", false},           {"1.2.x", false},   {"1.2.3+", false},
        {"1.2.3-", false}, {"", false},                  {"1.2.3+a..b", false},
    };
    for (auto [text, ok] : rows) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
    // Both parts are stored without their leading "-" or "+", with inner dots kept.
    auto v = parse_semver("1.2.3-rc.1+build.5");
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "build.5");
}

TEST(Startup, ContextOfThisBuild) {
    auto c = build_app_context_on_context_thread();
    EXPECT_EQ(c.product_name, "Zoph Client");
    EXPECT_EQ(c.identifier, "com.zophclient.desktop");
    EXPECT_EQ(c.version_text, ZOPH_VERSION);
    // Has to be an ASSERT, because windows[0] is read next.
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1480, 900));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1040, 680));
    // The version is spelled out here, unlike the ZOPH_VERSION comparison above, so a version
    // change means editing this text too.
    EXPECT_EQ(startup_values(c.product_name, c.version).title, "Zoph Client 0.12.0 (0) Client Release");
}

// The window lets a WebDriver session drive it only when --automation is named; never with --serve.
TEST(Startup, AutomationSwitch) {
    struct Row {
        std::vector<const char*> argv;
        bool automation;
        std::string error;
    };
    const Row rows[] = {
        {{"zoph-client"}, false, ""},
        {{"zoph-client", "--allow-private-hosts"}, false, ""},
        {{"zoph-client", "--automation", "--allow-private-hosts"}, true, ""},
        {{"zoph-client", "--serve", "--automation"}, false, "--automation goes with the window, not with --serve"},
        {{"zoph-client", "--automation=1"}, false, "unknown argument: --automation=1"},
    };
    for (const Row& r : rows) {
        // Fresh for each row, so a switch set by one row cannot carry over into the next.
        Options o;
        std::string error;
        EXPECT_EQ(parse_options(static_cast<int>(r.argv.size()), r.argv.data(), o, error), r.error.empty()) << error;
        EXPECT_EQ(error, r.error);
        // After a refused command line the option values are not compared; the false in those rows
        // has no effect.
        if (r.error.empty()) {
            EXPECT_EQ(o.automation, r.automation);
        }
    }
}
