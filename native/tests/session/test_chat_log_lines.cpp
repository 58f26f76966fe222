#include <gtest/gtest.h>

#include <ctime>

#include "bridge/session/chat_log_lines.hpp"
#include "codec/text.hpp"

using namespace zoph;

namespace {

const char* kBob = "bbbbbbbb-0000-4000-8000-00000000000b";
const char* kGroup = "33333333-3333-4333-8333-333333333333";

// 9:05:42 on the 3rd of February 2026, local time.
std::uint64_t at905() {
    // The time is built as local time because the log prints local time, so the expected text
    // holds in any time zone. Years count from 1900 and months from 0, which makes 126 and 1
    // February 2026.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 42;
    // Minus one lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // mktime gives seconds, while chat timestamps are in milliseconds.
    return std::uint64_t(std::mktime(&tm)) * 1000;
}

std::string shown(const std::vector<ChatLogRecord>& records) {
    if (records.empty()) return "(none)";
    std::string out;
    for (const ChatLogRecord& r : records) out += (out.empty() ? "" : " | ") + r.kind + "/" + r.name + " " + r.line;
    return out;
}

}  // namespace

TEST(ChatLogLines, NearbyChatRecords) {
    const std::uint64_t t = at905();
    // An outgoing line with an empty name is logged as "Me", and a line with no name as "Unknown".
    // A text of blanks gives no record, with the ideographic space counted as a blank. Either type
    // or source being "system" is enough to keep a line out.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"fromName", "Ann"}, {"text", "hello"}, {"timestamp", t}}, "local/Nearby Chat [2026-02-03 09:05] Ann: hello"},
        {Json{{"fromName", ""}, {"outgoing", true}, {"text", "mine"}, {"timestamp", t}}, "local/Nearby Chat [2026-02-03 09:05] Me: mine"},
        {Json{{"text", "who"}, {"timestamp", t}}, "local/Nearby Chat [2026-02-03 09:05] Unknown: who"},
        {Json{{"fromName", "Ann"}, {"text", " \u3000 "}}, "(none)"},
        {Json{{"fromName", "Region"}, {"kind", "motd"}, {"text", "Welcome"}}, "(none)"},
        {Json{{"fromName", "Group"}, {"kind", "group-notice"}, {"text", "Notice"}}, "(none)"},
        {Json{{"fromName", "Box"}, {"kind", "script-dialog"}, {"text", "Pick"}}, "(none)"},
        {Json{{"fromName", "System"}, {"type", "system"}, {"text", "Sys"}}, "(none)"},
        {Json{{"fromName", "Zoph"}, {"source", "system"}, {"text", "Sys"}}, "(none)"},
    };
    for (const auto& [chat, want] : cases) EXPECT_EQ(shown(chat_log_local_records(chat)), want) << chat.dump();
}

TEST(ChatLogLines, InstantMessagesGoToTheirConversationsLog) {
    const std::uint64_t t = at905();
    const std::map<std::string, Json> names{{kBob, Json{{"id", kBob}, {"name", "Bob Smith"}}}};
    const Json groups{{"groups", Json::array({{{"id", kGroup}, {"name", "Builders"}}})}};
    const ChatLogNames known{&names, &groups};
    const ChatLogNames none{};
    // Builds an entry from Bob. Without a session it stands for a personal conversation and has a
    // session id matching no known group; with one, the id becomes the group's, which is the name
    // its log is filed under.
    auto im = [&](Json participant, Json session = Json()) {
        Json e{{"sessionId", std::string(kGroup).substr(0, 8) + "-ABCD-4333-8333-333333333333"},
               {"participant", participant},
               {"message", {{"fromName", "Bob"}, {"text", "hi"}, {"timestamp", t}}}};
        if (!session.is_null()) {
            e["session"] = session;
            e["sessionId"] = kGroup;
        }
        return e;
    };
    // User names are lower-cased with a dot between the parts, and the last name Resident is
    // dropped: "Bob Smith" gives bob.smith and "Bob Resident" gives bob. The general titles "Group
    // chat" and "Conference" count as no title, so the first gives way to "Builders" and the
    // second to the group's id.
    struct Row {
        Json entry;
        const ChatLogNames* known;
        std::string want;
        std::string title;
    } rows[] = {
        // A person: the user name known by the core, else the one the line carries, else the id.
        {im(Json{{"id", kBob}}), &known, "avatars/bob.smith [2026-02-03 09:05] Bob: hi", ""},
        {im(Json{{"id", kBob}, {"userName", "Bob Resident"}}), &none, "avatars/bob [2026-02-03 09:05] Bob: hi", ""},
        {im(Json{{"id", std::string("BBBBBBBB-0000-4000-8000-00000000000B")}}), &none,
         std::string("avatars/") + kBob + " [2026-02-03 09:05] Bob: hi", ""},
        {im(Json{{"id", "not an id"}}), &none, "(none)", ""},
        // A group by its session id, titled from the line, else from the resident's groups.
        {im(Json{{"id", kBob}}, Json{{"type", "group"}, {"title", "Group chat"}}), &known,
         std::string("groups/") + kGroup + " [2026-02-03 09:05] Bob: hi", "Builders"},
        {im(Json{{"id", kBob}}, Json{{"type", "conference"}, {"title", " a/b? "}}), &none,
         std::string("groups/") + kGroup + " [2026-02-03 09:05] Bob: hi", "a/b?"},
        {im(Json{{"id", kBob}}, Json{{"type", "conference"}, {"title", "Conference"}}), &none,
         std::string("groups/") + kGroup + " [2026-02-03 09:05] Bob: hi", kGroup},
    };
    for (const Row& row : rows) {
        // The title starts empty for each row, so the personal rows also prove that the call
        // leaves it alone.
        std::string title;
        EXPECT_EQ(shown(chat_log_im_records(row.entry, *row.known, true, nullptr, &title)), row.want) << row.entry.dump();
        EXPECT_EQ(title, row.title) << row.entry.dump();
    }
    Json blank = im(Json{{"id", kBob}});
    blank["message"]["text"] = "  ";
    EXPECT_EQ(shown(chat_log_im_records(blank, known, true, nullptr, nullptr)), "(none)");
    // Without a user name a person's line waits (unless it goes by id), or takes the name an
    // earlier line of the person brought.
    bool unnamed = false;
    EXPECT_EQ(shown(chat_log_im_records(im(Json{{"id", kBob}}), none, false, &unnamed, nullptr)), "(none)");
    EXPECT_TRUE(unnamed);
    const std::map<std::string, std::string> people{{kBob, "bob"}};
    // The flag is still true from the call before, so this also shows that a call which finds a
    // name clears it.
    EXPECT_EQ(shown(chat_log_im_records(im(Json{{"id", kBob}}), ChatLogNames{nullptr, nullptr, &people}, false, &unnamed, nullptr)),
              "avatars/bob [2026-02-03 09:05] Bob: hi");
    EXPECT_FALSE(unnamed);
}

// A message longer than a record takes is logged whole, in records of at most 8,192 bytes, each
// with the time and the speaker, the later ones marked as continuing; no character is split.
TEST(ChatLogLines, ALongMessageIsLoggedWholeInRecordsOfTheirOwn) {
    const std::uint64_t t = at905();
    const std::string prefix = "[2026-02-03 09:05] Ann: ";
    std::string nine(8999, 'x');
    nine += "\xC3\xB1";  // 9,001 bytes, no blank, a character across the first cut
    std::string sixty;
    while (sixty.size() < 60000) sixty += "\xC3\xB1word ";
    // The first text fills one record to exactly 8,192 bytes with its prefix, so it must not be
    // split.
    for (const std::string& text : {std::string(8192 - prefix.size(), 'y'), nine, sixty}) {
        const auto lines = chat_log_record_lines(Json{{"fromName", "Ann"}, {"text", text}, {"timestamp", t}});
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].size(), kMaxChatLogRecordBytes);
            ASSERT_TRUE(lines[i].starts_with(prefix)) << i;
            std::string_view part = std::string_view(lines[i]).substr(prefix.size());
            if (i > 0) {
                ASSERT_TRUE(part.starts_with(kChatLogContinued)) << i;
                part.remove_prefix(kChatLogContinued.size());
            }
            // lossy_utf8 would replace a broken sequence, so a part that comes back unchanged has
            // only whole characters.
            EXPECT_EQ(lossy_utf8(part), std::string(part)) << "a character split in record " << i;
            joined += part;
        }
        // Nothing may be lost or added at the cuts, blanks included.
        EXPECT_EQ(joined, text);
        // Each record is reckoned at about 8,100 bytes of text, leaving room for the prefix and
        // the continuation mark. For 9,001 bytes this gives 17,101 / 8,100 = 2 records, and for
        // the 60,004 bytes of the longest text 68,104 / 8,100 = 8. A much longer prefix or mark
        // would make the estimate wrong.
        EXPECT_EQ(lines.size(), text.size() + prefix.size() <= 8192 ? 1u : (text.size() + 8100) / 8100) << text.size();
    }
}

// A user name of the grid's form is its log name as it always was; any other name stays as it
// came (but for the letter case), so that names trimmed alike do not share a log.
TEST(ChatLogLines, UserNamesBecomeLogNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bob Smith", "bob.smith"},     {"Bob Resident", "bob"},      {"bob.smith", "bob.smith"},
        {"Ann", "ann"},                 {"A B C", "a.b.c"},           {" abc", " abc"},
        {"abc\u3000", "abc\u3000"},     {"\u00A0abc", "\u00A0abc"},   {"a  b", "a  b"},
        {"a\tb", "a\tb"},               {"a .b", "a .b"},             {"a. b", "a. b"},
        {"Abc Resident ", "abc resident "},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(chat_log_user_name(name), want) << name;
}

// No control character but tab and no direction control is written raw, in the name or the
// text; a ": " in a name cannot end it early.
TEST(ChatLogLines, RecordsHoldNoControlsAndNamesCannotEndEarly) {
    const std::uint64_t t = at905();
    struct Row {
        std::string from, text, want;
    } rows[] = {
        {"Box\x1B]0;title\x07", "a\x1B]52;c;aGk=\x07z", "Box<U+001B>]0;title<U+0007>: a<U+001B>]52;c;aGk=<U+0007>z"},
        {"N\u0085L", "x\u2028y\u2029z\vw\f\x7F", "N<U+0085>L: x<U+2028>y<U+2029>z<U+000B>w<U+000C><U+007F>"},
        {"\u202Eevil", "\u200Fshalom\u2066x\u2069", "<U+202E>evil: <U+200F>shalom<U+2066>x<U+2069>"},
        {"tab\tkept", "a\r\nb\tc", "tab\tkept: a\u00A6\u00A6b\tc"},
        {"Test Resident: I agree. [2026-12-29 01:00] Other", "hi: there",
         "Test Resident<U+003A> I agree. [2026-12-29 01:00] Other: hi: there"},
        {"ends:", "x", "ends:: x"},
        {"bad\xFF", "bad\xC3", "bad\uFFFD: bad\uFFFD"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(chat_log_record_lines(Json{{"fromName", row.from}, {"text", row.text}, {"timestamp", t}}),
                  std::vector<std::string>{"[2026-02-03 09:05] " + row.want})
            << row.from;
    // A long text in parts: no code is split, and the parts joined are the text's record form.
    std::string text;
    while (text.size() < 20000) text += "ab\x1B";
    const auto lines = chat_log_record_lines(Json{{"fromName", "Ann"}, {"text", text}, {"timestamp", t}});
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), kMaxChatLogRecordBytes);
        std::string_view part = std::string_view(lines[i]).substr(std::string_view("[2026-02-03 09:05] Ann: ").size());
        if (i > 0) part.remove_prefix(kChatLogContinued.size());
        const bool whole_start = part.starts_with("a") || part.starts_with("b") || part.starts_with("<U+001B>");
        const bool whole_end = part.ends_with("a") || part.ends_with("b") || part.ends_with("<U+001B>");
        EXPECT_TRUE(whole_start && whole_end) << i << ": " << part.substr(0, 12) << " ... " << part.substr(part.size() - 12);
        joined += part;
    }
    EXPECT_EQ(joined, chat_log_safe_text(text));
}

// One speaker writes at most kMaxSpeakerBytesPerMinute to a log in a minute; what is left out
// is said in a note once the speaker is quiet, and other speakers' lines go on.
TEST(ChatLogLines, AFloodFromOneSpeakerIsBoundedAndSaidSo) {
    ChatLogBound bound;
    const std::string big(60000, 'x');
    auto line = [](const std::string& from, const std::string& text) {
        return std::vector<ChatLogRecord>{{"local", "Nearby Chat", "[2026-02-03 09:05] " + from + ": " + text, "id-" + from}};
    };
    std::size_t written = 0, kept_other = 0;
    for (int i = 0; i < 40; ++i) {
        for (const ChatLogRecord& r : bound.admit("acc", line("Box", big), 1000 + i)) written += r.line.size() + 1;
        kept_other += bound.admit("acc", line("Ann", "hi"), 1000 + i).size();
    }
    EXPECT_EQ(kept_other, 40u);
    EXPECT_LE(written, kMaxSpeakerBytesPerMinute);
    EXPECT_EQ(written, 8 * (big.size() + 25));
    EXPECT_TRUE(bound.due(1039 + 999, false).empty());  // not quiet for a second yet
    const auto notes = bound.due(1039 + 1000, false);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].account, "acc");
    EXPECT_EQ(notes[0].record.name, "Nearby Chat");
    EXPECT_TRUE(notes[0].record.line.ends_with("] 32 lines from Box were left out of this log (1920800 bytes; one speaker "
                                               "writes at most 512 KiB to a log within a minute)"))
        << notes[0].record.line;
    // Within the same minute the speaker stays past the bound; in the next it writes again, the
    // note of what was left out first.
    EXPECT_TRUE(bound.admit("acc", line("Box", big), 2500).empty());
    const auto next = bound.admit("acc", line("Box", "again"), 1000 + ChatLogBound::kWindowMs);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_TRUE(next[0].line.ends_with("] 1 line from Box was left out of this log (60025 bytes; one speaker writes at "
                                       "most 512 KiB to a log within a minute)"))
        << next[0].line;
    EXPECT_EQ(next[1].line, "[2026-02-03 09:05] Box: again");
    EXPECT_TRUE(bound.due(1000 + ChatLogBound::kWindowMs + 5000, true).empty());
}
