// The typed forms of the messages sent most against the JSON encoder: for every message they cover,
// recorded values and edge values give the same datagram either way (header, zero-coding, field
// rules), and the writer refuses a message that its template does not describe.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/text.hpp"
#include "support/outgoing_form.hpp"

namespace zoph {
namespace {

namespace out = outgoing;

// Both encoders get this same template, so a difference between their datagrams comes from the
// encoders and not from what they were told to write.
const MessageTemplate& tmpl() { return *embedded_message_template(); }

// Neither this id nor the session id holds a zero byte, so zero-coding leaves them as they are,
// while two nil ids in a row make a run of 32 zeros.
constexpr const char* kAgent = "11677aca-0f81-4e18-94a4-5adf5deea9b4";
constexpr const char* kSession = "57af5ef8-f6dd-4b57-ae29-362cc451a87e";
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

using testing::json_form;

struct Row {
    std::string what;
    out::Message message;
};

// Encodes the message from its typed form and from the JSON that json_form makes of it, then
// compares the whole datagrams. The four bytes of the sequence number differ, so a byte order that
// one encoder got wrong would show.
void expect_same_bytes(const Row& row) {
    SCOPED_TRACE(row.what);
    const Json blocks = json_form(row.message);
    // 0xF0 also sets bits that describe the datagram itself: 0x80 for zero-coded and 0x10 for
    // appended acknowledgements. Neither may be copied from the caller, and both encoders have to
    // drop them alike.
    for (std::uint8_t flags : {std::uint8_t{0}, PACKET_FLAG_RELIABLE, std::uint8_t{0xF0}}) {
        auto typed = out::encode(tmpl(), row.message, 0x01020304, flags);
        auto json = encode_message(tmpl(), out::message_name(row.message), blocks, 0x01020304, flags);
        // A missing result ends the comparison here, before the dereference below, and the
        // remaining flags are not tried.
        ASSERT_TRUE(typed) << "flags " << int(flags);
        ASSERT_TRUE(json);
        EXPECT_EQ(*typed, *json) << "flags " << int(flags);
    }
}

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives
// empty Bytes, which decode_message refuses, so the caller skips it.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), {}};
}

// The reference points into the message, which must outlive it, and the block must be there with
// at least one instance.
const Json& first_of(const Json& message, const char* block) { return message["blocks"][block][0]; }
out::Vec3 vec3_of(const Json& v) { return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>()}; }

// The typed form of a recorded message's values: the message itself, or the answer a resident
// sends to it (a ping answered, chat said back).
std::optional<out::Message> typed_of(const Json& m) {
    // A message number that the template lacks decodes with a null name. It becomes "" here,
    // matches no branch below and ends as nullopt.
    const std::string name = m["name"].is_string() ? m["name"].get<std::string>() : "";
    if (name == "AgentUpdate") {
        const Json& d = first_of(m, "AgentData");
        out::AgentUpdate u;
        u.agent = out::AgentData::of(d["AgentID"].get<std::string>(), d["SessionID"].get<std::string>());
        // A decoded rotation has four components although three travel on the wire, so the loop
        // copies w as well and leaves the packing to the writer.
        for (auto [field, target] : {std::pair{"BodyRotation", &u.body_rotation}, std::pair{"HeadRotation", &u.head_rotation}})
            for (std::size_t i = 0; i < 4; ++i) (*target)[i] = d[field][i].get<double>();
        u.state = d["State"].get<std::uint8_t>();
        u.camera_center = vec3_of(d["CameraCenter"]);
        u.camera_at_axis = vec3_of(d["CameraAtAxis"]);
        u.camera_left_axis = vec3_of(d["CameraLeftAxis"]);
        u.camera_up_axis = vec3_of(d["CameraUpAxis"]);
        u.far = d["Far"].get<double>();
        u.control_flags = d["ControlFlags"].get<std::uint32_t>();
        u.flags = d["Flags"].get<std::uint8_t>();
        return u;
    }
    if (name == "PacketAck") {
        out::PacketAck a;
        for (const Json& p : m["blocks"]["Packets"]) a.ids.push_back(p["ID"].get<std::uint32_t>());
        return a;
    }
    // The answer carries the ping's own number back; OldestUnacked plays no part in it.
    if (name == "StartPingCheck") return out::CompletePingCheck{first_of(m, "PingID")["PingID"].get<std::uint8_t>()};
    if (name == "ChatFromSimulator" || name == "ImprovedInstantMessage") {
        const Json& d = first_of(m, name == "ChatFromSimulator" ? "ChatData" : "MessageBlock");
        // Decoded JSON holds the text as base64 of its raw bytes. A value that is not strict
        // base64 counts as an empty line.
        auto said = codec_text::strict_base64(d["Message"].get<std::string>()).value_or(Bytes{});
        // Recorded text ends in a zero byte: "aGkA" is h, i, 0. The typed form holds the line
        // without its terminator, so a zero left here would count as part of the text.
        if (!said.empty() && said.back() == 0) said.pop_back();
        const std::string line(said.begin(), said.end());
        if (name == "ChatFromSimulator") return out::ChatFromViewer{out::AgentData::of(kAgent, kSession), line, 1, 0};
        out::ImprovedInstantMessage im;
        im.agent = out::AgentData::of(kAgent, kSession);
        im.to_agent_id = uuid_bytes(d["ToAgentID"].get<std::string>());
        im.id = uuid_bytes(d["ID"].get<std::string>());
        im.message = line;
        return im;
    }
    return std::nullopt;
}

TEST(OutgoingMessages, RecordedValuesEncodeAsTheJsonForm) {
    std::size_t covered = 0;
    std::set<std::string> names;
    // The project's fixtures hold the recordings of real servers (recorded/) and those of each room.
    for (const auto& e : std::filesystem::recursive_directory_iterator(ZOPH_FIXTURES)) {
        if (e.path().extension() != ".bin") continue;
        auto message = decode_message(tmpl(), read_file(e.path()));
        // Files that do not decode, or that typed_of has no form for, are passed over without a
        // failure. The count after the loop keeps the test from passing when nothing was compared.
        if (!message) continue;
        auto typed = typed_of(*message);
        if (!typed) continue;
        expect_same_bytes({e.path().filename().string(), std::move(*typed)});
        names.insert(out::message_name(*typed));
        ++covered;
    }
    EXPECT_GE(covered, 8u);
    // The sets must match exactly: a new fixture that brings in ImprovedInstantMessage, which
    // typed_of also knows, fails here until its name is added.
    EXPECT_EQ(names, (std::set<std::string>{"AgentUpdate", "ChatFromViewer", "CompletePingCheck", "PacketAck"}));
}

// Values at the edges of every typed message: empty, longest, cut, zero runs, out of range.
std::vector<Row> edge_rows() {
    const auto agent = out::AgentData::of(kAgent, kSession);
    const auto nil = out::AgentData::of(kNil, kNil);
    const std::string accent = "\xC3\xA9";  // two bytes, one character
    auto chat = [](std::string message, std::uint8_t type = 1, std::int32_t channel = 0, out::AgentData who = {}) {
        return out::ChatFromViewer{who, std::move(message), type, channel};
    };
    // The callback runs after the agent is set, so a row can still put nil ids back, as the row of
    // zero runs does.
    auto im = [&](auto&& fill) {
        out::ImprovedInstantMessage m;
        m.agent = agent;
        fill(m);
        return m;
    };
    // Up to 255, id i is the byte i four times over: 0, 0x01010101, and 0xFFFFFFFF for 255. Beyond
    // that the cast keeps the low 32 bits, so 256 gives 0x01010100.
    auto acks = [](std::size_t n) {
        out::PacketAck a;
        for (std::size_t i = 0; i < n; ++i) a.ids.push_back(static_cast<std::uint32_t>(i * 0x01010101u));
        return a;
    };
    out::AgentUpdate zero;  // nil ids, zero rotation and axes: long zero runs
    zero.body_rotation = zero.head_rotation = {0, 0, 0, 0};
    zero.camera_at_axis = zero.camera_left_axis = zero.camera_up_axis = {0, 0, 0};
    out::AgentUpdate turned;
    turned.agent = agent;
    // The wire has no room for w, and a reader takes it as positive. Negating all four components
    // keeps the same rotation, so z goes out as +0.7071068.
    turned.body_rotation = {0, 0, -0.7071068, -0.7071068};  // w below zero: the sign flips
    // The squares add up to 0.95, so the length is about 0.975 and the components have to be
    // scaled up before w can be left out.
    turned.head_rotation = {0.1, 0.2, 0.3, 0.9};            // not unit length
    turned.camera_center = {255.5, -3.25, 4096};
    // A float ends near 3.4e38, so this value goes out as infinity.
    turned.far = 1e40;                                      // beyond the float range
    turned.control_flags = 0xFFFFFFFF;
    turned.state = 255;
    turned.flags = 1;

    // A two-byte length holds 65535, and the terminator takes one of those bytes, so 65534 bytes
    // of text is the most that fits. In the split row, 65533 letters and a two-byte character make
    // 65535 bytes: the cut would fall inside the character, so the whole character goes and 65533
    // letters stay.
    const Row rows[] = {
        {"chat: empty", chat("", 1, 0, agent)},
        {"chat: a line on a negative channel", chat("/me waves", 0, -2147483647 - 1, agent)},
        {"chat: nil ids (zero runs across the header)", chat("x", 2, 0, nil)},
        {"chat: the longest line", chat(std::string(65534, 'a'), 1, 0, agent)},
        {"chat: one byte too long, cut", chat(std::string(65535, 'b'), 1, 0, agent)},
        {"chat: cut before a character it would split", chat(std::string(65533, 'c') + accent, 1, 0, agent)},
        {"chat: a run of 600 zeros in the text", chat(std::string(600, '\0'), 1, 7, nil)},
        {"chat: invalid UTF-8 kept", chat("\xFF\xFE", 1, 0, agent)},
        {"im: defaults", im([](auto&) {})},
        {"im: every field", im([&](out::ImprovedInstantMessage& m) {
             m.from_group = true;
             m.to_agent_id = uuid_bytes(kSession);
             m.parent_estate_id = 0xFFFFFFFF;
             m.region_id = uuid_bytes(kAgent);
             // Two values that a shortcut for zero would lose: -0.0 keeps its sign bit and is sent
             // as 00 00 00 80, and 1e-45 rounds to the smallest float, sent as 01 00 00 00.
             m.position = {128.5, -0.0, 1e-45};
             m.offline = 1;
             m.dialog = 41;
             m.id = uuid_bytes(kAgent);
             m.timestamp = 1700000000;
             m.from_agent_name = "Test User";
             m.message = "Are you coming?";
             m.binary_bucket = "\x01\x02";
             m.estate_id = 7;
         })},
        {"im: empty texts and bucket", im([](out::ImprovedInstantMessage& m) { m.binary_bucket.clear(); })},
        {"im: the longest name and message", im([](out::ImprovedInstantMessage& m) {
             // The name has a one-byte length, so 254 letters and the terminator fill its 255
             // bytes. The bucket has no terminator and can use the full 65535.
             m.from_agent_name = std::string(254, 'n');
             m.message = std::string(65534, 'm');
             m.binary_bucket = std::string(65535, 'z');
         })},
        {"im: too long everywhere, cut", im([&](out::ImprovedInstantMessage& m) {
             // 253 letters and the two-byte character make 255 bytes, one over the limit, so the
             // character is dropped whole and 253 letters remain.
             m.from_agent_name = std::string(253, 'n') + accent;
             m.message = std::string(70000, 'm');
             m.binary_bucket = std::string(70000, '\0');
         })},
        {"im: zero runs of every length", im([](out::ImprovedInstantMessage& m) {
             m.agent = {};
             // A zero-coded pair counts up to 255 zeros. These runs fill one pair exactly, go one
             // past it, and go one past two pairs; the letters keep them from joining.
             m.binary_bucket = std::string(255, '\0') + "x" + std::string(256, '\0') + "y" + std::string(511, '\0');
         })},
        {"agent update: zeros", zero},
        {"agent update: turned, out of range", turned},
        {"ping: 0", out::CompletePingCheck{0}},
        {"ping: 255", out::CompletePingCheck{255}},
        {"acks: none", acks(0)},
        {"acks: one", acks(1)},
        {"acks: 255", acks(255)},
        {"acks: 300, cut to 255", acks(300)},
    };
    return {std::begin(rows), std::end(rows)};
}

TEST(OutgoingMessages, EdgeValuesEncodeAsTheJsonForm) {
    for (const Row& row : edge_rows()) expect_same_bytes(row);
}

// The datagrams of every edge row, unreliable and reliable, with acknowledgements appended to
// each, against a digest of them recorded from the byte-at-a-time writer: a writer that grows its
// buffer some other way still sends the very same bytes.
TEST(OutgoingMessages, TheSentBytesStayAsRecorded) {
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a over each datagram's length and bytes
    // The XOR comes before the multiplication, which wraps at 64 bits by design, so the order of
    // the bytes matters and not just their values.
    auto mix = [&](std::uint64_t byte) { digest = (digest ^ byte) * 0x100000001b3ull; };
    const std::uint32_t acks[] = {5, 6, 0xFFFFFFFF};
    // The digest depends on the rows, their order and the order of the flags. Adding, removing or
    // moving a row in edge_rows changes it even when the writer is untouched.
    for (const Row& row : edge_rows()) {
        for (std::uint8_t flags : {std::uint8_t{0}, PACKET_FLAG_RELIABLE}) {
            auto d = out::encode(tmpl(), row.message, 0x01020304, flags);
            ASSERT_TRUE(d) << row.what;
            // Changes the datagram in place, so the digest covers the flag bit, the appended
            // numbers and the count byte too.
            append_acks(*d, acks);
            // The length goes in first, low byte first, so bytes that move from the end of one
            // datagram to the start of the next still change the digest.
            for (int k = 0; k < 4; ++k) mix((d->size() >> (8 * k)) & 0xFF);
            for (std::uint8_t b : *d) mix(b);
        }
    }
    EXPECT_EQ(digest, 0xa4a25d836324d319ull) << std::hex << digest;
}

TEST(OutgoingMessages, TheWriterRefusesWhatTheTemplateDoesNotDescribe) {
    const MessageDef* ping = tmpl().by_name("CompletePingCheck");
    const MessageDef* chat = tmpl().by_name("ChatFromViewer");
    ASSERT_TRUE(ping && chat);
    // The accepted chain comes first as a control. A mistake in a chain does not stop it: the
    // later calls still run, and finish() reports the refusal by giving no datagram.
    EXPECT_TRUE(MessageWriter(*ping, 1, 0).block().integer(7).finish());
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).finish()) << "a block left out";
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).block().finish()) << "a field left out";
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).block().real(7).finish()) << "a real for a U8";
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).block().integer(7).integer(8).finish()) << "a field too many";
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).block(2).integer(7).integer(8).finish()) << "two instances of a Single block";
    EXPECT_FALSE(MessageWriter(*ping, 1, 0).block().integer(7).block().finish()) << "a block too many";
    const auto id = uuid_bytes(kAgent);
    // Both blocks are complete here; the third block() is what gets this chain refused.
    EXPECT_FALSE(MessageWriter(*chat, 1, 0).block().uuid(id).uuid(id).block().data("x").integer(1).integer(0).block().finish());
    EXPECT_FALSE(MessageWriter(*chat, 1, 0).block().uuid(id).uuid(id).block().integer(1).text("x").integer(0).finish())
        << "fields out of order";
    // The same fields in the template's order pass, which shows that the two refusals above come
    // from the extra block and from the order.
    EXPECT_TRUE(MessageWriter(*chat, 1, 0).block().uuid(id).uuid(id).block().data("x").integer(1).integer(0).finish());
    const MessageDef* acks = tmpl().by_name("PacketAck");
    ASSERT_TRUE(acks);
    MessageWriter many(*acks, 1, 0);
    many.block(MAX_VARIABLE_INSTANCES + 1);
    EXPECT_FALSE(many.finish()) << "more instances than the count byte holds";
}

}  // namespace
}  // namespace zoph
