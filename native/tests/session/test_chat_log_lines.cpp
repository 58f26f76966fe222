#include <gtest/gtest.h>

#include <ctime>

#include "bridge/session/chat_log_lines.hpp"

using namespace zoph;

namespace {

const char* kBob = "bbbbbbbb-0000-4000-8000-00000000000b";
const char* kGroup = "33333333-3333-4333-8333-333333333333";

// 9:05:42 on the 3rd of February 2026, local time.
std::uint64_t at905() {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 42;
    tm.tm_isdst = -1;
    return std::uint64_t(std::mktime(&tm)) * 1000;
}

std::string shown(const std::optional<ChatLogRecord>& r) { return r ? r->kind + "/" + r->name + " " + r->line : "(none)"; }

}  // namespace

TEST(ChatLogLines, NearbyChatAsThePageWritesIt) {
    const std::uint64_t t = at905();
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
    for (const auto& [chat, want] : cases) EXPECT_EQ(shown(chat_log_local_record(chat)), want) << chat.dump();
}

TEST(ChatLogLines, InstantMessagesGoWhereThePageWouldPutThem) {
    const std::uint64_t t = at905();
    const std::map<std::string, Json> names{{kBob, Json{{"id", kBob}, {"name", "Bob Smith"}}}};
    const Json groups{{"groups", Json::array({{{"id", kGroup}, {"name", "Builders"}}})}};
    const ChatLogNames known{&names, &groups};
    const ChatLogNames none{};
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
        std::string title;
        EXPECT_EQ(shown(chat_log_im_record(row.entry, *row.known, &title)), row.want) << row.entry.dump();
        EXPECT_EQ(title, row.title) << row.entry.dump();
    }
    Json blank = im(Json{{"id", kBob}});
    blank["message"]["text"] = "  ";
    EXPECT_EQ(shown(chat_log_im_record(blank, known, nullptr)), "(none)");
}
