// The people commands against a loopback circuit: what reaches the simulator, field by field, the
// refusals, the block list kept by the circuit, and bodies compared with what a real region got.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <poll.h>

#include "bridge/people/people.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "commands/dispatch.hpp"
#include "support/eq_test_support.hpp"

using namespace zoph;
using namespace zoph::testing;

namespace {

// The agent id that the loopback session puts into its messages, as the AgentID check below
// expects. The block list test spells the same id out to try blocking oneself.
const std::string kSelf = "11111111-2222-3333-4444-555555555555";
// The dashed lower-case form is the one expected back from the wire and as the key of the local
// list, whatever spelling a test sends. It serves as a transaction id as well as a resident's id.
const std::string kBob = "aebcfb5a-37a8-44cb-8413-7ead8008852c";

// Turns the callback style of dispatch into a plain return value: get() blocks until the callback
// has filled the promise, so it does not matter which thread answers. The command must answer
// exactly once, since a second set_value would throw and no answer would leave the test waiting.
CommandResult call(const std::string& name, Json args) {
    std::promise<CommandResult> p;
    EXPECT_TRUE(dispatch_command(name, std::move(args), [&](const CommandResult& r) { p.set_value(r); }));
    return p.get_future().get();
}

// The raw bytes are kept beside the decoded form because the recordings are compared byte by byte,
// while the other tests look at single fields.
struct Datagram {
    std::vector<std::uint8_t> bytes;
    Json message;
};

// Every datagram the simulator side got until 150 ms passed without one.
std::vector<Datagram> drain(LiveSession& live) {
    std::vector<Datagram> out;
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
        pollfd pfd{live.sim_socket.native_handle(), POLLIN, 0};
        // Zero is the timeout and a negative value an error, and both end the drain. A drain
        // normally costs at least 150 ms, and it leaves the socket empty so that the next
        // command's datagrams are counted from zero.
        if (::poll(&pfd, 1, 150) <= 0) return out;
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = live.sim_socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return out;
        // Only the n bytes received are copied, as buf keeps its full size and is reused for the
        // next datagram.
        Datagram d{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), Json()};
        if (auto m = decode_message(*embedded_message_template(), d.bytes)) d.message = *m;
        // Acknowledgements are left out because they would upset the exact counts the tests make
        // after each command.
        if (d.message.value("name", "") != "PacketAck") out.push_back(std::move(d));
    }
}

// Returns a reference into d, so it must not be used after the vector holding d is assigned again.
// The block has to be present with at least one entry; further entries are not noticed.
const Json& single(const Datagram& d, const char* block) { return d.message["blocks"][block][0]; }

// Opened as binary so that no byte is translated. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-people/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message body after the header and the message number (the sequence number differs).
std::vector<std::uint8_t> body(const std::vector<std::uint8_t>& datagram, std::size_t number_bytes) {
    // The header takes six bytes, so with the 4 passed below the first ten bytes are skipped. The
    // datagram must be at least that long.
    return {datagram.begin() + 6 + static_cast<std::ptrdiff_t>(number_bytes), datagram.end()};
}

}  // namespace

TEST(PeopleCommands, OfferAnswersAndFriendshipEnd) {
    LiveSession live;
    const struct {
        const char* cmd;
        const char* message;
        bool folders;
    } answers[] = {{"sl_accept_friendship", "AcceptFriendship", true},
                   {"sl_decline_friendship", "DeclineFriendship", false},
                   {"sl_accept_calling_card", "AcceptCallingCard", true},
                   {"sl_decline_calling_card", "DeclineCallingCard", false}};
    for (const auto& a : answers) {
        // This is kBob in upper case and braces; the TransactionID check below expects the plain
        // form back.
        auto r = call(a.cmd, Json{{"transactionId", "{AEBCFB5A-37A8-44CB-8413-7EAD8008852C}"}});
        ASSERT_TRUE(r.ok) << a.cmd << r.error;
        EXPECT_EQ(r.value, (Json{{"ok", true}}));
        auto got = drain(live);
        ASSERT_EQ(got.size(), 1u) << a.cmd;
        EXPECT_EQ(got[0].message["name"], a.message);
        EXPECT_TRUE(got[0].message["reliable"].get<bool>());
        EXPECT_EQ(single(got[0], "AgentData")["AgentID"], kSelf);
        EXPECT_EQ(single(got[0], "TransactionBlock")["TransactionID"], kBob);
        // FolderData is looked up only for the two accept commands, where the block must be there
        // but hold no entries.
        if (a.folders) {
            EXPECT_EQ(got[0].message["blocks"]["FolderData"].size(), 0u) << a.cmd;
        }
    }
    ASSERT_TRUE(call("sl_remove_friendship", Json{{"otherId", kBob}}).ok);
    auto got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message["name"], "TerminateFriendship");
    EXPECT_EQ(single(got[0], "ExBlock")["OtherID"], kBob);
}

// Ids the grid would read as none are refused; every spelling of a real id works.
TEST(PeopleCommands, IdTables) {
    LiveSession live;
    const struct {
        std::string id;
        bool works;
    } ids[] = {{kBob, true},
               {"AEBCFB5A-37A8-44CB-8413-7EAD8008852C", true},
               {"{aebcfb5a-37a8-44cb-8413-7ead8008852c}", true},
               {"aebcfb5a37a844cb84137ead8008852c", true},
               {"abc", false},
               {"", false},
               {std::string(kNilId), false}};
    const struct {
        const char* cmd;
        const char* key;
        const char* refusal;
    } families[] = {{"sl_accept_friendship", "transactionId", "No offer"},
                    {"sl_decline_calling_card", "transactionId", "No offer"},
                    {"sl_remove_friendship", "otherId", "No resident"},
                    {"sl_block_agent", "agentId", "No resident"},
                    {"sl_unblock_agent", "agentId", "No resident"}};
    // Five commands with seven ids make 35 calls on one session, so the state built up by one row
    // is still there for the next. The unblock row has to stay last for the checks on the local
    // list after the loop.
    for (const auto& f : families) {
        for (const auto& i : ids) {
            auto r = call(f.cmd, Json{{f.key, i.id}});
            EXPECT_EQ(r.ok, i.works) << f.cmd << " " << i.id;
            if (!i.works) {
                EXPECT_EQ(r.error, f.refusal) << f.cmd;
            }
            // A refused id must also send nothing, which only a full quiet period can show; the 35
            // drains therefore take about five seconds.
            EXPECT_EQ(drain(live).size(), i.works ? 1u : 0u) << f.cmd << " " << i.id;
        }
    }
    // Every spelling lands on the one canonical key of the local list.
    live.circuit->with_state([](CircuitState& s) {
        EXPECT_EQ(s.people.mute_list.size(), 0u);  // the last command of the table unblocked
        // Four spellings were blocked and then unblocked, yet one entry remains. Unblocking keeps
        // the entry with the value false instead of erasing it, and a second entry would mean that
        // a spelling was stored as given.
        EXPECT_EQ(s.people.mute_overrides.size(), 1u);
        EXPECT_FALSE(s.people.mute_overrides.begin()->second);
    });
    // Arguments are read before the session: a missing id is the argument error.
    EXPECT_NE(call("sl_block_agent", Json::object()).error.find("agentId"), std::string::npos);
}

TEST(PeopleCommands, BlockListBodiesAndRules) {
    LiveSession live;
    EXPECT_EQ(call("sl_block_agent", Json{{"agentId", "11111111-2222-3333-4444-555555555555"}}).error, "You cannot block yourself");
    // The braced spelling is refused too, so the comparison with the own id has to work on the
    // canonical form, not on the text passed in.
    EXPECT_EQ(call("sl_block_agent", Json{{"agentId", "{11111111-2222-3333-4444-555555555555}"}}).error, "You cannot block yourself");
    EXPECT_TRUE(drain(live).empty());

    ASSERT_TRUE(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "Record Two"}}).ok);
    auto got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    // Refers into got, so every check on it comes before got is assigned again for the unblock.
    const Json& mute = single(got[0], "MuteData");
    EXPECT_EQ(got[0].message["name"], "UpdateMuteListEntry");
    EXPECT_EQ(mute["MuteID"], kBob);
    EXPECT_EQ(variable_text(mute["MuteName"]), "Record Two");
    EXPECT_EQ(mute["MuteType"], 1);
    EXPECT_EQ(mute["MuteFlags"], 0);
    // at() throws when the id is missing, so this checks both that the entry exists and that its
    // value is 0.
    live.circuit->with_state([](CircuitState& s) { EXPECT_EQ(s.people.mute_list.at(kBob), 0u); });

    ASSERT_TRUE(call("sl_unblock_agent", Json{{"agentId", kBob}, {"name", "Record Two"}}).ok);
    got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message["name"], "RemoveMuteListEntry");
    EXPECT_EQ(variable_text(single(got[0], "MuteData")["MuteName"]), "Record Two");
    live.circuit->with_state([](CircuitState& s) {
        EXPECT_FALSE(s.people.mute_list.count(kBob));
        // Set by hand so that the last check of this test proves the request clears it; a flag
        // that was false from the start would prove nothing.
        s.people.mute_list_requested = true;
    });

    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message["name"], "MuteListRequest");
    EXPECT_EQ(single(got[0], "MuteData")["MuteCRC"], 0);
    live.circuit->with_state([](CircuitState& s) { EXPECT_FALSE(s.people.mute_list_requested); });
}

// With the recorded resident's ids, our bodies are the bytes a real region was sent.
TEST(PeopleCommands, BodiesMatchRecordings) {
    LiveSession live;
    const std::string agent = "c1352e8b-ed20-46d6-ba9c-5c8f426ee7cb";
    auto recorded = decode_message(*embedded_message_template(), fixture("MuteListRequest.bin"));
    ASSERT_TRUE(recorded);
    // The recorded ids must be in place before the first command, because they are part of the
    // bodies compared below.
    live.circuit->with_state([&](CircuitState& s) {
        s.agent_id = (*recorded)["blocks"]["AgentData"][0]["AgentID"];
        s.session_id = (*recorded)["blocks"]["AgentData"][0]["SessionID"];
    });
    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    ASSERT_TRUE(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "Record Two"}}).ok);
    ASSERT_TRUE(call("sl_unblock_agent", Json{{"agentId", kBob}, {"name", "Record Two"}}).ok);
    // The order of the two ids matters, as the comparison covers the bytes of the whole list.
    ASSERT_TRUE(call("sl_resolve_names", Json{{"ids", {kBob, agent}}}).ok);
    auto got = drain(live);
    ASSERT_EQ(got.size(), 4u);
    // Listed in the order the commands were called, since got[i] is matched with files[i] by
    // position.
    const char* files[] = {"MuteListRequest.bin", "UpdateMuteListEntry.bin", "RemoveMuteListEntry.bin", "UUIDNameRequest.bin"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(body(got[i].bytes, 4), body(fixture(files[i]), 4)) << files[i];
}

// The table shows the rule: the surname counts only as the last part after a space or a dot, in
// any case and with trailing spaces ignored. The surname alone, in first place or with a letter
// added is not refused.
TEST(PeopleCommands, EmployeeRule) {
    const struct {
        const char* name;
        bool refused;
    } names[] = {{"Ror Zavora", true},     {"dov.zavora", true},  {"Ror ZAVORA", true}, {"Ror Zavora   ", true},
                 {"Zavora", false},        {"Ror Zavoras", false}, {"Zavora Dov", false}, {"", false}};
    for (const auto& n : names) EXPECT_EQ(is_employee_name(n.name), n.refused) << n.name;

    LiveSession live;
    // Without a login's currency session no name is refused.
    ASSERT_TRUE(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "dov.zavora"}}).ok);
    {
        // The inner block releases the mutex before the next command runs, so a handler that needs
        // it is not held up.
        std::lock_guard lock(live.app->currency_mutex);
        live.app->currency_session = CurrencySession{kSelf, "s", "", true};
    }
    EXPECT_EQ(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "dov.zavora"}}).error, "Zavora Lab employees cannot be blocked");
    // A cached name wins over the argument.
    live.circuit->with_state([](CircuitState& s) { s.names.cache[kBob] = "Helpful Bot"; });
    EXPECT_TRUE(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "dov.zavora"}}).ok);
    // The reverse case: the argument looks harmless, but the cached name decides and the block is
    // refused.
    live.circuit->with_state([](CircuitState& s) { s.names.cache[kBob] = "Ror Zavora"; });
    EXPECT_EQ(call("sl_block_agent", Json{{"agentId", kBob}, {"name", "dov.resident"}}).error, "Zavora Lab employees cannot be blocked");
    {
        std::lock_guard lock(live.app->currency_mutex);
        live.app->currency_session.reset();
    }
}

TEST(PeopleCommands, NameRequests) {
    LiveSession live;
    std::vector<std::string> ids;
    // The last digit is i % 10, so the 85 ids hold only ten different values. The counts below
    // therefore also show that duplicates are not merged.
    for (int i = 0; i < 85; ++i) ids.push_back(uuid_bytes_text(parse_uuid_bytes(std::string(31, '0') + std::to_string(i % 10))));
    // Of 45 ids only the first message's worth of 40 goes out, unlike the group command below,
    // which splits its list over several messages.
    ASSERT_TRUE(call("sl_resolve_names", Json{{"ids", std::vector<std::string>(ids.begin(), ids.begin() + 45)}}).ok);
    auto got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].message["reliable"].get<bool>());
    EXPECT_EQ(got[0].message["blocks"]["UUIDNameBlock"].size(), 40u);

    ASSERT_TRUE(call("sl_resolve_group_names", Json{{"ids", ids}}).ok);
    got = drain(live);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message["blocks"]["UUIDNameBlock"].size(), 40u);
    EXPECT_EQ(got[1].message["blocks"]["UUIDNameBlock"].size(), 40u);
    EXPECT_EQ(got[2].message["blocks"]["UUIDNameBlock"].size(), 5u);
    // The third message starts at index 80, so its entry 4 is ids[84]; the order is kept across
    // the split.
    EXPECT_EQ(got[2].message["blocks"]["UUIDNameBlock"][4]["ID"], ids[84]);

    // Unlike the commands that refuse a bad id, this one succeeds and sends the unreadable id as
    // the nil id.
    ASSERT_TRUE(call("sl_resolve_names", Json{{"ids", Json::array({"abc"})}}).ok);
    got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message["blocks"]["UUIDNameBlock"][0]["ID"], std::string(kNilId));
    // An empty list is a success that sends no message at all.
    ASSERT_TRUE(call("sl_resolve_group_names", Json{{"ids", Json::array()}}).ok);
    EXPECT_TRUE(drain(live).empty());
}

TEST(PeopleCommands, NoSession) {
    start_runtime();
    // A fresh AppState without a circuit is registered, so these commands find no session.
    StateRegistry::instance().manage(std::make_shared<AppState>());
    for (const char* cmd : {"sl_search_people", "sl_search_groups", "sl_search_places"})
        EXPECT_EQ(call(cmd, Json{{"query", "abc"}}).error, "No active session") << cmd;
    // The same empty list succeeds with a session, so the session is checked before the list is
    // found to be empty.
    EXPECT_EQ(call("sl_resolve_group_names", Json{{"ids", Json::array()}}).error, "No active session");
    EXPECT_EQ(call("sl_block_agent", Json{{"agentId", kBob}}).error, "No active session");
    // A start given as text must fail with a different error, which shows that the arguments are
    // read first here too.
    EXPECT_NE(call("sl_search_people", Json{{"query", "abc"}, {"start", "5"}}).error, "No active session");
}
