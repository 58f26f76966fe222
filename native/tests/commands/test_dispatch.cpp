/*
 * Checks how command arguments are read by type and how commands are dispatched by name. The
 * reader tests build an Args from a command name and a JSON object and expect either a value or an
 * ArgError that names both the key and the command. The dispatcher tests look at two separate
 * outcomes: the returned bool says whether the name is known, and the callback brings the
 * command's result. Commands that answer from the runtime need start_runtime() first.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

using namespace zoph;

namespace {

// One reader and one input; the reader text must match a branch of read_one exactly.
struct Row {
    const char* reader;
    Json value;
    bool accepted;
};

// Turns a thrown ArgError into a failed result, so that accepted and refused rows can be compared
// in the same way. A reader name that matches no branch gives "no reader", which lacks the quoted
// key, so a misspelt row fails even when it is marked as refused.
CommandResult read_one(const std::string& reader, const Json& value) {
    Args a("sl_test_cmd", Json{{"k", value}});
    try {
        if (reader == "text") return Json(a.text("k"));
        if (reader == "flag") return Json(a.flag("k"));
        if (reader == "integer") return Json(a.integer("k"));
        if (reader == "u32") return Json(a.u32("k"));
        if (reader == "u16") return Json(a.u16("k"));
        if (reader == "unsigned") return Json(a.unsigned_int("k"));
        if (reader == "number") return Json(a.number("k"));
        if (reader == "text list") return Json(a.text_list("k"));
        if (reader == "json list") return Json(a.json_list("k"));
        if (reader == "json") return a.json("k");
    } catch (const ArgError& e) {
        return CommandResult::fail(e.what());
    }
    return CommandResult::fail("no reader");
}

}  // namespace

TEST(ArgumentReaders, AcceptAndRefuseByType) {
    // Integer rows sit on both sides of each limit: 65535 fits u16 and 65536 does not. JSON text
    // such as 1.0 or 1e3 parses as floating point, so the integer reader refuses it although the
    // value is whole. The number reader takes both kinds but not the string "3".
    const Row rows[] = {
        {"text", "hello", true},         {"text", 5, false},
        {"flag", true, true},            {"flag", 1, false},
        {"flag", 0, false},              {"integer", -42, true},
        {"integer", Json::parse("1.0"), false}, {"integer", Json::parse("1e3"), false},
        {"integer", Json::parse("9223372036854775807"), true},
        {"integer", Json::parse("9223372036854775808"), false},
        {"u32", 4294967295u, true},      {"u32", 4294967296ull, false},
        {"u32", -1, false},              {"u16", 65535, true},
        {"u16", 65536, false},           {"u16", -1, false},
        {"unsigned", Json::parse("18446744073709551615"), true},
        {"unsigned", -1, false},         {"number", 3, true},
        {"number", 2.5, true},           {"number", "3", false},
        {"text list", Json::array({"a", "b"}), true},
        {"text list", Json::array({"a", 1}), false},
        {"json list", Json::array({1, "x", nullptr}), true},
        {"json list", Json::object(), false},
        {"json", Json::object({{"x", 1}}), true},
    };
    for (const auto& row : rows) {
        auto r = read_one(row.reader, row.value);
        EXPECT_EQ(r.ok, row.accepted) << row.reader << " " << row.value.dump() << " -> " << r.error;
        if (!row.accepted) {
            EXPECT_NE(r.error.find("`k`"), std::string::npos) << r.error;
            EXPECT_NE(r.error.find("sl_test_cmd"), std::string::npos) << r.error;
        }
    }
}

TEST(ArgumentReaders, NumberThreeIsThreePointZero) {
    Args a("sl_test_cmd", Json{{"k", 3}});
    EXPECT_DOUBLE_EQ(a.number("k"), 3.0);
}

TEST(ArgumentReaders, OptionalAbsentOrNullGivesNoValue) {
    // A null value and a missing key both count as absent. A value of the wrong type still throws,
    // so 1.0 is not quietly treated as no channel.
    Args a("sl_chat_send", Json{{"channel", nullptr}});
    EXPECT_FALSE(a.opt_integer("channel").has_value());
    EXPECT_FALSE(a.opt_integer("chatType").has_value());
    Args b("sl_chat_send", Json{{"channel", 1.0}});
    try {
        (void)b.opt_integer("channel");
        FAIL() << "1.0 accepted";
    } catch (const ArgError& e) {
        EXPECT_NE(std::string(e.what()).find("`channel`"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("sl_chat_send"), std::string::npos);
    }
}

TEST(ArgumentReaders, MissingRequiredKeyNamesKeyAndCommand) {
    Args a("set_close_guard", Json::object());
    try {
        (void)a.flag("guard");
        FAIL();
    } catch (const ArgError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "invalid args `guard` for command `set_close_guard`: command set_close_guard missing required key guard");
    }
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
    bool answered = false;
    auto answer = [&](const CommandResult&) { answered = true; };
    EXPECT_FALSE(dispatch_command("sl_pa", Json::object(), answer));
    // With 33 characters this is one longer than the longest name the table may hold; "sl_pa"
    // above, with five, is one shorter than the shortest.
    EXPECT_FALSE(dispatch_command(std::string(33, 'a'), Json::object(), answer));
    EXPECT_FALSE(dispatch_command("SET_CLOSE_GUARD", Json::object(), answer));
    EXPECT_FALSE(answered);
    EXPECT_EQ(unknown_command_text("nope_cmd"), "command nope_cmd not found");
}

TEST(Dispatcher, TableNamesAreUniqueAndWithinBounds) {
    std::set<std::string_view> seen;
    for (const auto& e : command_table()) {
        EXPECT_GE(e.name.size(), 6u) << e.name;
        EXPECT_LE(e.name.size(), 32u) << e.name;
        EXPECT_TRUE(seen.insert(e.name).second) << "duplicate " << e.name;
        // An entry must carry the handler that its mode selects.
        EXPECT_TRUE(e.mode == CommandMode::Sync ? e.sync != nullptr : e.async != nullptr) << e.name;
    }
}

TEST(Dispatcher, MissingManagedStateIsRefused) {
    // With the registry empty the name is still found, so dispatch returns true and the failure
    // comes through the callback. The result is read straight after the call, without waiting.
    StateRegistry::instance().clear_for_tests();
    CommandResult got;
    ASSERT_TRUE(dispatch_command("cancel_close", Json::object(), [&](const CommandResult& r) { got = r; }));
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.error.find("cancel_close"), std::string::npos);
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheRuntime) {
    start_runtime();
    // Each promise may be set once, so a second answer to the same command would throw. The get()
    // calls below keep the captured promises alive until both answers have come.
    std::promise<CommandResult> p1, p2;
    ASSERT_TRUE(dispatch_command("bridge_log", Json{{"message", "hi"}}, [&](const CommandResult& r) { p1.set_value(r); }));
    ASSERT_TRUE(dispatch_command("bridge_log", Json{{"source", 5}, {"message", "hi"}},
                                 [&](const CommandResult& r) { p2.set_value(r); }));
    auto r1 = p1.get_future().get();
    auto r2 = p2.get_future().get();
    EXPECT_TRUE(r1.ok);
    EXPECT_EQ(r1.value, Json({{"ok", true}}));
    EXPECT_FALSE(r2.ok);
    EXPECT_NE(r2.error.find("`source`"), std::string::npos);
}
