/*
 * Checks what the about page is built from: the served texts, the package lists, the product
 * details and the memory figures. The readers of markers, lock files and manifests are tried on
 * small inline texts first, then on the texts built into the program. The memory test compares the
 * reported figures with the resident size read separately for the same process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "about_info.hpp"
#include "support/proc_figures.hpp"

using namespace zoph;
using namespace zoph::about;

TEST(PlaySkip, MarkersAreRemovedAndTheirLinesWhenAlone) {
    // Only the markers go; the text between them stays. A marker alone on its line takes the line
    // and its end along. An opening marker pairs with the next closing one, so in the nested case
    // the inner opening and the last closing marker stay as text. A closing marker with no opening
    // before it stays too.
    const std::string O = "<!-- play:skip -->", C = "<!-- /play:skip -->";
    const std::pair<std::string, std::string> cases[] = {
        {"\xEF\xBB\xBFplain\r\ntext", "\xEF\xBB\xBFplain\r\ntext"},
        {"a " + O + "hidden" + C + " b\r\nnext", "a hidden b\r\nnext"},
        {"one\r\n  " + O + " \r\nmiddle\r\n" + C + "\r\ntwo", "one\r\nmiddle\r\ntwo"},
        {"x" + O + "rest", "xrest"},
        {"x" + C + "y" + O + "z" + C, "x" + C + "yz"},
        {O + "a" + C + O + "b" + C, "ab"},
        {O + "a" + O + "b" + C + "c" + C, "a" + O + "bc" + C},
        {O, ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_play_skip(in), out) << in;
}

TEST(PlaySkip, TheEmbeddedReadmeAndHelpCarryMarkersThatAreServedWithout) {
    for (auto text : {readme_text(), help_text()}) {
        // A text without a marker would make the check on the served copy prove nothing, so that
        // ends the test.
        ASSERT_NE(text.find("<!-- play:skip -->"), std::string_view::npos);
        const std::string served = strip_play_skip(text);
        EXPECT_EQ(served.find("play:skip"), std::string::npos);
    }
    EXPECT_NE(license_text().find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string_view::npos);
    EXPECT_NE(privacy_text().find("# Privacy"), std::string_view::npos);
}

TEST(PackageList, LockFileReader) {
    const std::string lock =
        "# comment\nversion = 4\n\n"
        "[[package]]\nversion = \"9.9\"\nname = \"late-version\"\n"  // version before the name: ignored
        "[[package]]\nname = \"no-version\"\n"                         // dropped at the next table
        "[[package]]\r\nname = \"first\"\r\nname = \"second\"\r\nversion = \"1.0\"\r\n"
        "dependencies = [\n \"second\",\n]\n"
        "[[package]]\n  name = \"dup\"  \nversion = \"0.9.0\"\n"
        "[[package]]\nname = \"dup\"\nversion = \"0.10.0\"\n"
        "[[package]]\nname = \"corvale-viewer\"\nversion = \"0.12.0\"\n"
        "[[package]]\nname = \"Zoph Client\"\nversion = \"0.12.0\"\n";
    // Seven tables leave four entries. The two without a usable version and "corvale-viewer" are
    // gone, and the repeated name line made "second" win. The order is by plain text, so the
    // capital Z comes before "dup", and "0.10.0" before "0.9.0" because 1 sorts before 9.
    const std::vector<PackageEntry> expected = {
        {"Zoph Client", "0.12.0"}, {"dup", "0.10.0"}, {"dup", "0.9.0"}, {"second", "1.0"}};
    EXPECT_EQ(lock_file_packages(lock), expected);
    EXPECT_TRUE(lock_file_packages("version = 4\n").empty());
    // The lock file of this build lists the libraries with their installed versions.
    auto native = lock_file_packages(native_lock_text());
    EXPECT_TRUE(std::any_of(native.begin(), native.end(), [](const PackageEntry& e) { return e.name == "libsodium-dev" && !e.version.empty(); }));
}

TEST(PackageList, ManifestReaderAndTemplateVersion) {
    // Both dependency groups end in one list sorted by name. The leading "~^" is cut from a
    // version, and a version that is not a string becomes empty but keeps its package.
    const std::vector<PackageEntry> expected = {{"a", "1.2"}, {"b", ""}, {"c", "3"}};
    EXPECT_EQ(manifest_packages(R"({"devDependencies": {"c": "3", "a": "~^1.2"}, "dependencies": {"b": 5}})"), expected);
    EXPECT_TRUE(manifest_packages("not json").empty());
    EXPECT_TRUE(manifest_packages(R"({"name": "x"})").empty());
    // The first line that starts with "version" counts, with the spaces around it ignored, so 3 is
    // not reached.
    EXPECT_EQ(template_version("// c\n  version 2.0  \nversion 3"), "2.0");
    EXPECT_EQ(template_version("no line"), "");

    const Json list = package_list();
    EXPECT_EQ(list["ok"], true);
    EXPECT_EQ(list["templateVersion"], "2.0");
    EXPECT_FALSE(list["native"].empty());
    bool axe = false;
    for (const auto& e : list["web"]) axe = axe || e["name"] == "axe-core";
    EXPECT_TRUE(axe);
}

TEST(AboutInfo, DefaultsWithoutBundleAndAHyphenatedName) {
    // Hyphens become spaces in the shown name, while the channel keeps the product name as given.
    const Json info = build_about_info(Json{{"productName", "Zoph-Client-Beta"}});
    EXPECT_EQ(info["name"], "Zoph Client Beta");
    EXPECT_EQ(info["channel"], "Zoph-Client-Beta Release");
    EXPECT_EQ(info["catchphrase"], "A lightweight buzz into the infinite grid.");
    EXPECT_EQ(info["description"], "Minimalist client for Second Life");
    EXPECT_TRUE(info["edition"].is_null());
    const std::string home = info["homepage"];
    EXPECT_EQ(info["support"]["issues"], home + "/issues");
    EXPECT_EQ(info["support"]["discussions"], home + "/discussions");
    EXPECT_EQ(info["sourceUrl"], home);
    ASSERT_TRUE(info["build"].is_object());
    EXPECT_TRUE(info["build"]["optLevel"].is_string());
    EXPECT_TRUE(info["build"]["buildEpoch"].is_string());
    EXPECT_EQ(info["system"]["os"], "linux");
    EXPECT_GT(info["system"]["memTotal"].get<std::uint64_t>(), info["system"]["memUsed"].get<std::uint64_t>());
    EXPECT_GT(info["system"]["memProcess"].get<std::uint64_t>(), 0u);

    // An empty product name counts as none, so name and channel fall back to their defaults. The
    // homepage is joined as it stands, so its closing slash gives two before "issues".
    const Json bundled = build_about_info(Json{{"productName", ""},
                                               {"bundle", {{"homepage", "https://example.org/"}, {"publisher", "P"}}}});
    EXPECT_EQ(bundled["name"], "Corvale Viewer");
    EXPECT_EQ(bundled["channel"], "Zoph-Client Release");
    EXPECT_EQ(bundled["author"], "P");
    EXPECT_EQ(bundled["support"]["issues"], "https://example.org//issues");
    // Settings that are not an object give the defaults too, without an exception.
    EXPECT_EQ(build_about_info(Json("not an object"))["name"], "Corvale Viewer");
}

TEST(AboutInfo, OperatingSystemText) {
    EXPECT_EQ(os_text("Debian GNU/Linux", "12", "bookworm"), "Debian GNU/Linux 12 (bookworm)");
    // A version of "Unknown" is left out just like an empty one, and an empty code name brings no
    // brackets.
    EXPECT_EQ(os_text("Linux", "Unknown", ""), "Linux");
    EXPECT_EQ(os_text("Linux", "", "x"), "Linux (x)");
}

TEST(AboutInfo, MemoryStatsFollowThisProcess) {
    const MemoryStats before = read_memory_stats();
    const std::uint64_t rss_before = zoph::testing::resident_bytes();
    std::vector<char> block(64u << 20, 1);  // 64 MiB written: resident from now on
    const MemoryStats after = read_memory_stats();
    const std::uint64_t rss_after = zoph::testing::resident_bytes();
    // Reading the block after both measurements keeps it in use until they are done.
    EXPECT_EQ(block.back(), 1);
    // Other threads of the process may give memory back meanwhile: the figure moves as the
    // resident set does, and stays within a few pages of it.
    EXPECT_NEAR(static_cast<double>(after.process) - static_cast<double>(before.process),
                static_cast<double>(rss_after) - static_cast<double>(rss_before), 4 << 20);
    // The margin is 4 MiB against a growth of 64 MiB, so a figure that missed the block would fall
    // well outside it.
    EXPECT_NEAR(static_cast<double>(after.process), static_cast<double>(rss_after), 4 << 20);
    EXPECT_GT(after.used, 0u);
    EXPECT_LT(after.used, after.total);
    EXPECT_EQ(after.total, before.total);
}
