// The chat-log keeper over the session journal, writing into a data folder of its own: each line
// is on disk moments after it came, a long one whole, and a write that fails is tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/session/session_journal.hpp"
#include "bridge/util.hpp"
#include "chatlog_keeper.hpp"
#include "core/runtime.hpp"

using namespace zoph;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMe = "0f3e5c2a-9b1d-4e7f-a6c8-1d2e3f4a5b6c";
constexpr const char* kBob = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

struct ChatLogKeeperFiles : ::testing::Test {
    fs::path home;
    std::string saved;
    bool had = false;
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "zoph-keeper-XXXXXX").string();
        home = ::mkdtemp(t.data());
        if (const char* old = std::getenv("XDG_DATA_HOME")) had = true, saved = old;
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        fs::create_directories(data());
        std::ofstream(data() / "settings.json")
            << R"({"corvale-settings": {"chatLogsAvatars": true, "chatLogsLocal": true}})";
        start_runtime();
        install_chat_log_keeper();
        session_journal().record("connected", Json{{"agent", {{"id", kMe}}}});
    }
    void TearDown() override {
        session_journal().record("disconnected", Json::object());
        write_chat_logs_now();
        if (had) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::permissions(home, fs::perms::owner_all, ec);
        fs::remove_all(home, ec);
    }
    fs::path data() const { return home / "com.zophclient.desktop"; }
    fs::path log(const std::string& kind, const std::string& name) const {
        return data() / kMe / "logs" / kind / (name + ".txt");
    }
    static std::vector<std::string> lines_of(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The log's lines once it holds `n` of them (waiting up to 5 s).
    static std::vector<std::string> wait_lines(const fs::path& file, std::size_t n) {
        for (int i = 0; i < 500 && lines_of(file).size() < n; ++i) std::this_thread::sleep_for(10ms);
        return lines_of(file);
    }
};

}  // namespace

TEST_F(ChatLogKeeperFiles, EachLineIsOnDiskAsItComesALongOneWhole) {
    std::string long_text(8999, 'x');
    long_text += "\xC3\xB1";
    session_journal().record("chat", Json{{"id", "c1"}, {"fromName", "Ann"}, {"text", "hello"}});
    session_journal().record("chat", Json{{"id", "c2"}, {"fromName", "Ann"}, {"text", long_text}});
    const auto lines = wait_lines(log("local", "Nearby Chat"), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("] Ann: hello"));
    const std::string joined = lines[1].substr(lines[1].find("] Ann: ") + 7) +
                               lines[2].substr(lines[2].find("] Ann: ") + 7 + kChatLogContinued.size());
    EXPECT_EQ(joined, long_text);
    for (const auto& l : lines) EXPECT_LE(l.size(), 8192u);

    // A person whose user name does not come: under the agent's id, a second later.
    session_journal().record("im", Json{{"sessionId", "s"}, {"participant", {{"id", kBob}}},
                                        {"message", {{"id", "m1"}, {"fromName", "Bob"}, {"text", "who am I"}}}});
    EXPECT_TRUE(lines_of(log("avatars", kBob)).empty());
    const auto by_id = wait_lines(log("avatars", kBob), 1);
    ASSERT_EQ(by_id.size(), 1u);
    EXPECT_TRUE(by_id[0].ends_with("] Bob: who am I"));
}

// A write that fails (here the log's name is taken by a folder) is not given up: it is tried
// again each second, and the line is written once the file can be.
TEST_F(ChatLogKeeperFiles, AFailedWriteIsTriedAgain) {
    const fs::path file = log("local", "Nearby Chat");
    fs::create_directories(file);
    session_journal().record("chat", Json{{"id", "c1"}, {"fromName", "Ann"}, {"text", "kept for later"}});
    session_journal().record("chat", Json{{"id", "c2"}, {"fromName", "Ann"}, {"text", "and after it"}});
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(fs::is_directory(file));
    fs::remove(file);
    const auto lines = wait_lines(file, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("] Ann: kept for later"));
    EXPECT_TRUE(lines[1].ends_with("] Ann: and after it"));
}

// A line that comes while its kind is switched off is written if the switch is on in the settings
// file within two seconds (the page writes the file a moment after the resident turns it on), and
// never once that time is over.
TEST_F(ChatLogKeeperFiles, ALineWaitsAMomentForItsSwitch) {
    std::ofstream(data() / "settings.json") << R"({"corvale-settings": {"chatLogsAvatars": true}})";
    session_journal().record("chat", Json{{"id", "c1"}, {"fromName", "Ann"}, {"text", "just before the switch"}});
    std::this_thread::sleep_for(300ms);
    std::ofstream(data() / "settings.json") << R"({"corvale-settings": {"chatLogsAvatars": true, "chatLogsLocal": true}})";
    session_journal().record("chat", Json{{"id", "c2"}, {"fromName", "Ann"}, {"text", "after it"}});
    const auto lines = wait_lines(log("local", "Nearby Chat"), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("] Ann: just before the switch"));
    EXPECT_TRUE(lines[1].ends_with("] Ann: after it"));

    std::ofstream(data() / "settings.json") << R"({"corvale-settings": {"chatLogsAvatars": true}})";
    session_journal().record("chat", Json{{"id", "c3"}, {"fromName", "Ann"}, {"text", "not kept"}});
    std::this_thread::sleep_for(2500ms);
    std::ofstream(data() / "settings.json") << R"({"corvale-settings": {"chatLogsAvatars": true, "chatLogsLocal": true}})";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(lines_of(log("local", "Nearby Chat")).size(), 2u);
}
