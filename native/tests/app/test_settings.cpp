/*
 * Checks the settings and drafts stores on real files in a scratch folder. The fixture makes that
 * folder before a test and deletes it afterwards, so no file passes from one test to the next. The
 * tests put known bytes or JSON in place, call load or save, and compare the raw file text, the
 * permission bits and the returned result. The commands test goes through dispatch_command instead
 * and points XDG_DATA_HOME at the scratch folder while it runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/dispatch.hpp"
#include "drafts_file.hpp"
#include "settings_file.hpp"

using namespace zoph;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so existence
// needs a check of its own.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The struct starts zeroed, so a path that cannot be examined gives mode 0 and fails a comparison
// with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// rfind with position 0 matches only at the start of the name, which makes it a prefix test. The
// order of the result is whatever the directory yields.
std::vector<fs::path> kept_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("settings.json.bad-", 0) == 0) out.push_back(e.path());
    }
    return out;
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes that run at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("zoph-settings-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an interrupted run could have the same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        dir_ = root_ / "com.zophclient.desktop";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Loads and expects success. `kept` is overwritten on each call, so it ends up empty when this
    // load set nothing aside.
    Json load_settings(std::optional<fs::path>* kept = nullptr) {
        settings::Loaded loaded;
        auto r = settings::load(dir_, &loaded);
        EXPECT_TRUE(r.ok) << r.error;
        if (kept) *kept = loaded.kept_aside;
        return loaded.settings;
    }

    fs::path file() const { return dir_ / "settings.json"; }

    fs::path root_;
    fs::path dir_;
};

}  // namespace

TEST_F(SettingsFile, MissingFileLoadsEmptyAndKeepsNothing) {
    std::optional<fs::path> kept;
    EXPECT_EQ(load_settings(&kept), Json::object());
    EXPECT_FALSE(kept);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFile, SaveWritesSortedPrettyTextWithoutNewline) {
    // The keys are given out of order at both levels. The expected text has them sorted, indents
    // by two spaces, leaves é unescaped and writes empty containers as [] and {}.
    Json v = Json::parse(R"({"b": 1, "a": {"d": "é\"\n", "c": []}, "e": {}})");
    ASSERT_TRUE(settings::save(dir_, v).ok);
    EXPECT_EQ(read_text(file()),
              "{\n  \"a\": {\n    \"c\": [],\n    \"d\": \"é\\\"\\n\"\n  },\n  \"b\": 1,\n  \"e\": {}\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));

    // The shorter text must replace the longer one completely, with no tail of the old file left
    // behind.
    ASSERT_TRUE(settings::save(dir_, Json::object()).ok);
    EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(SettingsFile, RoundTripKeepsValuesAndRewritesIdentically) {
    Json v = Json::parse(R"({"corvale-settings": {"radarRange": 96, "theme": "dark"},
                             "big": 12345678901234, "neg": -3, "f": 1.5, "n": null, "list": [1, "two", [true]]})");
    ASSERT_TRUE(settings::save(dir_, v).ok);
    const std::string first = read_text(file());
    Json back = load_settings();
    EXPECT_EQ(back, v);
    // Json compares 1 and 1.0 as equal, so the comparison above would not notice a large integer
    // that came back as a float.
    EXPECT_TRUE(back["big"].is_number_integer());
    ASSERT_TRUE(settings::save(dir_, back).ok);
    EXPECT_EQ(read_text(file()), first);
}

TEST_F(SettingsFile, RefusedSavesLeaveTheFileAlone) {
    ASSERT_TRUE(settings::save(dir_, Json{{"keep", 1}}).ok);
    const std::string before = read_text(file());
    // A null `error` marks the row whose message is checked by its prefix only.
    struct Row {
        Json value;
        const char* error;
    };
    // {"x":"..."} pretty-printed is 13 bytes plus the text: 1,048,576 bytes exactly at this size.
    const std::size_t fit = settings::kMaxSettingsBytes - 13;
    // Objects nested `levels` deep, the outermost included.
    auto nested = [](int levels) {
        // The outermost object is level 1 and the loop adds the rest: nested(3) gives
        // {"k":{"k":{}}}.
        Json outer = Json::object();
        Json* at = &outer;
        for (int i = 1; i < levels; ++i) at = &((*at)["k"] = Json::object());
        return outer;
    };
    const Row rows[] = {
        {nullptr, "Settings must be an object"},
        {Json::array({1}), "Settings must be an object"},
        {"text", "Settings must be an object"},
        {5, "Settings must be an object"},
        {Json{{"x", std::string(fit + 1, 'a')}}, "Settings too large"},
        {Json{{"x", std::string("\xff\xfe")}}, nullptr},  // not UTF-8: the writer refuses it
        // Refused before the recursive pretty printer sees them: deeper than a read takes back,
        // and a short value whose indented text alone would pass the limit.
        {nested(settings::kMaxDepth + 1), "Settings nested too deeply"},
        {nested(100000), "Settings nested too deeply"},
        {Json{{"x", Json::array({Json(std::vector<Json>(400000, nullptr))})}}, "Settings too large"},
    };
    for (const auto& row : rows) {
        auto r = settings::save(dir_, row.value);
        EXPECT_FALSE(r.ok);
        if (row.error) { EXPECT_EQ(r.error, row.error); }
        else EXPECT_EQ(r.error.rfind("Bad settings: ", 0), 0u) << r.error;
        // Comparing the bytes after every refusal catches a save that truncates or replaces the
        // file before it checks the value.
        EXPECT_EQ(read_text(file()), before);
    }
    // The deepest value a save accepts must also be readable again, or the next load would set the
    // user's own file aside.
    EXPECT_TRUE(settings::save(dir_, nested(settings::kMaxDepth)).ok);
    EXPECT_TRUE(settings::parse_strict(read_text(file())));
    ASSERT_TRUE(settings::save(dir_, Json{{"keep", 1}}).ok);
    // The 13 bytes around the text are 10 before it (brace, newline, two spaces, "x", colon,
    // space, quote) and 3 after it (quote, newline, brace).
    Json exact{{"x", std::string(fit, 'a')}};
    ASSERT_EQ(settings::pretty_text(exact).size(), settings::kMaxSettingsBytes);
    EXPECT_TRUE(settings::save(dir_, exact).ok);
}

TEST_F(SettingsFile, UnreadableFilesAreKeptAsideAndNeverReplaced) {
    const std::string bom = "\xEF\xBB\xBF{\"a\":1}";
    // One level more than the 128 that parse_strict accepts in the next test.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    const std::string rows[] = {"[1,2]", "\"text\"", "42", "null", "", bom, "{\"a\":1}x", "{\"a\":", deep};
    for (const auto& content : rows) {
        write_text(file(), content);
        std::optional<fs::path> kept;
        EXPECT_EQ(load_settings(&kept), Json::object()) << content.substr(0, 20);
        ASSERT_TRUE(kept) << content.substr(0, 20);
        EXPECT_EQ(read_text(*kept), content);
        EXPECT_EQ(mode_of(*kept), 0600u);
        EXPECT_FALSE(fs::exists(file()));
        // The final part of this test expects exactly one kept copy in the folder, so the copies
        // made by the loop must go.
        fs::remove(*kept);
    }

    // A save over a corrupt file (no load in between) keeps the old bytes too.
    write_text(file(), "{broken");
    ASSERT_TRUE(settings::save(dir_, Json{{"new", true}}).ok);
    auto copies = kept_copies(dir_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), "{broken");
    EXPECT_EQ(load_settings(), (Json{{"new", true}}));
}

TEST_F(SettingsFile, StrictReadingAcceptsOnlyJsonWhiteSpaceAround) {
    EXPECT_TRUE(settings::parse_strict(" \t\r\n{\"a\":1}\r\n\t "));
    // parse_strict takes an array at the top, while load sets such a file aside: the demand for an
    // object is not part of the parsing.
    std::string depth128(128, '[');
    depth128 += std::string(128, ']');
    EXPECT_TRUE(settings::parse_strict(depth128));
    EXPECT_TRUE(settings::parse_strict("{\"s\":\"[[[[\"}"));
    // A form feed is white space to C's isspace but not to JSON.
    EXPECT_FALSE(settings::parse_strict("\f{}"));
    EXPECT_FALSE(settings::parse_strict("{} // note"));
}

TEST_F(SettingsFile, FailedWriteKeepsThePreviousObject) {
    ASSERT_TRUE(settings::save(dir_, Json{{"v", 1}}).ok);
    // A folder in the temporary file's place makes the write step fail.
    fs::create_directory(dir_ / "settings.json.tmp");
    auto r = settings::save(dir_, Json{{"v", 2}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("Could not write settings: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("(os error "), std::string::npos);
    EXPECT_EQ(load_settings(), (Json{{"v", 1}}));
    // Once the obstacle is gone the next save works, so a failed one leaves nothing behind that
    // blocks later saves.
    fs::remove(dir_ / "settings.json.tmp");
    ASSERT_TRUE(settings::save(dir_, Json{{"v", 3}}).ok);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(SettingsFile, CommandsUseThePrivateDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    const fs::path home = root_ / "data-home";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);

    // Blocks until the callback has delivered the result. The callback refers to the local
    // promise, so the wait also keeps that promise alive long enough.
    auto call = [](const char* name, Json args) {
        std::promise<CommandResult> p;
        auto f = p.get_future();
        EXPECT_TRUE(dispatch_command(name, std::move(args), [&p](const CommandResult& r) { p.set_value(r); }));
        return f.get();
    };
    auto loaded = call("settings_load", Json::object());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // The test never creates this folder; the command has to, with mode 0700.
    const fs::path folder = home / "com.zophclient.desktop";
    EXPECT_EQ(loaded.value["settings"], Json::object());
    EXPECT_EQ(loaded.value["path"], (folder / "settings.json").string());
    EXPECT_EQ(mode_of(folder), 0700u);

    auto saved_r = call("settings_save", Json{{"settings", {{"k", "v"}}}});
    ASSERT_TRUE(saved_r.ok) << saved_r.error;
    EXPECT_EQ(saved_r.value, (Json{{"ok", true}}));
    EXPECT_EQ(call("settings_load", Json::object()).value["settings"], (Json{{"k", "v"}}));

    // A missing argument is refused as an argument error, while an explicit null gets as far as
    // the settings check and its message.
    auto missing = call("settings_save", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("invalid args `settings`"), std::string::npos) << missing.error;
    EXPECT_EQ(call("settings_save", Json{{"settings", nullptr}}).error, "Settings must be an object");

    write_text(folder / "settings.json", "\xEF\xBB\xBF{}");
    auto recovered = call("settings_load", Json::object());
    ASSERT_TRUE(recovered.ok);
    ASSERT_TRUE(recovered.value.contains("recovered"));
    EXPECT_TRUE(fs::exists(recovered.value["recovered"].get<std::string>()));

    // The environment belongs to the whole process. A variable that was unset is removed again,
    // not left as an empty one.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(SettingsFile, DraftsLiveApartBoundedEachAndInNumber) {
    const Json small{{"itemId", "a"}, {"text", "unsaved words"}, {"ts", 1}};
    ASSERT_TRUE(drafts::save(dir_, "corvale-script-draft:a", small).ok);
    // A draft larger than the whole settings file's cap is refused alone; the settings are untouched.
    const std::string huge(drafts::kMaxDraftBytes, 'x');
    EXPECT_EQ(drafts::save(dir_, "corvale-script-draft:b", Json{{"text", huge}}).error, "Draft too large");
    for (const char* key : {"", "../settings", "a/b", "name with space", "\xC3\xA9"})
        EXPECT_EQ(drafts::save(dir_, key, small).error, "Bad draft key") << key;
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    EXPECT_EQ(mode_of(dir_ / "drafts"), 0700u);
    for (const auto& e : fs::directory_iterator(dir_ / "drafts")) EXPECT_EQ(mode_of(e.path()), 0600u);
    EXPECT_EQ(drafts::load_all(dir_).value["drafts"], (Json{{"corvale-script-draft:a", small}}));

    // Past the bound the oldest written goes; the one just kept always stays.
    for (std::size_t i = 0; i < drafts::kMaxDrafts + 3; ++i) {
        ASSERT_TRUE(drafts::save(dir_, "k" + std::to_string(i), Json{{"text", std::to_string(i)}}).ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct modification times
    }
    // With the first draft, kMaxDrafts + 4 were written, so the four oldest are gone: draft a, k0,
    // k1 and k2. k3 is the oldest survivor.
    const Json kept = drafts::load_all(dir_).value["drafts"];
    EXPECT_EQ(kept.size(), drafts::kMaxDrafts);
    EXPECT_FALSE(kept.contains("corvale-script-draft:a"));
    EXPECT_FALSE(kept.contains("k2"));
    EXPECT_TRUE(kept.contains("k3"));
    EXPECT_TRUE(kept.contains("k" + std::to_string(drafts::kMaxDrafts + 2)));

    // Removing a draft that is already gone is no error; it just counts 0.
    EXPECT_EQ(drafts::remove(dir_, "k3").value["deleted"], 1);
    EXPECT_EQ(drafts::remove(dir_, "k3").value["deleted"], 0);
    // A damaged draft file costs only itself.
    write_text(dir_ / "drafts" / "6b34.json", "{not json");
    // One draft fewer through the removal of k3 and one through the damaged file, which overwrites
    // an existing draft.
    EXPECT_EQ(drafts::load_all(dir_).value["drafts"].size(), drafts::kMaxDrafts - 2);
}
