/*
 * Tests the diagnostic log: its switch, its line format, the private file it opens, the limits on
 * floods and file size, the sweep of old files and the refusal of planted links. The fixture
 * resets the log's process-wide state around each of its tests and gives them a folder that is
 * emptied first. Tests of the limits put a local variable in place of the clock, so a second
 * passes only when the test says so. Most read the file back through contents(), which flushes
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "build_config.hpp"
#include "commands/dispatch.hpp"
#include "diaglog.hpp"
#include "core/runtime.hpp"

using namespace zoph;
namespace fs = std::filesystem;

namespace {

struct DiaglogTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        diaglog_reset_for_tests();
        // The process number keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("zoph-diaglog-test-" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        diaglog_reset_for_tests();
        fs::remove_all(dir);
    }
    std::string contents() {
        // The flush also writes a repeat count that is still pending, so reading the contents can
        // itself add a line to the file.
        diaglog_flush();
        std::ifstream in(diaglog_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void touch(const fs::path& p, std::chrono::hours age) {
        // The temporary stream closes at the end of this statement. It has to be closed before the
        // time is set, since a later write would make the file new again.
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    }
    CommandResult call(const char* name, Json args) {
        start_runtime();
        std::promise<CommandResult> done;
        // The callback holds a reference to the local promise; waiting on the future below keeps
        // the promise alive until the answer has come.
        EXPECT_TRUE(dispatch_command(name, std::move(args), [&](const CommandResult& r) { done.set_value(r); }));
        return done.get_future().get();
    }
};

}  // namespace

TEST(DiaglogSwitch, ArgumentOrEnvironment) {
    const char* with[] = {"zoph-client", "--enablelogfiles"};
    const char* without[] = {"zoph-client", "--serve"};
    const char* other_case[] = {"zoph-client", "--EnableLogFiles"};
    EXPECT_TRUE(diaglog_switch_on(2, with, nullptr));
    // The argument is enough by itself; an environment value that means off does not cancel it.
    EXPECT_TRUE(diaglog_switch_on(2, with, "no"));
    EXPECT_FALSE(diaglog_switch_on(2, other_case, nullptr));
    // The value must be exactly "1" or "true" in any letter case; it is not trimmed, and longer or
    // shorter texts do not count.
    const std::pair<const char*, bool> env[] = {
        {"1", true},      {"true", true},   {"TrUe", true},   {"TRUE", true}, {"true ", false},
        {" true", false}, {"yes", false},   {"0", false},     {"", false},    {"11", false},
        {"truee", false}, {"tru", false},   {nullptr, false},
    };
    for (auto [value, on] : env) EXPECT_EQ(diaglog_switch_on(2, without, value), on) << (value ? value : "(unset)");
}

TEST(DiaglogFormat, OneCallIsOnePhysicalLine) {
    EXPECT_EQ(diaglog_format_line(1700000000123, "core", "circuit: open"), "1700000000123 [core] circuit: open");
    // Line breaks and the control byte come out as visible escapes, while the tab passes
    // unchanged.
    EXPECT_EQ(diaglog_format_line(0, "page", "a\nb\r\nc\td\x01"), "0 [page] a\\nb\\r\\nc\td\\x01");
    EXPECT_EQ(diaglog_format_line(5, "core", "h\xC3\xA9"), "5 [core] h\xC3\xA9");
    // A backslash is escaped too: a typed "\n" (backslash, n) and a real line break read apart.
    EXPECT_EQ(diaglog_format_line(6, "page", "typed \\n, real \n, \\\\"), "6 [page] typed \\\\n, real \\n, \\\\\\\\");
}

TEST_F(DiaglogTest, OffWritesNothing) {
    diaglog_write(kCoreLogTag, "lost");
    // The page's log command answers ok although the log is off and the message is lost, so the
    // page need not ask about the switch first.
    auto r = call("bridge_log", {{"message", "hello"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json({{"ok", true}}));
    auto p = call("bridge_log_path", Json::object());
    EXPECT_EQ(p.value["enabled"], false);
    EXPECT_EQ(p.value["path"], diaglog_path().string());
    // The path is known before any start and carries the process number in its file name.
    EXPECT_NE(diaglog_path().filename().string().find(std::to_string(::getpid())), std::string::npos);
}

TEST_F(DiaglogTest, StartsPrivateAndWritesLines) {
    ASSERT_TRUE(diaglog_start(dir));
    EXPECT_TRUE(diaglog_enabled());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask leaves out the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(diaglog_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(diaglog_path().parent_path(), dir);

    call("bridge_log", {{"message", "from the page"}});
    call("bridge_log", {{"source", "js-error"}, {"message", "two\nlines"}});
    diaglog_write_about("0.12.0 (0) Release");
    auto p = call("bridge_log_path", Json::object());
    EXPECT_EQ(p.value["enabled"], true);

    std::istringstream lines(contents());
    std::vector<std::string> all;
    // This test runs on the real clock, so the time stamp, which is the text up to the first
    // space, is cut off before comparing.
    for (std::string l; std::getline(lines, l);) all.push_back(l.substr(l.find(' ') + 1));
    // One line from the start, two from the page and three from diaglog_write_about make six.
    ASSERT_EQ(all.size(), 6u) << contents();
    EXPECT_EQ(all[0], "[core] diaglog started");
    // A message sent without a source is filed under "page".
    EXPECT_EQ(all[1], "[page] from the page");
    EXPECT_EQ(all[2], "[js-error] two\\nlines");
    EXPECT_EQ(all[3], "[core] about: " + std::string(build_config::kProductName) + " 0.12.0 (0) Release [" +
                          std::string(build_config::kProfile) + "] lto=" + (build_config::kLto ? "true" : "false") +
                          " opt=" + std::string(build_config::kOptLevel));
    EXPECT_EQ(all[4].rfind("[core] about: compiler [", 0), 0u);
    EXPECT_EQ(all[5].rfind("[core] about: os Linux ", 0), 0u);
    EXPECT_NE(all[5].find(" memTotal "), std::string::npos);
}

TEST_F(DiaglogTest, EachLineIsInTheFileWhenTheCallReturns) {
    // Nothing waits in the process: a crash right after a call keeps its line.
    ASSERT_TRUE(diaglog_start(dir));
    diaglog_write(kCoreLogTag, "login: started");
    // The file is read directly here; contents() would flush first and so hide a line that was
    // still held in the process.
    std::ifstream in(diaglog_path());
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("[core] login: started\n"), std::string::npos) << s.str();
}

TEST_F(DiaglogTest, RepeatedLinesAreCountedPerSecond) {
    // A flood of one datagram kind writes one line and a count per second, not a line each.
    long long now = 1000;
    // The lambda refers to the local variable, so it must not be called once the test body has
    // returned.
    diaglog_set_clock_for_tests([&now] { return now; });
    ASSERT_TRUE(diaglog_start(dir));
    for (int i = 0; i < 5; ++i) diaglog_write(kCoreLogTag, "recv AgentUpdate");
    diaglog_write(kPageLogTag, "recv AgentUpdate");  // another source is another line
    diaglog_write(kCoreLogTag, "recv ChatFromSimulator");
    // 1999 is 999 ms after the line first appeared, so this one is still only counted; at 2000 the
    // second is over.
    now = 1999;
    diaglog_write(kCoreLogTag, "recv AgentUpdate");
    now = 2000;
    diaglog_write(kCoreLogTag, "recv AgentUpdate");
    diaglog_write(kCoreLogTag, "recv AgentUpdate");
    now = 2400;
    // The count of 5 is the four further calls of the loop and the one at 1999; the lines in
    // between do not break the run. The second call at 2000 is pending until contents() flushes
    // it, which is why its count carries 2400.
    EXPECT_EQ(contents(), "1000 [core] diaglog started\n"
                          "1000 [core] recv AgentUpdate\n"
                          "1000 [page] recv AgentUpdate\n"
                          "1000 [core] recv ChatFromSimulator\n"
                          "2000 [core] recv AgentUpdate (repeated 5 more times within 1 s)\n"
                          "2000 [core] recv AgentUpdate\n"
                          "2400 [core] recv AgentUpdate (repeated 1 more time within 1 s)\n");
}

TEST_F(DiaglogTest, AFloodOfDifferentLinesIsCutPerSecond) {
    long long now = 5000;
    diaglog_set_clock_for_tests([&now] { return now; });
    ASSERT_TRUE(diaglog_start(dir));
    // The number makes the lines differ, so the limit on lines is tested and not the counting of
    // repeats.
    for (int i = 0; i < 600; ++i) diaglog_write(kCoreLogTag, "circuit: dropped from port " + std::to_string(i));
    now = 6000;
    diaglog_write(kCoreLogTag, "later");
    std::istringstream lines(contents());
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    // The start line and 499 of the loop's lines fill the 500 allowed in one second, which leaves
    // out 600 - 499 = 101. The notice and "later" follow in the next second: 502.
    ASSERT_EQ(all.size(), 502u);
    EXPECT_EQ(all[0], "5000 [core] diaglog started");
    EXPECT_EQ(all[499], "5000 [core] circuit: dropped from port 498");
    EXPECT_EQ(all[500], "6000 [core] diaglog: 101 more lines within 1 s were left out");
    EXPECT_EQ(all[501], "6000 [core] later");
}

// Long lines (event bodies) are bounded by their bytes as well: 32 KiB of lines a second, the
// rest counted, so a flood of long lines takes over half an hour to reach the size cap.
TEST_F(DiaglogTest, AFloodOfLongLinesIsCutByBytesPerSecond) {
    long long now = 7000;
    diaglog_set_clock_for_tests([&now] { return now; });
    ASSERT_TRUE(diaglog_start(dir));
    const std::string body(2500, 'x');
    std::size_t written_before = 0;
    for (int second = 0; second < 3; ++second) {
        // A line takes about 2530 bytes. Twelve of them and the start line make some 30400, and a
        // thirteenth would pass 32768, so 200 - 12 = 188 are left out.
        for (int i = 0; i < 200; ++i) diaglog_write(kCoreLogTag, "eq event E" + std::to_string(i) + " body=" + body);
        now += 1000;
        if (second == 0) written_before = contents().size();
    }
    diaglog_write(kCoreLogTag, "later");
    std::istringstream lines(contents());
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    // 12 lines of 2.5 kB a second fit in 32 KiB; then the count of the lines left out.
    ASSERT_EQ(all.size(), 1u + 3u * 13u + 1u);
    // Index 0 is the start line, so the twelfth event, E11, stands at 12 and the count of the
    // first second at 13.
    EXPECT_EQ(all[12].rfind("7000 [core] eq event E11 body=", 0), 0u);
    EXPECT_EQ(all[13], "8000 [core] diaglog: 188 more lines within 1 s were left out");
    EXPECT_EQ(all[14].rfind("8000 [core] eq event E0 body=", 0), 0u);
    EXPECT_LT(written_before, 32768u + 200u);
    // A line longer than the whole allowance still gets through on its own.
    now += 1000;
    // The clock has moved on, so this line meets a fresh allowance; it is let through although it
    // alone exceeds 32768 bytes.
    diaglog_write(kCoreLogTag, std::string(40000, 'y'));
    EXPECT_NE(contents().find(std::string(40000, 'y')), std::string::npos);
}

// However the lines come, the file stops at 64 MiB, and its last line says so.
TEST_F(DiaglogTest, TheFileStopsAtItsSizeLimitAndSaysSo) {
    long long now = 9000;
    diaglog_set_clock_for_tests([&now] { return now; });
    ASSERT_TRUE(diaglog_start(dir));
    const std::string body(60000, 'z');
    // 1200 lines of about 60 kB make some 72 MB, more than the 64 MiB (67108864 bytes) allowed.
    // With one line a second, neither the repeat count nor the limits per second hold any back.
    for (int second = 0; second < 1200; ++second, now += 1000) diaglog_write(kCoreLogTag, "eq event body=" + body);
    diaglog_write(kCoreLogTag, "after the limit");
    const std::string all = contents();
    EXPECT_LE(all.size(), 64u * 1024 * 1024 + 100);  // the notice itself may pass it
    EXPECT_GT(all.size(), 63u * 1024 * 1024);
    // The search starts before the final line break and so finds the one that ends the line
    // before; what follows it is the last line.
    const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
    EXPECT_EQ(last.substr(last.find(' ') + 1), "[core] diaglog: size limit reached, later lines are dropped\n");
}

TEST_F(DiaglogTest, SweepRemovesOnlyOldOwnRegularLogFiles) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    // The age limit lies between these two: 96 hours is swept, 48 hours is kept.
    touch(dir / "zoph-client-1.log", std::chrono::hours(96));
    touch(dir / "zoph-client-2.log", std::chrono::hours(48));
    touch(dir / "notes.txt", std::chrono::hours(24 * 365));
    touch(dir / "outside-target", std::chrono::hours(96));
    // The link has a log file's name and points to an old regular file, so a check that followed
    // links would take it for one to remove.
    fs::create_symlink(dir / "outside-target", dir / "zoph-client-3.log");
    fs::create_directory(dir / "zoph-client-4.log");
    // The folder is made old as well, so that its type and not its age is what keeps it.
    fs::last_write_time(dir / "zoph-client-4.log", fs::file_time_type::clock::now() - std::chrono::hours(96));
    const bool can_chown = ::geteuid() == 0;  // a file of another user can only be made as root
    if (can_chown) {
        touch(dir / "zoph-client-5.log", std::chrono::hours(96));
        ASSERT_EQ(::chown((dir / "zoph-client-5.log").c_str(), 12345, 12345), 0);
    }

    ASSERT_TRUE(diaglog_start(dir));
    EXPECT_FALSE(fs::exists(dir / "zoph-client-1.log"));
    EXPECT_TRUE(fs::exists(dir / "zoph-client-2.log"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "zoph-client-3.log"));
    EXPECT_TRUE(fs::exists(dir / "outside-target"));
    EXPECT_TRUE(fs::is_directory(dir / "zoph-client-4.log"));
    if (can_chown) {
        EXPECT_TRUE(fs::exists(dir / "zoph-client-5.log"));
    }
}

TEST_F(DiaglogTest, RefusesPlantedLinkAndForeignFolder) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    touch(dir / "target", std::chrono::hours(0));
    // The link bears the very name this process gives its log, so it sits where the start would
    // open its file.
    fs::create_symlink(dir / "target", dir / ("zoph-client-" + std::to_string(::getpid()) + ".log"));
    EXPECT_FALSE(diaglog_start(dir));
    EXPECT_FALSE(diaglog_enabled());
    std::ifstream in(dir / "target");
    std::string body((std::istreambuf_iterator<char>(in)), {});
    // The old content shows that the refused start wrote nothing through the link.
    EXPECT_EQ(body, "x");

    diaglog_reset_for_tests();
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    // Now the folder itself is a link. It leads to an existing directory, so the start has to look
    // at the link and not at what it points to.
    fs::create_symlink(fs::temp_directory_path(), dir);
    EXPECT_FALSE(diaglog_start(dir)) << "a link in place of the folder";
    // This removes the link only, not the temporary directory behind it.
    fs::remove(dir);
}
