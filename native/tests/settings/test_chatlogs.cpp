/*
 * Checks the chat-log files from name to disk: how a conversation's name becomes a file name, and
 * how append, tail, delete_logs and walk_chat_logs work on a data folder. A log lies under
 * account, "logs" and kind, while shared logs have no account folder. Tests that touch files make
 * a TempData of their own, so they share no files and can run in any order. Some logs are written
 * through append and others straight to disk, to set up contents and folders that append would not
 * make.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "chatlogs.hpp"

using namespace zoph;
using namespace zoph::chatlogs;
namespace fs = std::filesystem;

namespace {

// In lower case, the form that parse_log_account returns and that account folders are named by, so
// it serves both as expected value and as path.
constexpr const char* kAlice = "0f3e5c2a-9b1d-4e7f-a6c8-1d2e3f4a5b6c";
// Sorts after kAlice, which the expected order in the listing test relies on.
constexpr const char* kBob = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// A fresh data folder that lasts as long as the object and is removed with all it holds.
struct TempData {
    fs::path dir;
    TempData() {
        std::string t = (fs::temp_directory_path() / "zoph-chatlogs-XXXXXX").string();
        // mkdtemp replaces the X's in the text it is given, so it needs a writable buffer and not
        // a constant.
        dir = ::mkdtemp(t.data());
    }
    ~TempData() {
        std::error_code ec;
        // The form with an error code does not throw on a failed removal, which would end the
        // program from inside a destructor.
        fs::remove_all(dir, ec);
    }
    // Writes past the code under test, making parent folders as needed. An existing file is
    // replaced, not added to, which the tail test uses to reload one log.
    void write(const fs::path& rel, const std::string& bytes) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << bytes;
    }
    // A file that can't be opened reads as empty text.
    std::string read(const fs::path& rel) const {
        std::ifstream in(dir / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// Turns success into a text as well, so one table column can hold either outcome.
std::string fail_text(const CommandResult& r) { return r.ok ? std::string("(ok)") : r.error; }

Json tail_lines(const fs::path& data, const std::string& name, std::optional<std::int64_t> n, const char* kind = "avatars",
                const char* agent = kAlice) {
    auto r = tail(data, agent, kind, name, n);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value["lines"];
}

}  // namespace

// The first 8 hex digits of the name's SHA-256 digest.
std::string digest(std::string_view name) {
    // Worked out here with libsodium and not taken from the chat-log code, so the expected names
    // are an independent check.
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    // Four bytes as two digits each, plus the closing zero: 4 * 2 + 1 = 9.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
    return hex;
}

TEST(ChatLogNames, ConversationNamesBecomeSafeFileNames) {
    // Over the limit of 100 bytes, so the name is cut to make room for the digest: 91 letters +
    // "-" + 8 digits = 100.
    const std::string letters150(150, 'a');
    // 99 ASCII letters and a two-byte character: the 100th byte falls inside it.
    const std::string cut = std::string(99, 'b') + "\xC3\xA9" + "c";
    // A name that had to be altered by replacing, trimming, dropping or cutting gets the digest of
    // the original name; one that fits keeps its plain file. "../../etc/passwd" loses its leading
    // dots, then each slash becomes "_", which leaves "_.._etc_passwd". Reserved device names get
    // a "_" in front, in any case but just as whole names: "con" changes, "con.x" and "COM10" do
    // not. A cut never splits a character: with 90 letters and a two-byte one next, it falls back
    // to 90.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b:c?", "a_b_c_-" + digest("a/b:c?") + ".txt"},
        // Names that differ only in characters turned into "_" keep files of their own; the
        // ordinary one keeps its file, and no ordinary name takes an altered one's file.
        {"a_b", "a_b.txt"},
        {"a/b", "a_b-" + digest("a/b") + ".txt"},
        {"a:b", "a_b-" + digest("a:b") + ".txt"},
        {"a\\b", "a_b-" + digest("a\\b") + ".txt"},
        {"a_b-" + digest("a/b"), "a_b-" + digest("a/b") + "-" + digest("a_b-" + digest("a/b")) + ".txt"},
        {"bob.smith", "bob.smith.txt"},
        {"Nearby Chat", "Nearby Chat.txt"},
        {"33333333-3333-4333-8333-333333333333", "33333333-3333-4333-8333-333333333333.txt"},
        // A name that lost blanks or dots at its ends carries the digest: " abc" is no "abc".
        {"abc", "abc.txt"},
        {" abc", "abc-" + digest(" abc") + ".txt"},
        {"abc.", "abc-" + digest("abc.") + ".txt"},
        {".abc", "abc-" + digest(".abc") + ".txt"},
        {"abc ..", "abc-" + digest("abc ..") + ".txt"},
        {"\u00A0abc", "abc-" + digest("\u00A0abc") + ".txt"},
        {"abc\u3000", "abc-" + digest("abc\u3000") + ".txt"},
        {"..abc..", "abc-" + digest("..abc..") + ".txt"},
        {"  ..notes.. ", "notes-" + digest("  ..notes.. ") + ".txt"},
        {"", "unnamed.txt"},
        {"   ", "unnamed-" + digest("   ") + ".txt"},
        {"...", "unnamed-" + digest("...") + ".txt"},
        {"..", "unnamed-" + digest("..") + ".txt"},
        {" . . ", "unnamed-" + digest(" . . ") + ".txt"},
        {"\u202E\u2066", "unnamed-" + digest("\u202E\u2066") + ".txt"},
        {"con", "_con.txt"},
        {"Nul", "_Nul.txt"},
        {"COM1", "_COM1.txt"},
        {"lpt9", "_lpt9.txt"},
        {"COM10", "COM10.txt"},
        {"CONSOLE", "CONSOLE.txt"},
        {"con.x", "con.x.txt"},
        {"tab\there\x7F", "tab_here_-" + digest("tab\there\x7F") + ".txt"},
        {"Ünïcode name", "Ünïcode name.txt"},
        {std::string(100, 'a'), std::string(100, 'a') + ".txt"},
        {letters150, std::string(91, 'a') + "-" + digest(letters150) + ".txt"},
        {letters150 + "b", std::string(91, 'a') + "-" + digest(letters150 + "b") + ".txt"},
        {cut, std::string(91, 'b') + "-" + digest(cut) + ".txt"},
        {std::string(90, 'b') + "\xC3\xA9" + cut, std::string(90, 'b') + "-" + digest(std::string(90, 'b') + "\xC3\xA9" + cut) + ".txt"},
        // Marks and overrides of writing direction are dropped (the name must read as it is).
        {"\u202Egnp.exe\u202C", "gnp.exe-" + digest("\u202Egnp.exe\u202C") + ".txt"},
        {"a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Dg\u2066h\u2067i\u2068j\u2069k", "abcdefghijk-" + digest("a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Dg\u2066h\u2067i\u2068j\u2069k") + ".txt"},
        {"\u200D\u2065\u206A", "\u200D\u2065\u206A.txt"},
        {"../../etc/passwd", "_.._etc_passwd-" + digest("../../etc/passwd") + ".txt"},
    };
    for (const auto& [name, file] : cases) {
        EXPECT_EQ(log_file_name(name), file) << name;
        // The 4 is the length of ".txt", which is not counted in the limit.
        EXPECT_LE(file.size(), kMaxNameBytes + 4) << name;
    }
}

TEST(ChatLogNames, AccountsAndKinds) {
    // Outer blanks are trimmed and capitals lowered, so different spellings of an id lead to one
    // account.
    EXPECT_EQ(parse_log_account("  0F3E5C2A-9B1D-4E7F-A6C8-1D2E3F4A5B6C "), kAlice);
    // Among these are the nil id, one that is a digit short, a wrong separator, a letter that is
    // no hex digit and a path; the account becomes a folder name, so nothing but a full id may
    // pass.
    for (const char* bad : {"", "00000000-0000-0000-0000-000000000000", "0f3e5c2a-9b1d-4e7f-a6c8-1d2e3f4a5b6", "0f3e5c2a_9b1d-4e7f-a6c8-1d2e3f4a5b6c",
                            "0f3e5c2g-9b1d-4e7f-a6c8-1d2e3f4a5b6c", "../../../../../../../../../../tmp/x"})
        EXPECT_FALSE(parse_log_account(bad)) << bad;

    TempData t;
    // Per command: the account and kind checks and their texts.
    struct Case {
        const char* agent;
        const char* kind;
        std::string append, tail, del;
    } cases[] = {
        {"", "local", "Bad log account", "Bad log account", "(ok)"},
        {"nobody", "local", "Bad log account", "Bad log account", "Bad log account"},
        {"00000000-0000-0000-0000-000000000000", "local", "Bad log account", "Bad log account", "Bad log account"},
        {kAlice, "Avatars", "Bad log target", "(ok)", "Bad log kind"},
        {kAlice, "", "Bad log target", "(ok)", "Bad log kind"},
        {kAlice, "../avatars", "Bad log target", "(ok)", "Bad log kind"},
    };
    // The three commands differ on purpose in the table. An empty account is refused by append and
    // tail, but names the shared folder for delete_logs. A wrong kind is an error for append and
    // delete_logs, each with its own text, while tail still answers ok.
    for (const auto& c : cases) {
        EXPECT_EQ(fail_text(append(t.dir, c.agent, c.kind, "x", "hello")), c.append) << c.agent << " " << c.kind;
        EXPECT_EQ(fail_text(tail(t.dir, c.agent, c.kind, "x", std::nullopt)), c.tail) << c.agent << " " << c.kind;
        EXPECT_EQ(fail_text(delete_logs(t.dir, c.agent, c.kind, std::string("x"))), c.del) << c.agent << " " << c.kind;
    }
    // None of the refusals wrote a log.
    EXPECT_TRUE(walk_chat_logs(t.dir).empty());
    // An over-long line is refused first, whatever else is wrong.
    EXPECT_EQ(fail_text(append(t.dir, "", "Avatars", "x", std::string(8193, 'x'))), "Log line too long");
    // 8192 bytes is the longest line taken; one byte more, as above, is refused.
    EXPECT_EQ(fail_text(append(t.dir, kAlice, "local", "x", std::string(8192, 'x'))), "(ok)");
}

TEST(ChatLogFiles, AppendKeepsOneRecordALineAndTailReadsItBack) {
    TempData t;
    // The account is given in capitals, yet the line must land in the lower-case folder that is
    // read below.
    ASSERT_TRUE(append(t.dir, "0F3E5C2A-9B1D-4E7F-A6C8-1D2E3F4A5B6C", "avatars", "bob.smith", "a\r\nb").ok);
    ASSERT_TRUE(append(t.dir, kAlice, "avatars", "bob.smith", "second\tline ").ok);
    // Any other control character, and a direction override, is written as its code.
    ASSERT_TRUE(append(t.dir, kAlice, "avatars", "bob.smith", "\x1B]0;x\x07\u202E").ok);
    const fs::path rel = fs::path(kAlice) / "logs" / "avatars" / "bob.smith.txt";
    // CR and LF each become a broken bar (bytes C2 A6), so a message can't start a second record;
    // tab and trailing blank stay. The literal is split before "b" because the hex escape would
    // otherwise take the b as another digit.
    EXPECT_EQ(t.read(rel), "a\xC2\xA6\xC2\xA6" "b\nsecond\tline \n<U+001B>]0;x<U+0007><U+202E>\n");
    EXPECT_EQ(tail_lines(t.dir, "bob.smith", std::nullopt),
              Json({"a\xC2\xA6\xC2\xA6" "b", "second\tline ", "<U+001B>]0;x<U+0007><U+202E>"}));
    // A log that does not exist is an empty list, not a failure.
    EXPECT_EQ(tail_lines(t.dir, "missing", std::nullopt), Json::array());
}

TEST(ChatLogFiles, NamesThatReadAlikeWriteFilesOfTheirOwn) {
    TempData t;
    const std::string names[] = {"a/b", "a:b", "a_b", "a\\b"};
    for (const std::string& name : names) ASSERT_TRUE(append(t.dir, kAlice, "avatars", name, "said by " + name).ok);
    // Read back after all four were written, so two names sharing a file would show up as an extra
    // line.
    for (const std::string& name : names) EXPECT_EQ(tail_lines(t.dir, name, std::nullopt), Json({"said by " + name})) << name;
    EXPECT_EQ(walk_chat_logs(t.dir).size(), 4u);
    // Names that differ only in blanks or dots at their ends, each in a file of its own.
    const std::string trimmed[] = {"abc", " abc", "abc.", ".abc", "abc ..", "\u00A0abc", "abc\u3000", "..abc.."};
    for (const std::string& name : trimmed) ASSERT_TRUE(append(t.dir, kAlice, "local", name, "said by " + name).ok);
    for (const std::string& name : trimmed)
        EXPECT_EQ(tail_lines(t.dir, name, std::nullopt, "local"), Json({"said by " + name})) << name;
    // The walk covers all kinds: the 4 logs under "avatars" and these 8 under "local" make 12.
    EXPECT_EQ(walk_chat_logs(t.dir).size(), 4u + std::size(trimmed));
}

TEST(ChatLogFiles, TailCountsWindowAndDecoding) {
    TempData t;
    const fs::path rel = fs::path(kAlice) / "logs" / "groups" / "g.txt";
    std::string many;
    for (int i = 0; i < 150; ++i) many += "line " + std::to_string(i) + "\n";
    t.write(rel, many);
    EXPECT_EQ(tail_lines(t.dir, "g", 0, "groups").size(), 1u);
    EXPECT_EQ(tail_lines(t.dir, "g", 1000, "groups").size(), 100u);
    auto ten = tail_lines(t.dir, "g", std::nullopt, "groups");
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten.front(), "line 140");
    EXPECT_EQ(ten.back(), "line 149");

    // Blank lines dropped, CRLF ends cut, invalid bytes as U+FFFD, a last line without LF kept.
    t.write(rel, "one\r\n\n   \ntwo \xFF\n\xE2\x80\x83\nlast");
    // The line that holds just U+2003, a wide space, counts as blank too.
    EXPECT_EQ(tail_lines(t.dir, "g", 100, "groups"), Json({"one", "two \xEF\xBF\xBD", "last"}));

    // Exactly 65,536 bytes keeps every line; 70,000 bytes drops the window's (cut) first line.
    auto sized = [](std::string first, std::size_t total) {
        while (first.size() + 1000 <= total) first += std::string(999, 'x') + "\n";
        // Fills up to the exact size with one last line of y's. At least one byte must be left for
        // its line end, or the subtraction wraps around. For 65,536 the loop stops at 6 + 65 *
        // 1000 = 65,006 bytes, which leaves 529 y's and the LF.
        return first + std::string(total - first.size() - 1, 'y') + "\n";
    };
    t.write(rel, sized("first\n", 65536));
    auto all = tail_lines(t.dir, "g", 100, "groups");
    // "first", 65 lines of x's and the line of y's make 67.
    EXPECT_EQ(all.size(), 67u);
    EXPECT_EQ(all.front(), "first");
    t.write(rel, sized(std::string(4474, 'z') + "\n", 70000));
    auto cut = tail_lines(t.dir, "g", 100, "groups");
    // The window starts at byte 70,000 - 65,536 = 4,464, inside the 4,474 z's. The ten z's left of
    // that line are dropped, which leaves 65 lines of x's and the one of y's.
    EXPECT_EQ(cut.size(), 66u);
    for (const auto& l : cut) EXPECT_EQ(l.get<std::string>().find('z'), std::string::npos);
}

TEST(ChatLogFiles, SharedFolderIsAFallbackForTail) {
    TempData t;
    t.write("logs/local/Nearby Chat.txt", "shared line\n");
    EXPECT_EQ(tail_lines(t.dir, "Nearby Chat", std::nullopt, "local"), Json({"shared line"}));
    ASSERT_TRUE(append(t.dir, kAlice, "local", "Nearby Chat", "own line").ok);
    // Once the account has a log of its own, the shared one is no longer read; the two are not
    // joined.
    EXPECT_EQ(tail_lines(t.dir, "Nearby Chat", std::nullopt, "local"), Json({"own line"}));
}

TEST(ChatLogFiles, DeleteNamedMissingAndWholeKind) {
    TempData t;
    // The empty name is a log like the others, kept in unnamed.txt.
    for (const char* n : {"a", "b", ""}) ASSERT_TRUE(append(t.dir, kAlice, "avatars", n, "x").ok);
    const fs::path kind = t.dir / kAlice / "logs" / "avatars";
    fs::create_directories(kind / "sub");
    t.write(fs::path(kAlice) / "logs" / "avatars" / "sub" / "deep.txt", "x\n");

    auto r = delete_logs(t.dir, kAlice, "avatars", std::string("a"));
    EXPECT_EQ(r.value["deleted"], 1);
    r = delete_logs(t.dir, kAlice, "avatars", std::string("a"));
    // Deleting a log that is already gone succeeds and reports 0.
    EXPECT_EQ(r.value["deleted"], 0);
    r = delete_logs(t.dir, kAlice, "groups", std::string("nothing"));
    EXPECT_EQ(r.value["deleted"], 0);
    // No log of this kind was written, so the folder was made by the delete command itself.
    EXPECT_TRUE(fs::is_directory(t.dir / kAlice / "logs" / "groups"));
    r = delete_logs(t.dir, kAlice, "avatars", std::string(""));  // unnamed.txt
    EXPECT_EQ(r.value["deleted"], 1);
    // No name at all means the whole kind, unlike the empty name above, which means one log. By
    // now "a" and the unnamed log are gone.
    r = delete_logs(t.dir, kAlice, "avatars", std::nullopt);
    EXPECT_EQ(r.value["deleted"], 1);  // b.txt; the sub-folder stays
    EXPECT_TRUE(fs::exists(kind / "sub" / "deep.txt"));
    r = delete_logs(t.dir, kAlice, "local", std::nullopt);
    EXPECT_EQ(r.value["deleted"], 0);

    t.write("logs/groups/old.txt", "x\n");
    // With an empty account the command works on the "logs" folder directly under the data folder.
    r = delete_logs(t.dir, "", "groups", std::nullopt);
    EXPECT_EQ(r.value["deleted"], 1);
}

TEST(ChatLogFiles, FoldersAndFilesArePrivateWhateverTheUmask) {
    TempData t;
    // With nothing masked, the permissions seen below are the ones the code asked for, not ones
    // narrowed by the user's own umask. The mask belongs to the whole process, so it is put back
    // right after the write.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(append(t.dir, kAlice, "groups", "g", "x").ok);
    ::umask(old);
    auto mode = [](const fs::path& p) {
        // Zeroed first, so a path that can't be read gives mode 0 and fails the comparison.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(t.dir / kAlice), 0700u);
    EXPECT_EQ(mode(t.dir / kAlice / "logs"), 0700u);
    EXPECT_EQ(mode(t.dir / kAlice / "logs" / "groups"), 0700u);
    EXPECT_EQ(mode(t.dir / kAlice / "logs" / "groups" / "g.txt"), 0600u);
}

TEST(ChatLogListing, OrderSkipsAndUsage) {
    TempData t;
    EXPECT_TRUE(walk_chat_logs(t.dir).empty());
    t.write(fs::path(kBob) / "logs/local/Nearby Chat.txt", "12345\n");
    t.write(fs::path(kAlice) / "logs/avatars/bob.txt", "1\n");
    t.write(fs::path(kAlice) / "logs/avatars/Alice.txt", "12\n");
    // The ending is matched with its case, so .TXT is no log. The file named just ".txt" is one,
    // with an empty name.
    t.write(fs::path(kAlice) / "logs/avatars/LOUD.TXT", "skipped\n");
    t.write(fs::path(kAlice) / "logs/avatars/.txt", "");
    // A folder is not listed even if its name ends in .txt, nor is what lies inside it.
    t.write(fs::path(kAlice) / "logs/avatars/folder.txt/inner.txt", "skipped\n");
    t.write(fs::path(kAlice) / "logs/other/x.txt", "skipped\n");
    t.write("logs/groups/shared.txt", "123\n");
    t.write("00000000-0000-0000-0000-000000000000/logs/local/nil.txt", "skipped\n");
    // Another program wrote this account's folder in upper case: listed under the lower-case id.
    t.write("7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D/logs/groups/upper.txt", "1234\n");
    // The link is skipped though it points to a listed log, so those bytes are not counted twice.
    fs::create_symlink(t.dir / kAlice / "logs/avatars/bob.txt", t.dir / kAlice / "logs/avatars/link.txt");

    std::vector<std::string> seen;
    std::uint64_t bytes = 0;
    for (const auto& e : walk_chat_logs(t.dir)) {
        seen.push_back(e.agent + "|" + e.kind + "|" + e.name);
        bytes += e.bytes;
    }
    // Sorted by account, kind and name, with the shared logs first because their account is empty.
    // Bob's two logs stand together though they lie in folders of different spelling.
    const std::vector<std::string> expected = {
        "|groups|shared",
        std::string(kAlice) + "|avatars|",
        std::string(kAlice) + "|avatars|Alice",
        std::string(kAlice) + "|avatars|bob",
        std::string(kBob) + "|groups|upper",
        std::string(kBob) + "|local|Nearby Chat",
    };
    EXPECT_EQ(seen, expected);
    // The sizes in listed order, line ends included, 20 in all; the skipped files add nothing.
    EXPECT_EQ(bytes, 4u + 0 + 3 + 2 + 5 + 6);
    // The upper-case folder's log is read and deleted where it is.
    EXPECT_EQ(tail_lines(t.dir, "upper", std::nullopt, "groups", kBob), Json({"1234"}));
    EXPECT_EQ(delete_logs(t.dir, kBob, "groups", std::string("upper")).value["deleted"], 1);
}
