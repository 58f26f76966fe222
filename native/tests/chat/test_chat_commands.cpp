// Nearby chat, instant-message and typing commands against the in-process test grid simulator:
// what reaches the simulator, field by field; and the simulator's relays between residents.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <boost/asio/ip/udp.hpp>
#include <future>
#include <poll.h>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/circuit/receive.hpp"
#include "bridge/session/state.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "commands/chat.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "parts/map_world.hpp"
#include "simulator.hpp"

namespace zoph {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kAgent = "11111111-2222-4333-8444-555555555555";
// The session id that outgoing messages must carry once the fixture has started a session.
constexpr const char* kLoginSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kAnn = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kNil(kNilId);

// The text of a received Variable field, terminating NUL included.
std::string raw_text(const Json& value) {
    // The NUL is kept so that a test can tell a terminated field from an unterminated one;
    // variable() below cuts it off.
    auto bytes = json_to_bytes(&value);
    return std::string(bytes.begin(), bytes.end());
}

// A slash followed by digits, or by a minus and digits, selects the channel and is removed with
// the white space after it. Any other text stays as typed and goes to the channel argument. A
// prefix beats the argument: "/5 hi" with 9 goes to 5, and it does so even when the argument
// itself is out of range. Blanks at the end of the text survive, and a blank before the slash
// makes it ordinary text.
TEST(ChannelRule, Lines) {
    struct Case {
        std::string message;
        std::int64_t channel_arg;
        std::int64_t channel;
        std::string text;
        bool refused = false;
    } cases[] = {
        {"hello", 0, 0, "hello"},
        {"/5 hello", 0, 5, "hello"},
        {"/5hello", 0, 5, "hello"},
        {"/007 x", 0, 7, "x"},
        {"/5", 0, 5, ""},
        {"/5   ", 0, 5, ""},
        {"/-7 x", 0, -7, "x"},
        {"/5 hi", 9, 5, "hi"},
        {"/me waves", 0, 0, "/me waves"},
        {"/", 4, 4, "/"},
        {"/-", 0, 0, "/-"},
        {"/-a", 0, 0, "/-a"},
        {"/+3 x", 0, 0, "/+3 x"},
        {"/ 3 x", 0, 0, "/ 3 x"},
        {" /5 x", 0, 0, " /5 x"},
        {"/5\xC2\xA0x", 0, 5, "x"},
        {"/5 x  ", 0, 5, "x  "},
        {"/2147483647 x", 0, 2147483647, "x"},
        {"/-2147483648 x", 0, -2147483648LL, "x"},
        // Numbers the channel field cannot hold are refused, never wrapped onto another channel.
        {"/2147483648 x", 0, 0, "", true},
        {"/4294967296 x", 0, 0, "", true},
        {"/99999999999999999999 hi", 3, 0, "", true},
        {"hi", 4294967296LL, 0, "", true},
        {"/5 hi", 4294967296LL, 5, "hi"},
    };
    for (const auto& c : cases) {
        ChatLine line = apply_channel_rule(c.message, c.channel_arg);
        EXPECT_EQ(!line.error.empty(), c.refused) << c.message;
        // A refused line is judged by its error alone; its channel and text carry no promise.
        if (c.refused) {
            EXPECT_EQ(line.error, "Channel out of range");
            continue;
        }
        EXPECT_EQ(line.channel, c.channel) << c.message;
        EXPECT_EQ(line.text, c.text) << c.message;
    }
}

class ChatCommands : public GridSessionTest {};

TEST_F(ChatCommands, WithoutASessionNothingIsSent) {
    // The arguments are valid, so the missing session is the only reason left to refuse.
    const std::pair<const char*, Json> calls[] = {
        {"sl_chat_send", {{"message", "hi"}}},
        {"sl_im_send", {{"toId", kAnn}, {"text", "hi"}}},
        {"sl_send_typing", {{"toId", kAnn}, {"typing", true}}},
    };
    for (const auto& [name, args] : calls) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, "No active session") << name;
    }
    // Looks at every kind of message, not just chat, so it also shows that no circuit was opened.
    EXPECT_TRUE(sim->arrivals().empty());
}

TEST_F(ChatCommands, ArgumentErrors) {
    // With a session running, the refusals below cannot come from "No active session".
    start_plain_session(kAgent);
    // The rows cover a required argument left out and a value of the wrong type: a number as text,
    // a string as channel, a fraction as chat type, and a string or number as a flag.
    const std::pair<const char*, Json> calls[] = {
        {"sl_chat_send", Json::object()},
        {"sl_chat_send", {{"message", 5}}},
        {"sl_chat_send", {{"message", "hi"}, {"channel", "5"}}},
        {"sl_chat_send", {{"message", "hi"}, {"chatType", 1.5}}},
        {"sl_im_send", {{"text", "hi"}}},
        {"sl_im_send", {{"toId", kAnn}}},
        {"sl_im_send", {{"toId", kAnn}, {"text", "hi"}, {"fromGroup", "yes"}}},
        {"sl_send_typing", {{"toId", kAnn}}},
        {"sl_send_typing", {{"toId", kAnn}, {"typing", 1}}},
    };
    for (const auto& [name, args] : calls) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name << " " << args.dump();
        // Only the start is compared, since the rest of the message names the argument concerned.
        EXPECT_EQ(r.error.rfind("invalid args `", 0), 0u) << r.error;
    }
    // This argument has the right type, so it passes the argument check and is refused by the
    // channel rule, with that rule's own message.
    EXPECT_EQ(call("sl_chat_send", {{"message", "/99999999999 hi"}}).error, "Channel out of range");
    EXPECT_EQ(sim->count("ChatFromViewer"), 0u);
    EXPECT_EQ(sim->count("ImprovedInstantMessage"), 0u);
}

TEST_F(ChatCommands, ChatFromViewerFields) {
    start_plain_session(kAgent);
    // An argument given as null counts as left out: chatType falls back to 1 and channel to 0.
    // Empty text is still sent, whether typed that way or left over from "/5".
    struct Case {
        Json args;
        std::string text;
        std::int64_t type, channel;
    } cases[] = {
        {{{"message", "hello"}}, "hello", 1, 0},
        {{{"message", "/-7 x"}, {"chatType", 0}}, "x", 0, -7},
        {{{"message", ""}, {"channel", 3}, {"chatType", 2}}, "", 2, 3},
        {{{"message", "hi"}, {"channel", nullptr}, {"chatType", nullptr}}, "hi", 1, 0},
        {{{"message", "/5"}}, "", 1, 5},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto r = call("sl_chat_send", c.args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, (Json{{"ok", true}}));
        // Each call here sends exactly one message, so the running index pairs every case with its
        // own arrival.
        auto a = arrival("ChatFromViewer", n++);
        EXPECT_TRUE(a.message["reliable"].get<bool>());
        const Json& agent = a.message["blocks"]["AgentData"][0];
        EXPECT_EQ(agent["AgentID"], kAgent);
        EXPECT_EQ(agent["SessionID"], kLoginSession);
        const Json& chat = a.message["blocks"]["ChatData"][0];
        // The terminator is appended as a separate one-character string because a NUL inside a
        // literal would end the conversion to std::string early.
        EXPECT_EQ(raw_text(chat["Message"]), c.text + std::string(1, '\0')) << c.args.dump();
        EXPECT_EQ(chat["Type"], c.type);
        EXPECT_EQ(chat["Channel"], c.channel);
    }
}

TEST_F(ChatCommands, ImprovedInstantMessageFields) {
    start_plain_session(kAgent);
    const std::string group = "abcdef00-1111-2222-3333-444455556666";
    // An empty or missing imId or toId becomes the nil id. The dialog field holds one byte, so 300
    // arrives as 300 - 256 = 44. Typing notices use dialog 41 for start and 42 for stop, carry the
    // fixed text "typing" and are sent unreliably, unlike the messages.
    struct Case {
        const char* command;
        Json args;
        std::string to, id, text;
        std::int64_t dialog;
        bool from_group, reliable;
    } cases[] = {
        {"sl_im_send", {{"toId", kAnn}, {"imId", ""}, {"dialog", 0}, {"text", "hi there"}, {"fromGroup", false}},
         kAnn, kNil, "hi there", 0, false, true},
        {"sl_im_send", {{"toId", kAnn}, {"text", "no id"}, {"fromGroup", nullptr}}, kAnn, kNil, "no id", 0, false, true},
        {"sl_im_send", {{"toId", ""}, {"text", "x"}}, kNil, kNil, "x", 0, false, true},
        {"sl_im_send", {{"toId", kNil}, {"imId", group}, {"dialog", 17}, {"text", "to the group"}, {"fromGroup", true}},
         kNil, group, "to the group", 17, true, true},
        {"sl_im_send", {{"toId", group}, {"imId", group}, {"dialog", 15}, {"text", ""}, {"fromGroup", true}},
         group, group, "", 15, true, true},
        {"sl_im_send", {{"toId", kAnn}, {"dialog", 300}, {"text", "x"}}, kAnn, kNil, "x", 44, false, true},
        {"sl_send_typing", {{"toId", kAnn}, {"typing", true}}, kAnn, kNil, "typing", 41, false, false},
        {"sl_send_typing", {{"toId", kAnn}, {"typing", false}}, kAnn, kNil, "typing", 42, false, false},
    };
    // Both commands produce the same message type, so one counter runs across all the rows.
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, (Json{{"ok", true}}));
        auto a = arrival("ImprovedInstantMessage", n++);
        const std::string what = std::string(c.command) + " " + c.args.dump();
        EXPECT_EQ(a.message["reliable"].get<bool>(), c.reliable) << what;
        const Json& agent = a.message["blocks"]["AgentData"][0];
        EXPECT_EQ(agent["AgentID"], kAgent);
        EXPECT_EQ(agent["SessionID"], kLoginSession);
        const Json& b = a.message["blocks"]["MessageBlock"][0];
        EXPECT_EQ(b["FromGroup"], c.from_group) << what;
        EXPECT_EQ(b["ToAgentID"], c.to) << what;
        EXPECT_EQ(b["ParentEstateID"], 0);
        EXPECT_EQ(b["RegionID"], kNil);
        EXPECT_EQ(b["Position"], Json::array({0.0, 0.0, 0.0}));
        EXPECT_EQ(b["Offline"], 0);
        EXPECT_EQ(b["Dialog"], c.dialog) << what;
        EXPECT_EQ(b["ID"], c.id) << what;
        EXPECT_EQ(b["Timestamp"], 0);
        // The sender's name is left empty by the client; the relay tests below show the simulator
        // filling it in for the receiver.
        EXPECT_EQ(raw_text(b["FromAgentName"]), std::string(1, '\0'));
        EXPECT_EQ(raw_text(b["Message"]), c.text + std::string(1, '\0')) << what;
        // Even without content the bucket is one zero byte long, not zero bytes.
        EXPECT_EQ(raw_text(b["BinaryBucket"]), std::string(1, '\0'));
        EXPECT_EQ(a.message["blocks"]["EstateBlock"][0]["EstateID"], 0);
    }
}

// A bare viewer circuit on its own UDP port: enough to log in to the simulator and read what it
// is sent.
class FakeViewer {
public:
    // `arrive` false: the circuit only, as a client whose teleport there never completed.
    FakeViewer(asio::io_context& io, const grid::Simulator& sim, std::string agent_id, bool arrive = true)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          sim_(sim.endpoint()),
          agent_(std::move(agent_id)),
          tmpl_(embedded_message_template()) {
        // The circuit has to be opened before the arrival is announced, and both messages name the
        // same circuit code. The sequence counter and the template are already initialised here,
        // so the constructor can send.
        send("UseCircuitCode", {{"CircuitCode", {{"Code", 1}, {"SessionID", kNil}, {"ID", agent_}}}});
        if (arrive) send("CompleteAgentMovement", {{"AgentData", {{"AgentID", agent_}, {"SessionID", kNil}, {"CircuitCode", 1}}}});
    }
    void send(const std::string& name, const Json& blocks) {
        // Each datagram takes the next sequence number and is flagged reliable, but this viewer
        // neither waits for an acknowledgement nor sends a datagram again.
        auto datagram = encode_message(*tmpl_, name, blocks, seq_++, PACKET_FLAG_RELIABLE);
        socket_.send_to(asio::buffer(*datagram), sim_);
    }
    // An instant message (dialog 0) or typing notice to `to`.
    void send_im(const std::string& to, std::int64_t dialog, const std::string& text) {
        // Message goes in as base64 with its terminator included, the form in which the JSON
        // blocks carry raw bytes.
        send("ImprovedInstantMessage",
             {{"AgentData", {{"AgentID", agent_}, {"SessionID", kNil}}},
              {"MessageBlock", {{"ToAgentID", to}, {"Dialog", dialog}, {"ID", kNil}, {"Message", nul_terminated_base64(text)}}}});
    }
    // The first `count` messages of those names to arrive, in order, or fewer when 10 s pass first.
    std::vector<Json> receive(std::initializer_list<std::string_view> names, std::size_t count) {
        std::vector<Json> out;
        // Large enough for the biggest UDP datagram, so nothing received is cut short.
        std::vector<std::uint8_t> buf(65535);
        // Real time, not the fixture's clock: the datagrams travel over an actual socket.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            // Each wait gets only what is left of the 10 s, so unrelated traffic cannot stretch
            // the total. Callers must check the size of the result before they index it.
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            auto msg = decode_message(*tmpl_, std::span<const std::uint8_t>(buf.data(), n));
            // Messages of other names are read and dropped, so a later call cannot find them any
            // more.
            if (msg && (*msg)["name"].is_string() &&
                std::find(names.begin(), names.end(), (*msg)["name"].get<std::string>()) != names.end())
                out.push_back(*msg);
        }
        return out;
    }
    // Every message of that name received until nothing has come for 200 ms.
    std::vector<Json> drain(const std::string& name) {
        std::vector<Json> out;
        std::vector<std::uint8_t> buf(65535);
        for (;;) {
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            // The 200 ms start again after every datagram, so a call takes at least that long and
            // lasts while traffic continues. Messages of other names are discarded as well, which
            // is why the tests call drain("none") to empty the socket before they measure
            // something.
            if (::poll(&pfd, 1, 200) <= 0) return out;
            asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return out;
            auto msg = decode_message(*tmpl_, std::span<const std::uint8_t>(buf.data(), n));
            if (msg && (*msg)["name"] == name) out.push_back(*msg);
        }
    }
    const std::string& id() const { return agent_; }

private:
    // The socket is bound to port 0 on the loopback address, so the system picks a free port and
    // several viewers can exist side by side. That port is how the simulator tells their circuits
    // apart.
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sim_;
    std::string agent_;
    std::shared_ptr<const MessageTemplate> tmpl_;
    std::uint32_t seq_ = 1;
};

// The text up to the first NUL. A field without one comes back whole, so this cannot show that a
// terminator was sent; raw_text can.
std::string variable(const Json& value) {
    std::string t = raw_text(value);
    return t.substr(0, t.find('\0'));
}

// A simulator keeps only the first 1,023 bytes of a line's or message's text, and the grid does
// too: what the page accepts (1,024 characters in any script) goes in parts of at most that many
// bytes, each ending after a blank where one is near and never inside a character, and the other
// resident hears every character in order, nearby and by IM; a text too long for sixteen parts,
// or an offer longer than one, is refused in words and nothing is sent.
TEST_F(ChatCommands, LongTextArrivesWholeInPartsOrIsRefused) {
    // The name must be known to the simulator because it, not the client, supplies the
    // FromAgentName checked below.
    sim->set_agent_name(kAgent, "Walk Tester");
    FakeViewer ann(runtime(), *sim, kAnn);
    // Ann has to have arrived before the session starts, or the messages could be relayed while
    // she is not yet a listener.
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    start_plain_session(kAgent);
    // Clears what her login brought in, so that the later receive calls start from an empty
    // socket.
    ann.drain("none");
    // Builds text by characters, not bytes: the inner loop extends `len` over UTF-8 continuation
    // bytes (10xxxxxx), and the index wraps round at the end of the words. 1,024 times the
    // two-byte ñ therefore makes 2,048 bytes.
    const auto repeated = [](std::string_view words, std::size_t chars) {
        std::string out;
        for (std::size_t n = 0, i = 0; n < chars; ++n) {
            std::size_t len = 1;
            while (i + len < words.size() && (static_cast<unsigned char>(words[i + len]) & 0xC0) == 0x80) ++len;
            out.append(words.substr(i, len));
            i = (i + len) % words.size();
        }
        return out;
    };
    // 1,024 ASCII characters are 1,024 bytes, one more than a message holds, so this is the
    // shortest text that has to be split.
    const std::string sentence = repeated("The quick brown fox jumps over the lazy dog. ", 1024);
    const std::string mixed = repeated("Hello \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 1024);
    const std::string enye = repeated("\xC3\xB1", 1024);
    // The leading x shifts the two-byte characters by one. A part can then be filled to 1 + 2 x
    // 511 = 1,023 bytes, while the pure ñ text fits only 1,022 before the next character would be
    // cut. At 10,001 bytes it still stays within sixteen parts.
    const std::string text_5000 = "x" + repeated("\xC3\xB1", 5000);
    struct Case {
        // Held by reference so that a case can be recognised by the address of its text further
        // down.
        const std::string& text;
        std::string chat;  // as typed, channel prefix included
        std::int64_t channel;
    } cases[] = {{sentence, sentence, 0}, {mixed, mixed, 0}, {enye, enye, 0}, {text_5000, "/5 " + text_5000, 5}};
    for (const Case& c : cases) {
        // The expected parts come from the same splitter that is under test, so they only show
        // that commands and splitter agree. The independent checks are the size limit, the UTF-8
        // check and the joined text the other resident hears. The views point into c.text, which
        // outlives them.
        const std::vector<std::string_view> expected = split_text(c.text, 1023);
        ASSERT_GT(expected.size(), 1u) << c.text.size() << " bytes";
        // The simulator keeps counting across cases, so these totals are the index of this case's
        // first message.
        const std::size_t chats = sim->count("ChatFromViewer"), ims = sim->count("ImprovedInstantMessage");
        ASSERT_TRUE(call("sl_chat_send", {{"message", c.chat}}).ok);
        ASSERT_TRUE(call("sl_im_send", {{"toId", kAnn}, {"text", c.text}}).ok);
        // What the grid took, part by part.
        ASSERT_TRUE(sim->wait_for_count("ImprovedInstantMessage", ims + expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Json chat = arrival("ChatFromViewer", chats + i).message["blocks"]["ChatData"][0];
            const std::string part = variable(chat["Message"]);
            EXPECT_EQ(part, expected[i]) << "part " << i;
            EXPECT_LE(part.size(), 1023u);
            // Converting a part that holds half a character would replace the broken bytes and so
            // change the text.
            EXPECT_EQ(lossy_utf8(part), part) << "a character split in part " << i;
            // Only the English sentence is checked for its cuts, as it has a blank near every one.
            // The last part is left out because it ends where the text ends.
            if (&c.text == &sentence && i + 1 < expected.size()) {
                EXPECT_EQ(part.back(), ' ') << "part " << i;
            }
            EXPECT_EQ(chat["Channel"], c.channel);
            EXPECT_EQ(variable(arrival("ImprovedInstantMessage", ims + i).message["blocks"]["MessageBlock"][0]["Message"]),
                      expected[i]);
        }
        // What the other resident heard: every character, in order.
        std::string heard_im, heard_chat;
        // On channel 0 the line is heard nearby as well as by IM, so twice the number of parts is
        // due; on channel 5 nobody hears the chat and only the IMs come. The two kinds may arrive
        // interleaved, hence one string for each.
        for (const Json& m : ann.receive({"ImprovedInstantMessage", "ChatFromSimulator"},
                                         expected.size() * (c.channel == 0 ? 2 : 1))) {
            if (m["name"] == "ChatFromSimulator") {
                heard_chat += variable(m["blocks"]["ChatData"][0]["Message"]);
                continue;
            }
            heard_im += variable(m["blocks"]["MessageBlock"][0]["Message"]);
            EXPECT_EQ(variable(m["blocks"]["MessageBlock"][0]["FromAgentName"]), "Walk Tester");
        }
        EXPECT_EQ(heard_im, c.text);
        EXPECT_EQ(heard_chat, c.channel == 0 ? c.text : "");
        // Whatever is still on the way must not be counted towards the next text.
        ann.drain("none");
    }

    const std::size_t chats = sim->count("ChatFromViewer"), ims = sim->count("ImprovedInstantMessage");
    // Sixteen parts of 1,023 bytes make the 16,368 named in the message.
    EXPECT_EQ(call("sl_chat_send", {{"message", std::string(20000, 'x')}}).error,
              "Message too long: 20,000 bytes, and at most 16,368 can be sent at once.");
    EXPECT_EQ(call("sl_im_send", {{"toId", kAnn}, {"text", std::string(20000, 'x')}}).error,
              "Message too long: 20,000 bytes, and at most 16,368 can be sent at once.");
    // An offer carries its text in one message.
    EXPECT_EQ(call("sl_im_send", {{"toId", kAnn}, {"dialog", 38}, {"text", std::string(2000, 'x')}}).error,
              "Message too long: 2,000 bytes, and at most 1,023 can be sent at once.");
    // Gives a message sent by mistake time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim->count("ChatFromViewer"), chats);
    EXPECT_EQ(sim->count("ImprovedInstantMessage"), ims);
}

// The grid keeps what a simulator keeps of one message: its first 1,023 bytes, never half a
// character, so a client that sends more in one message is heard cut.
TEST_F(ChatCommands, SimulatorKeepsTheFirst1023BytesOfAText) {
    FakeViewer ann(runtime(), *sim, kAnn);
    FakeViewer bob(runtime(), *sim, "b0000000-0000-4000-8000-00000000000b");
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 2));
    ann.drain("none");
    bob.drain("none");
    // 600 two-byte characters make 1,200 bytes. Byte 1,023 would be the first half of the 512th
    // character, so the cut falls at 1,022, after 511 whole ones.
    const std::string ascii(1024, 'a'), enye = [] {
        std::string t;
        for (int i = 0; i < 600; ++i) t += "\xC3\xB1";
        return t;
    }();
    for (const auto& [text, kept] : {std::pair{ascii, ascii.substr(0, 1023)}, std::pair{enye, enye.substr(0, 1022)}}) {
        // Sent through the bare viewer because the client's own commands would split the text
        // before it reached the simulator.
        ann.send_im(bob.id(), 0, text);
        ann.send("ChatFromViewer", {{"AgentData", {{"AgentID", kAnn}, {"SessionID", kNil}}},
                                    {"ChatData", {{"Message", nul_terminated_base64(text)}, {"Type", 1}, {"Channel", 0}}}});
        auto got = bob.receive({"ImprovedInstantMessage", "ChatFromSimulator"}, 2);
        ASSERT_EQ(got.size(), 2u);
        // The order in which the two messages arrive is not assumed; each is picked by its name.
        const Json& im = got[0]["name"] == "ImprovedInstantMessage" ? got[0] : got[1];
        const Json& chat = got[0]["name"] == "ChatFromSimulator" ? got[0] : got[1];
        EXPECT_EQ(variable(im["blocks"]["MessageBlock"][0]["Message"]), kept);
        EXPECT_EQ(variable(chat["blocks"]["ChatData"][0]["Message"]), kept);
    }
}

TEST_F(ChatCommands, SimulatorRelaysNearbyChatByHearingRange) {
    const std::string ids[] = {"a0000000-0000-4000-8000-000000000001", "b0000000-0000-4000-8000-000000000002",
                               "c0000000-0000-4000-8000-000000000003", "d0000000-0000-4000-8000-000000000004"};
    const double x[] = {128, 138, 178, 229};  // 0, 10, 50 and 101 m from the speaker
    // The positions are set before the viewers log in, so every listener is in place when the
    // first line is spoken.
    for (int i = 0; i < 4; ++i) sim->set_agent_position(ids[i], x[i], 128, 25);
    sim->set_agent_name(ids[0], "Ann Speaker");
    std::vector<std::unique_ptr<FakeViewer>> viewers;
    for (const auto& id : ids) viewers.push_back(std::make_unique<FakeViewer>(runtime(), *sim, id));
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 4));
    // Logins bring traffic of their own, which has to be gone before the lines are counted.
    for (auto& v : viewers) v->drain("none");

    // heard[0] is the speaker, who gets their own line back. Types 0 and 1 reach the listener at
    // 10 m but not the one at 50 m; type 2 reaches 50 m but not 101 m. A line on channel 7 is
    // relayed to nobody, the speaker included.
    struct Case {
        std::int64_t type;
        std::int32_t channel;
        bool heard[4];
    } cases[] = {
        {0, 0, {true, true, false, false}},
        {1, 0, {true, true, false, false}},
        {2, 0, {true, true, true, false}},
        {1, 7, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        viewers[0]->send("ChatFromViewer", {{"AgentData", {{"AgentID", ids[0]}, {"SessionID", kNil}}},
                                            {"ChatData", {{"Message", nul_terminated_base64("hello")}, {"Type", c.type}, {"Channel", c.channel}}}});
        for (int i = 0; i < 4; ++i) {
            // drain is used instead of receive because silence has to be shown too: it returns
            // after 200 ms without traffic, where receive would wait the full 10 s. A count of
            // exactly 1 also rules out a line relayed twice.
            auto got = viewers[i]->drain("ChatFromSimulator");
            ASSERT_EQ(got.size(), c.heard[i] ? 1u : 0u) << "type " << c.type << " channel " << c.channel << " listener " << i;
            if (got.empty()) continue;
            const Json& d = got[0]["blocks"]["ChatData"][0];
            EXPECT_EQ(variable(d["FromName"]), "Ann Speaker");
            EXPECT_EQ(d["SourceID"], ids[0]);
            EXPECT_EQ(d["SourceType"], 1);
            EXPECT_EQ(d["ChatType"], c.type);
            EXPECT_EQ(variable(d["Message"]), "hello");
        }
    }
}

TEST_F(ChatCommands, SimulatorRoutesInstantMessagesAndTyping) {
    const std::string ann = "a0000000-0000-4000-8000-000000000001", bob = "b0000000-0000-4000-8000-000000000002";
    const std::string away = "e0000000-0000-4000-8000-000000000005";
    sim->set_agent_name(ann, "Ann Sender");
    // This resident has a name on the grid but no viewer, which makes the offline answer below
    // possible to recognise.
    sim->set_agent_name(away, "Eve Away");
    FakeViewer a(runtime(), *sim, ann), b(runtime(), *sim, bob);
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 2));
    a.drain("none");
    b.drain("none");
    auto im = [&](const std::string& to, std::int64_t dialog, const std::string& text) { a.send_im(to, dialog, text); };
    // The order of a real exchange: typing starts, the message follows, typing stops. All three
    // kinds take the same route to the receiver.
    for (std::int64_t dialog : {41, 0, 42}) {
        im(bob, dialog, dialog == 0 ? "hi Bob" : "typing");
        auto got = b.drain("ImprovedInstantMessage");
        ASSERT_EQ(got.size(), 1u) << dialog;
        const Json& m = got[0]["blocks"]["MessageBlock"][0];
        EXPECT_EQ(got[0]["blocks"]["AgentData"][0]["AgentID"], ann);
        EXPECT_EQ(m["Dialog"], dialog);
        EXPECT_EQ(m["ToAgentID"], bob);
        EXPECT_EQ(variable(m["FromAgentName"]), "Ann Sender");
        EXPECT_EQ(variable(m["Message"]), dialog == 0 ? "hi Bob" : "typing");
        // The sender put the nil id in this field, so the value is the simulator's. XOR gives the
        // same result whichever id comes first, so both residents end up with one id for their
        // conversation.
        EXPECT_EQ(m["ID"], xor_uuid_text(ann, bob));
        // A delivered message is not echoed, and no offline answer comes back to the sender.
        EXPECT_TRUE(a.drain("ImprovedInstantMessage").empty());
    }
    // Someone who is not logged in: the sender hears back in that resident's name, as offline.
    im(away, 0, "are you there?");
    auto back = a.drain("ImprovedInstantMessage");
    ASSERT_EQ(back.size(), 1u);
    // The answer is made to look as if the absent resident had sent it; only the Offline field
    // tells it from a normal message.
    EXPECT_EQ(back[0]["blocks"]["AgentData"][0]["AgentID"], away);
    EXPECT_EQ(back[0]["blocks"]["MessageBlock"][0]["Offline"], 1);
    EXPECT_EQ(variable(back[0]["blocks"]["MessageBlock"][0]["FromAgentName"]), "Eve Away");
    // A typing notice to someone absent is dropped silently, or the sender would get an offline
    // answer for each one.
    im(away, 41, "typing");
    EXPECT_TRUE(a.drain("ImprovedInstantMessage").empty());
    // Bob is online all the time and must not receive what was meant for somebody else.
    EXPECT_TRUE(b.drain("ImprovedInstantMessage").empty());
}

// An instant message reaches the resident in whichever region of the grid they arrived, both
// ways; a circuit without an arrival (the destination of a teleport that never completed) is
// not where the resident is, and one with no arrival anywhere is answered as offline.
TEST_F(ChatCommands, SimulatorHandsInstantMessagesToTheRegionTheResidentArrivedIn) {
    const std::string ann = "a0000000-0000-4000-8000-000000000001", bob = "b0000000-0000-4000-8000-000000000002";
    const std::string eve = "e0000000-0000-4000-8000-000000000005", cy = "c0000000-0000-4000-8000-000000000003";
    grid::SimulatorOptions options;
    // Both simulators run on the fixture's clock, so time passes equally in the two regions.
    options.clock = clock;
    options.region_name = "Zoph East Region";
    options.grid_x = 1001;
    grid::Simulator east(runtime(), options);
    std::string error;
    ASSERT_TRUE(east.start(error)) << error;
    // Only registered regions know of each other. The registry holds plain pointers to both
    // simulators, so the entries must be removed before either of them goes.
    grid::add_grid_region({"Zoph Test Region", 1000, 1000, sim.get(), nullptr});
    grid::add_grid_region({"Zoph East Region", 1001, 1000, &east, nullptr});
    // A failed ASSERT returns from the test early, and the destructor still runs then. Being
    // declared after `east` it is destroyed before it, so the registry is emptied first, then the
    // simulator is stopped, and only then does the object disappear.
    struct Unregister {
        grid::Simulator& east;
        ~Unregister() {
            grid::clear_grid_regions();
            east.stop();
        }
    } unregister{east};
    // Each name is set in one region only, so Ann's name has to travel with the message to be seen
    // by Bob in the other.
    sim->set_agent_name(ann, "Ann Sender");
    east.set_agent_name(bob, "Bob Across");
    FakeViewer a(runtime(), *sim, ann), b(runtime(), east, bob);
    // Eve has two circuits: one in Ann's region that never announced an arrival and one in the
    // east that did. Cy has just a circuit in the east and has arrived nowhere.
    FakeViewer eve_circuit(runtime(), *sim, eve, false), eve_arrived(runtime(), east, eve);
    FakeViewer cy_circuit(runtime(), east, cy, false);
    // Ann is the only arrival here and Bob and Eve are the two in the east. Counting circuits adds
    // Eve's bare one here (2) and Cy's there (3). Waiting for all of them makes sure that the bare
    // circuits exist when the messages are routed.
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    ASSERT_TRUE(east.wait_for_count("CompleteAgentMovement", 2));
    ASSERT_TRUE(sim->wait_for_count("UseCircuitCode", 2));
    ASSERT_TRUE(east.wait_for_count("UseCircuitCode", 3));
    for (FakeViewer* v : {&a, &b, &eve_circuit, &eve_arrived, &cy_circuit}) v->drain("none");
    // Gives the text of a single message, or else a count such as "0 messages", so a failure says
    // how many came and an empty result is never indexed.
    auto only_text = [](const std::vector<Json>& got) {
        return got.size() == 1 ? variable(got[0]["blocks"]["MessageBlock"][0]["Message"]) : std::to_string(got.size()) + " messages";
    };

    a.send_im(bob, 0, "over there?");
    auto got = b.drain("ImprovedInstantMessage");
    EXPECT_EQ(only_text(got), "over there?");
    if (got.size() == 1) { EXPECT_EQ(variable(got[0]["blocks"]["MessageBlock"][0]["FromAgentName"]), "Ann Sender"); }
    b.send_im(ann, 0, "yes, east");
    EXPECT_EQ(only_text(a.drain("ImprovedInstantMessage")), "yes, east");
    // Bob's own reply has been delivered by now, so an offline answer to it would show up here.
    EXPECT_TRUE(b.drain("ImprovedInstantMessage").empty()) << "no offline answer to a delivered message";

    a.send_im(eve, 0, "where are you?");
    EXPECT_EQ(only_text(eve_arrived.drain("ImprovedInstantMessage")), "where are you?");
    // The bare circuit is in the sender's own region, yet it gets nothing: being near does not
    // outweigh having arrived.
    EXPECT_TRUE(eve_circuit.drain("ImprovedInstantMessage").empty());

    a.send_im(cy, 0, "anyone?");
    auto back = a.drain("ImprovedInstantMessage");
    // Cy's circuit alone does not make Cy reachable, so Ann gets the offline answer just as she
    // would for a resident with no circuit at all.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["blocks"]["MessageBlock"][0]["Offline"], 1);
    EXPECT_EQ(back[0]["blocks"]["AgentData"][0]["AgentID"], cy);
    EXPECT_TRUE(cy_circuit.drain("ImprovedInstantMessage").empty());
}

}  // namespace
}  // namespace zoph
