/*
 * Checks the packet codec in both directions: JSON to datagram, datagram to JSON, and the
 * zero-coding between them. Expected bytes are written by hand as hex text, and both sides of a
 * byte comparison are often turned back into hex so that a failure can be read. Single field types
 * are tried through a tiny template of one message: encode_field cuts off the ten bytes before the
 * field and decode_field puts the same ten in front, so the two must agree on that layout. The
 * last test covers the whole embedded template with a digest, which depends on the order of names
 * and values. The tests share helpers but no changing state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "support/hex_bytes.hpp"

using namespace zoph;

namespace {

// The callers put spaces and bars between the parts of a datagram for the reader; neither adds a
// byte to the result.
Bytes hex(std::string_view s) { return hex_bytes(s); }

std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        if (!s.empty()) s.push_back(' ');
        // The high half goes first: 0x2c is written as "2" and then "c".
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

const MessageTemplate& tmpl() { return *embedded_message_template(); }

// A template of one message (Low 1, not zero-coded) with one Single block holding one field.
MessageTemplate one_field(std::string_view decl) {
    // Low 1 gives the message number ff ff 00 01, and Unencoded keeps zero-coding out, so the
    // field's bytes appear in the datagram just as they were written.
    return parse_message_template("{ T Low 1 NotTrusted Unencoded { B Single { F " + std::string(decl) + " } } }");
}

// The field's bytes as the encoder writes them for this value (header and number cut off).
Bytes encode_field(std::string_view decl, const Json& value) {
    auto t = one_field(decl);
    // The block is given as a plain object instead of an array, which the encoder takes as one
    // instance.
    auto d = encode_message(t, "T", Json{{"B", {{"F", value}}}}, 1, 0);
    EXPECT_TRUE(d);
    // Ten bytes come before the field: one of flags, four of sequence number, one for the extra
    // header length and four of message number.
    return Bytes(d->begin() + 10, d->end());
}

// The field decoded from these bytes; null when it was not read.
Json decode_field(std::string_view decl, const Bytes& bytes) {
    auto t = one_field(decl);
    // The ten bytes that encode_field cuts off, written out: no flags, sequence number 1, no extra
    // header, message Low 1.
    Bytes dg = hex("00 00000001 00 ffff0001");
    dg.insert(dg.end(), bytes.begin(), bytes.end());
    auto m = decode_message(t, dg);
    EXPECT_TRUE(m);
    // A Single block has an instance even when its field could not be read, so index 0 exists and
    // the missing field is what tells the caller.
    const Json& inst = (*m)["blocks"]["B"][0];
    return inst.contains("F") ? inst["F"] : Json();
}

}  // namespace

// Datagrams written out by hand from the template: encoded from the JSON they must give the
// bytes, and decoded they must give back the same JSON.
TEST(PacketCodec, ByteExactMessages) {
    struct Case {
        const char* what;
        const char* name;
        std::uint32_t seq;
        std::uint8_t flags;
        // The JSON must be in the form that the decoder gives, since the decoded blocks are
        // compared with it: lower-case ids with hyphens, text as base64 with its terminator, and
        // no block or field left out.
        const char* blocks;
        // The sequence number and the message number have their high byte first, while integers in
        // the body have their low byte first: 258 as a U32 is 02010000. In the zero-coded row the
        // number ff ff 00 50 becomes ff ff 00 01 50, the length 3 becomes 03 00 01, and the four
        // zero bytes of Channel become 00 04.
        const char* bytes;
    } cases[] = {
        {"High", "StartPingCheck", 1, 0, R"({"PingID":[{"PingID":5,"OldestUnacked":258}]})",
         "00 00000001 00 | 01 | 05 02010000"},
        {"High reliable", "CompletePingCheck", 1, PACKET_FLAG_RELIABLE, R"({"PingID":[{"PingID":7}]})",
         "40 00000001 00 | 02 | 07"},
        {"Medium", "CoarseLocationUpdate", 7, 0,
         R"({"Location":[{"X":1,"Y":2,"Z":3},{"X":255,"Y":0,"Z":9}],"Index":[{"You":-1,"Prey":2}],
             "AgentData":[{"AgentID":"01234567-89ab-cdef-0011-223344556677"}]})",
         "00 00000007 00 | ff 06 | 02 010203 ff0009 | ffff 0200 | 01 0123456789abcdef0011223344556677"},
        {"Low", "LogoutRequest", 0x01020304, PACKET_FLAG_RELIABLE,
         R"({"AgentData":[{"AgentID":"11111111-2222-3333-4444-555555555555",
                           "SessionID":"ffffffff-0000-0000-0000-000000000001"}]})",
         "40 01020304 00 | ffff00fc | 11111111222233334444555555555555 ffffffff000000000000000000000001"},
        {"Low with vector and text", "ChatFromSimulator", 0x100, 0,
         R"({"ChatData":[{"FromName":"Qm9iAA==","SourceID":"11111111-2222-3333-4444-555555555555",
                          "OwnerID":"00000000-0000-0000-0000-000000000000","SourceType":1,"ChatType":1,
                          "Audible":1,"Position":[1.5,-2.0,128.25],"Message":"aGkA"}]})",
         "00 00000100 00 | ffff008b | 04 426f6200 | 11111111222233334444555555555555 "
         "00000000000000000000000000000000 | 01 01 01 | 0000c03f 000000c0 00400043 | 0300 686900"},
        {"Fixed", "PacketAck", 9, 0, R"({"Packets":[{"ID":5},{"ID":6}]})",
         "00 00000009 00 | fffffffb | 02 05000000 06000000"},
        // 15 zeros end AgentID and 15 begin SessionID: one run of 30 across the boundary; the
        // header's zeros stay as they are.
        {"Zero-coded", "ChatFromViewer", 1, PACKET_FLAG_RELIABLE,
         R"({"AgentData":[{"AgentID":"aa000000-0000-0000-0000-000000000000",
                           "SessionID":"00000000-0000-0000-0000-0000000000bb"}],
             "ChatData":[{"Message":"aGkA","Type":1,"Channel":0}]})",
         "c0 00000001 00 | ff ff 00 01 50 | aa 00 1e bb | 03 00 01 68 69 00 01 | 01 | 00 04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json blocks = Json::parse(c.blocks);
        auto encoded = encode_message(tmpl(), c.name, blocks, c.seq, c.flags);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.bytes)));

        auto decoded = decode_message(tmpl(), hex(c.bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ((*decoded)["name"], c.name);
        EXPECT_EQ((*decoded)["seq"], c.seq);
        // Compared with the first byte of the datagram and not with c.flags, because the encoder
        // adds 0x80 itself for a zero-coded message: 0x40 goes in and 0xc0 comes out.
        EXPECT_EQ((*decoded)["flags"], hex(c.bytes)[0]);
        EXPECT_EQ((*decoded)["reliable"], (c.flags & PACKET_FLAG_RELIABLE) != 0);
        EXPECT_EQ((*decoded)["id"], tmpl().by_name(c.name)->number);
        EXPECT_FALSE(decoded->contains("acks"));
        EXPECT_FALSE(decoded->contains("unknown"));
        // No block or field may be missing or added, so the two directions are held to the same
        // JSON.
        EXPECT_EQ((*decoded)["blocks"], blocks);
    }
}

TEST(PacketCodec, AppendedAcknowledgements) {
    auto d = encode_message(tmpl(), "CompletePingCheck", Json{{"PingID", {{"PingID", 7}}}}, 3, 0);
    ASSERT_TRUE(d);
    std::uint32_t acks[] = {5, 10};
    // The return value is the count of numbers appended, which can be lower than the count given,
    // as the 300 below show.
    EXPECT_EQ(append_acks(*d, acks), 2u);
    // Appending sets 0x10 in the first byte, writes the numbers high byte first and puts their
    // count last. The ids in the body of a PacketAck are low byte first instead.
    EXPECT_EQ(to_hex(*d), to_hex(hex("10 00000003 00 02 07 | 00000005 0000000a | 02")));
    auto m = decode_message(tmpl(), *d);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["acks"], Json::array({5, 10}));
    EXPECT_EQ((*m)["flags"], 0x10);
    EXPECT_EQ((*m)["blocks"]["PingID"][0]["PingID"], 7);

    // Zero-coded and acknowledgements: the appended numbers are never zero-coded.
    auto z = encode_message(tmpl(), "ChatFromViewer", Json::object(), 1, PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(z);
    // 0x100 is 00 00 01 00 on the wire. Its zeros would be expanded if the decoder undid the
    // zero-coding before it cut the numbers off.
    std::uint32_t one[] = {0x100};
    append_acks(*z, one);
    auto zm = decode_message(tmpl(), *z);
    ASSERT_TRUE(zm);
    EXPECT_EQ((*zm)["name"], "ChatFromViewer");
    EXPECT_EQ((*zm)["acks"], Json::array({0x100}));
    // Channel is the last field of the body, so reading it shows that the cut fell exactly at the
    // end of the zero-coded part.
    EXPECT_EQ((*zm)["blocks"]["ChatData"][0]["Channel"], 0);

    // At most 255 numbers fit the count byte.
    std::vector<std::uint32_t> many(300, 1);
    Bytes big = hex("00 00000001 00 02 07");
    EXPECT_EQ(append_acks(big, many), 255u);
    // Eight bytes of message, 255 numbers of four bytes and the count byte make 1029; the other 45
    // numbers are left out.
    EXPECT_EQ(big.size(), 8u + 255 * 4 + 1);
    EXPECT_EQ(big.back(), 255);

    // A last byte of 0 drops only that byte and gives no acks member.
    auto zero = decode_message(tmpl(), hex("10 00000001 00 02 07 00"));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->contains("acks"));
    EXPECT_EQ((*zero)["blocks"]["PingID"][0]["PingID"], 7);
}

TEST(PacketCodec, RefusesUndecodableDatagrams) {
    // The smallest datagram that can be read is the six-byte header and one byte of message
    // number. Appended numbers and their count are taken off first, and what is left must still
    // meet that minimum.
    const char* bad[] = {
        "",
        "00 00000001 00",                            // 6 bytes
        "00 00000001 00 ff",                         // Medium number cut short
        "00 00000001 00 ff ff 00",                   // Low number cut short
        "10 00000001 00 02 00000005 02",             // 13 bytes claiming two acknowledgements
        "10 00000001 00 00000005 00000006 02",       // 15 bytes: the message left is 6 bytes
        "10 00000001 00 02 ff",                      // claims 255 acknowledgements
        "10 00000001",                               // too short for the header
        "80 00000001 00",                            // zero-coded, nothing after the header
        "00 00000001 05 01",                         // extra header runs past the end
    };
    for (const char* b : bad) EXPECT_FALSE(decode_message(tmpl(), hex(b))) << b;

    // A 16-byte datagram with two acknowledgements and a High number: empty body.
    auto m = decode_message(tmpl(), hex("10 00000001 00 01 00000005 00000006 02"));
    ASSERT_TRUE(m);
    // Two numbers and the count take 9 of the 16 bytes and leave 7, just enough for the header and
    // a High number.
    EXPECT_EQ((*m)["acks"], Json::array({5, 6}));
    EXPECT_EQ((*m)["id"], 1);
}

TEST(PacketCodec, MessageNumbersAndHeaders) {
    struct Case {
        const char* bytes;
        // The id is the whole message number read as one big-endian value with its ff prefix: ff
        // 05 is 0xFF05. In the zero-coded row, ff ff 00 01 03 expands to ff ff 00 03 before it is
        // read.
        std::uint32_t id;
    } cases[] = {
        {"00 00000001 00 05", 5},
        {"00 00000001 00 ff 05", 0xFF05},
        {"00 00000001 00 ff ff 00 01", 0xFFFF0001},
        {"00 00000001 00 ff ff ff fb", 0xFFFFFFFB},
        {"00 00000001 02 aa bb 02 07", 2},            // two extra header bytes skipped
        {"80 00000001 00 ff ff 00 01 03", 0xFFFF0003}, // zero-coded number
    };
    for (const auto& c : cases) {
        auto m = decode_message(tmpl(), hex(c.bytes));
        ASSERT_TRUE(m) << c.bytes;
        EXPECT_EQ((*m)["id"], c.id) << c.bytes;
    }
    auto extra = decode_message(tmpl(), hex("00 00000001 02 aa bb 02 07"));
    // The sixth header byte says how many extra bytes follow, so aa and bb are skipped, 02 is the
    // message number and 07 is the body.
    EXPECT_EQ((*extra)["blocks"]["PingID"][0]["PingID"], 7);

    auto unknown = decode_message(tmpl(), hex("60 0000002a 00 ff ff ff 00 01 02"));
    // A number that the template lacks is not an error: the header is still reported, so the
    // sequence number and the reliable bit can be used, and the name is null.
    ASSERT_TRUE(unknown);
    // The whole object is compared, so an added member would fail as well. 0x60 contains 0x40,
    // hence reliable is true, and 0x2a is 42.
    EXPECT_EQ(*unknown, (Json{{"seq", 42}, {"flags", 0x60}, {"reliable", true}, {"id", 0xFFFFFF00u},
                              {"name", nullptr}, {"unknown", true}, {"blocks", Json::object()}}));

    // Letter case matters; caller flags that would misdescribe the bytes are not written.
    EXPECT_FALSE(encode_message(tmpl(), "packetack", Json::object(), 1, 0));
    EXPECT_FALSE(encode_message(MessageTemplate{}, "PacketAck", Json::object(), 1, 0));
    auto flagged = encode_message(tmpl(), "CompletePingCheck", Json::object(), 1, 0xF0);
    // Of 0xF0, the bits 0x80 and 0x10 are dropped: this message is not zero-coded and has no
    // numbers appended yet. The field left out of the JSON is written as 0.
    EXPECT_EQ(to_hex(*flagged), to_hex(hex("60 00000001 00 02 00")));
}

TEST(PacketCodec, ZeroCoding) {
    // The first six bytes pass through unchanged, even their zeros, and a run of zeros after them
    // becomes 00 and its length. Neither function touches the flags byte in these rows, so marking
    // the datagram is left to the caller.
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {
        {"00 000000 00 00 | 01 00 00 00 02", "00 000000 00 00 | 01 00 03 02"},
        {"00 000000 00 00 | 00 00", "00 000000 00 00 | 00 02"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(zero_encode(hex(c.plain))), to_hex(hex(c.coded)));
        EXPECT_EQ(to_hex(zero_decode(hex(c.coded))), to_hex(hex(c.plain)));
    }
    const Bytes header = hex("80 00000001 00");
    auto with = [&](std::string_view body) {
        Bytes b = header;
        Bytes x = hex(body);
        b.insert(b.end(), x.begin(), x.end());
        return b;
    };
    auto zeros = [&](std::size_t n) {
        Bytes b = header;
        b.resize(6 + n, 0);
        return b;
    };
    // One pair counts at most 255 zeros, so 300 is split into 255 and 45, which is 2d.
    EXPECT_EQ(zero_encode(zeros(300)), with("00 ff 00 2d"));
    EXPECT_EQ(zero_encode(zeros(255)), with("00 ff"));
    EXPECT_EQ(zero_decode(with("00 05")), zeros(5));
    // A count of 00 adds 256 and the next byte is read as a count again: 256 + 5 = 261.
    EXPECT_EQ(zero_decode(with("00 00 05")), zeros(261));
    EXPECT_EQ(zero_decode(with("00 00 01")), zeros(257));
    EXPECT_EQ(zero_decode(with("00 ff 00 01")), zeros(256));
    // A zero with no count after it, at the end of the data, stands for a single zero.
    EXPECT_EQ(zero_decode(with("00")), zeros(1));
    // The second 00 adds 256 and then the data ends, which leaves the one zero from the rule
    // above: 257.
    EXPECT_EQ(zero_decode(with("00 00")), zeros(257));

    std::string pairs;
    for (int i = 0; i < 1000; ++i) pairs += "00 ff ";
    // The pairs ask for 255000 zeros. The output stops at the limit, which counts the header too,
    // and what was decoded so far is returned instead of a refusal.
    EXPECT_EQ(zero_decode(with(pairs)).size(), ZEROCODE_MAX_OUTPUT);
    std::string runs;
    // In one group the first 00 opens a run, the next eight add 256 each and 01 ends it, so ten
    // bytes ask for 2049 zeros. The limit must hold inside such a chain as well as between pairs.
    for (int i = 0; i < 100; ++i) runs += "00 00 00 00 00 00 00 00 00 01 ";
    EXPECT_EQ(zero_decode(with(runs)).size(), ZEROCODE_MAX_OUTPUT);
}

TEST(PacketCodec, ShortBodies) {
    // A body that ends inside the second field of a Single block keeps the first field and no
    // later block.
    auto chat = decode_message(tmpl(), hex("00 00000001 00 ffff008b | 04 426f6200 | 1111"));
    ASSERT_TRUE(chat);
    // Two of the sixteen bytes of SourceID are there, so that field is left out whole instead of
    // being padded.
    EXPECT_EQ((*chat)["blocks"], (Json{{"ChatData", {{{"FromName", "Qm9iAA=="}}}}}));

    // A High message with no body at all: its first block holds one empty instance.
    auto ping = decode_message(tmpl(), hex("00 00000001 00 01"));
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["blocks"], (Json{{"PingID", {Json::object()}}}));

    // Trailing Variable blocks left out: empty arrays, the message is complete.
    auto coarse = decode_message(tmpl(), hex("00 00000001 00 ff06 | 00 | ffff 0200"));
    ASSERT_TRUE(coarse);
    // Location has a count of 0, and AgentData has no count byte at all; both give an empty array.
    // The fields of Index are signed, so ffff is -1.
    EXPECT_EQ((*coarse)["blocks"],
              (Json{{"Location", Json::array()}, {"Index", {{{"You", -1}, {"Prey", 2}}}}, {"AgentData", Json::array()}}));

    // A Multiple 4 block with two instances and half of a third, then a later block.
    auto t = parse_message_template("{ M Low 1 NotTrusted Unencoded { A Multiple 4 { X U8 } { Y U16 } } { B Single { Z U8 } } }");
    auto m = decode_message(t, hex("00 00000001 00 ffff0001 | 01 0200 | 03 0400 | 05"));
    ASSERT_TRUE(m);
    // Of the third instance X was read and Y was not, so it stays as a partial instance. Decoding
    // ends there: no fourth instance and no block B.
    EXPECT_EQ((*m)["blocks"], (Json{{"A", {{{"X", 1}, {"Y", 2}}, {{"X", 3}, {"Y", 4}}, {{"X", 5}}}}}));

    // A Variable 2 field whose data would run past the end stops decoding there.
    auto v = decode_message(t = one_field("Variable 2"), hex("00 00000001 00 ffff0001 | 0500 0102"));
    // The length says five bytes and two follow, so the field is missing and not cut to what is
    // there.
    EXPECT_EQ((*v)["blocks"], (Json{{"B", {Json::object()}}}));
    // The length of 3 decides where the field ends; the ff behind it is left over and does no harm
    // to the result.
    EXPECT_EQ(decode_field("Variable 2", hex("0300 010203 ff")), "AQID");
}

TEST(PacketCodec, IntegerFields) {
    struct Case {
        const char* decl;
        // Integer JSON keeps its low bits: 300 in a U8 is 0x12c and gives 2c. A JSON number with a
        // decimal point counts as 0 for an integer field, even 7.0. Text must be a whole number
        // from end to end, so "+7" counts and "7 " gives 0. For S64, 18446744073709551615 as text
        // is out of range and gives 0, while as a JSON number its bits are kept.
        Json value;
        // Integers are low byte first except IPPORT, which has its high byte first: 13000 is
        // 0x32c8 and is written 32 c8. A real beyond the float range, as text or as a number,
        // becomes infinity, 0000807f.
        const char* bytes;
    } cases[] = {
        {"U32", Json(4294967296ull), "00000000"},
        {"U32", "-1", "ffffffff"},
        {"U32", 7.0, "00000000"},
        {"U32", 7.5, "00000000"},
        {"U32", true, "01000000"},
        {"U32", "7 ", "00000000"},
        {"U32", "+7", "07000000"},
        {"U32", "", "00000000"},
        {"U32", "-", "00000000"},
        {"U32", Json::array({1}), "00000000"},
        {"U8", 300, "2c"},
        {"U8", -1, "ff"},
        {"S8", 255, "ff"},
        {"S16", "-2", "feff"},
        {"S32", -2, "feffffff"},
        {"U64", "18446744073709551615", "ffffffffffffffff"},
        {"S64", "18446744073709551615", "0000000000000000"},
        {"S64", Json(18446744073709551615ull), "ffffffffffffffff"},
        {"S64", "-9223372036854775808", "0000000000000080"},
        {"BOOL", 2, "01"},
        {"BOOL", "0", "00"},
        {"IPPORT", 13000, "32c8"},
        {"F32", "1.5", "0000c03f"},
        {"F32", "+2", "00000040"},
        {"F32", "INF", "0000807f"},
        {"F32", "1e999", "0000807f"},
        {"F32", "1.5x", "00000000"},
        {"F32", 1e39, "0000807f"},
        {"F64", -1, "000000000000f0bf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(encode_field(c.decl, c.value)), to_hex(hex(c.bytes))) << c.decl << " " << c.value.dump();
    }
    // Decoding has its own table because the way back is not a mirror: encoding can write
    // infinity, yet NaN and infinity are read as 0.
    struct Back {
        const char* decl;
        const char* bytes;
        // 64-bit integers come back as decimal text and shorter ones as numbers. One component
        // that is not finite turns the whole vector into zeros and a quaternion into 0, 0, 0, 1.
        // The w of a quaternion is worked out from the other three; for 1, 1, 0 the rest, 1 - 2,
        // is below zero, so w is 0.
        Json want;
    } back[] = {
        {"U64", "ffffffffffffffff", "18446744073709551615"},
        {"S64", "ffffffffffffffff", "-1"},
        {"S8", "80", -128},
        {"S16", "0080", -32768},
        {"U16", "3412", 0x1234},
        {"BOOL", "07", true},
        {"IPPORT", "32c8", 13000},
        {"IPADDR", "0a000001", "10.0.0.1"},
        {"F32", "0000c07f", 0.0},   // NaN
        {"F64", "000000000000f07f", 0.0},  // infinity
        {"LLUUID", "00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
        {"LLVector3", "0000803f 0000807f 00000000", Json::array({0.0, 0.0, 0.0})},
        {"LLVector4", "0000803f 00000040 00004040 000080c0", Json::array({1.0, 2.0, 3.0, -4.0})},
        {"LLVector3d", "000000000000f03f 0000000000000000 000000000000f87f", Json::array({0.0, 0.0, 0.0})},
        {"LLQuaternion", "00000000 00000000 00000000", Json::array({0.0, 0.0, 0.0, 1.0})},
        {"LLQuaternion", "0000803f 00000000 00000000", Json::array({1.0, 0.0, 0.0, 0.0})},
        {"LLQuaternion", "0000803f 0000803f 00000000", Json::array({1.0, 1.0, 0.0, 0.0})},
        {"LLQuaternion", "0000c07f 00000000 00000000", Json::array({0.0, 0.0, 0.0, 1.0})},
        {"Fixed 4", "01020304", "AQIDBA=="},
        {"Variable 1", "00", ""},
    };
    for (const auto& b : back) EXPECT_EQ(decode_field(b.decl, hex(b.bytes)), b.want) << b.decl << " " << b.bytes;
}

TEST(PacketCodec, StructuredFields) {
    Bytes b300(300), b70k(70000);
    // The values run from 1 to 251 and then repeat, so none is zero and the pattern does not line
    // up with 256; padding or a shifted copy would show.
    for (std::size_t i = 0; i < b70k.size(); ++i) b70k[i] = static_cast<std::uint8_t>(i % 251 + 1);
    for (std::size_t i = 0; i < b300.size(); ++i) b300[i] = static_cast<std::uint8_t>(i % 251 + 1);
    Json j300 = Json::array(), j70k = Json::array();
    for (auto x : b300) j300.push_back(x);
    for (auto x : b70k) j70k.push_back(x);

    struct Case {
        const char* decl;
        // An LLUUID needs exactly 32 hex digits once braces, hyphens and spaces are passed over;
        // 31 or 33 give the nil id. Text inside a vector counts as 0 and is not parsed. A Fixed
        // value that is too short is filled with zeros and one that is too long is cut.
        Json value;
        // Text that is strict base64 is decoded, even when it looks like a word: "word" gives c2
        // 8a dd, while "hello" is written as its own bytes. The quaternion 0, 0, 0, -2 is scaled
        // to length 1 and negated to make w positive, which leaves negative zeros, 00000080.
        const char* bytes;
    } cases[] = {
        {"LLUUID", "{01234567-89AB-CDEF-0011-223344556677}", "0123456789abcdef0011223344556677"},
        {"LLUUID", "01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77", "0123456789abcdef0011223344556677"},
        {"LLUUID", "ab", "00000000000000000000000000000000"},
        {"LLUUID", "0123456789abcdef0011223344556677f", "00000000000000000000000000000000"},
        {"LLUUID", "0123456789abcdef001122334455667", "00000000000000000000000000000000"},
        {"LLUUID", 5, "00000000000000000000000000000000"},
        {"LLVector3", Json::array({1, "2", nullptr}), "0000803f 00000000 00000000"},
        {"LLVector3", Json::object(), "00000000 00000000 00000000"},
        {"LLVector4", Json::array({1, 2, 3, 4}), "0000803f 00000040 00004040 00008040"},
        {"LLVector3d", Json::array({1.0}), "000000000000f03f 0000000000000000 0000000000000000"},
        {"LLQuaternion", Json::array({0, 0, 0, -2}), "00000080 00000080 00000080"},
        {"LLQuaternion", Json::array({0, 0, 0, 0}), "00000000 00000000 00000000"},
        {"LLQuaternion", Json::array({2, 0, 0, 0}), "0000803f 00000000 00000000"},
        {"IPADDR", "256.1.2.3", "00010203"},
        {"IPADDR", "1.2.3.4.5", "01020304"},
        {"IPADDR", "10.0.0", "0a000000"},
        {"IPADDR", "1.-2. 3.+4", "01000004"},
        {"IPADDR", 16909060, "00000000"},
        {"Fixed 4", "AQID", "01020300"},
        {"Fixed 4", Json::array({1, 2, 3, 4, 5}), "01020304"},
        {"Fixed 4", Json{{"b64", "!!"}}, "00000000"},
        {"Fixed 4", Json{{"b64", "BQY="}}, "05060000"},
        {"Fixed 4", Json::array({-1, 2.5, "x", 258}), "00000002"},
        {"Variable 1", "hello", "05 68656c6c6f"},
        {"Variable 1", "word", "03 c28add"},
        {"Variable 1", "AQI", "03 415149"},   // not padded: its own bytes
        {"Variable 1", "AQJ=", "04 41514a3d"},  // unused bits set: its own bytes
        {"Variable 1", nullptr, "00"},
        {"Variable 2", "", "0000"},
        {"Variable 4", Json::array({9}), "01000000 09"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(encode_field(c.decl, c.value)), to_hex(hex(c.bytes))) << c.decl << " " << c.value.dump();
    }

    Bytes v1 = encode_field("Variable 1", j300);
    // The 300 bytes are cut to the 255 that a one-byte length can count, and the length byte makes
    // it 256.
    ASSERT_EQ(v1.size(), 256u);
    EXPECT_EQ(v1[0], 255);
    EXPECT_TRUE(std::equal(v1.begin() + 1, v1.end(), b300.begin()));
    Bytes v2 = encode_field("Variable 2", j70k);
    ASSERT_EQ(v2.size(), 2u + 65535);
    EXPECT_EQ(v2[0], 0xff);
    EXPECT_EQ(v2[1], 0xff);
    // The bytes kept are the first ones; the cut is at the end.
    EXPECT_TRUE(std::equal(v2.begin() + 2, v2.end(), b70k.begin()));
}

TEST(PacketCodec, InstanceChoice) {
    // Three one-byte blocks, one of each kind: the body is S, then four bytes of Mu, then the
    // count byte of V and its instances.
    auto t = parse_message_template(
        "{ M Low 1 NotTrusted Unencoded { S Single { A U8 } } { Mu Multiple 4 { B U8 } } { V Variable { C U8 } } }");
    auto body = [&](const Json& blocks) {
        auto d = encode_message(t, "M", blocks, 1, 0);
        EXPECT_TRUE(d);
        return to_hex(Bytes(d->begin() + 10, d->end()));
    };
    Json six = Json::array();
    for (int i = 1; i <= 6; ++i) six.push_back({{"B", i}});
    Json many = Json::array();
    for (int i = 0; i < 300; ++i) many.push_back({{"C", 7}});

    // Without values, S still writes one byte and Mu its four, filled with zeros, while V writes a
    // count of 0 and nothing else.
    EXPECT_EQ(body(Json::object()), to_hex(hex("00 | 00000000 | 00")));
    EXPECT_EQ(body(nullptr), to_hex(hex("00 | 00000000 | 00")));
    EXPECT_EQ(body(Json{{"S", Json::array()}}), to_hex(hex("00 | 00000000 | 00")));
    EXPECT_EQ(body(Json{{"S", {{"A", 3}}}}), to_hex(hex("03 | 00000000 | 00")));
    // A Single block takes the first instance of an array and passes over the rest.
    EXPECT_EQ(body(Json{{"S", {{{"A", 3}}, {{"A", 4}}}}}), to_hex(hex("03 | 00000000 | 00")));
    // A block value that is neither an object nor an array counts as left out. Mu fills its two
    // missing instances with zeros.
    EXPECT_EQ(body(Json{{"S", 9}, {"Mu", {{{"B", 1}}, {{"B", 2}}}}}), to_hex(hex("00 | 01020000 | 00")));
    // Mu stops after four of the six, and a block name that the template does not know is ignored.
    EXPECT_EQ(body(Json{{"Mu", six}, {"Other", 1}}), to_hex(hex("00 | 01020304 | 00")));
    EXPECT_EQ(body(Json{{"V", {{"C", 5}}}}), to_hex(hex("00 | 00000000 | 01 05")));
    // The second instance has no C, only an unknown name, yet it still counts: the count is 2 and
    // its byte is 0.
    EXPECT_EQ(body(Json{{"V", {{{"C", 5}}, {{"Z", 5}}}}}), to_hex(hex("00 | 00000000 | 02 05 00")));

    auto d = encode_message(t, "M", Json{{"V", many}}, 1, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 10u + 1 + 4 + 1 + 255);
    // The count byte of V is at index 15, after the ten bytes of the head, one of S and four of
    // Mu. It says 255 although 300 were given.
    EXPECT_EQ((*d)[15], 255);
}

TEST(PacketCodec, VariableTextFitsWithItsTerminator) {
    auto encoded_text = [](const std::string& text, std::uint8_t width) {
        // The cast gives something whose address can be taken; a temporary lives until the end of
        // the whole expression, so json_to_bytes can still read through the pointer.
        Bytes b = json_to_bytes(&static_cast<const Json&>(variable_text_field(text, width)));
        EXPECT_FALSE(b.empty());
        EXPECT_EQ(b.back(), 0);
        // The terminator was checked just above and is taken off here, so the table can list the
        // plain text that is left.
        return std::string(b.begin(), b.end() - 1);
    };
    const std::string smile = "\xE2\x98\xBA";  // three bytes
    // For a width of 1 the limit is 254 bytes of text and the terminator. 252 letters and a
    // three-byte character make 255, so the character is dropped whole; 251 letters and that
    // character make exactly 254, so just the "b" goes.
    struct Case {
        std::string text;
        std::uint8_t width;
        std::string want;
    } cases[] = {
        {"", 1, ""},
        {std::string(253, 'a'), 1, std::string(253, 'a')},
        {std::string(254, 'a'), 1, std::string(254, 'a')},
        {std::string(255, 'a'), 1, std::string(254, 'a')},
        {std::string(252, 'a') + smile, 1, std::string(252, 'a')},  // the character straddles byte 254
        {std::string(251, 'a') + smile + "b", 1, std::string(251, 'a') + smile},
        {std::string(70000, 'a'), 2, std::string(65534, 'a')},
        {std::string(300, 'a'), 4, std::string(300, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded_text(c.text, c.width), c.want) << c.text.size();

    // Encoded into a Variable 1 field, the terminator survives.
    Bytes field = encode_field("Variable 1", variable_text_field(std::string(400, 'x')));
    // One length byte, 254 letters and the terminator. The encoder itself cuts at 255 bytes
    // without regard to what they are, so text that had not been shortened first would lose its
    // final zero.
    ASSERT_EQ(field.size(), 256u);
    EXPECT_EQ(field[0], 255);
    EXPECT_EQ(field.back(), 0);
}

// Every message of the template encoded from values of every kind (numbers in and out of range,
// texts, byte arrays, vectors, ids, Variable blocks of one and three instances), against a digest
// of those datagrams recorded from the byte-at-a-time encoder: an encoder that sizes and writes
// its buffer another way still sends the very same bytes.
TEST(PacketCodec, EveryMessageEncodesAsRecorded) {
    std::vector<std::string> names;
    for (const auto& [name, def] : tmpl().names()) names.push_back(name);
    // Sorting fixes the order, which matters twice: the digest depends on it, and the counter runs
    // on from one message to the next and so decides the values.
    std::sort(names.begin(), names.end());
    // Checked before the digest, so a template that gained or lost a message is reported as such
    // and not as a changed encoding.
    ASSERT_EQ(names.size(), 483u);
    std::uint64_t n = 0;  // the values' counter
    auto value = [&](const FieldDef& f) -> Json {
        // Counted up before use, so the first value is made from 1. Calling this once more or once
        // less shifts the values that follow and with them the digest.
        ++n;
        switch (f.type) {
            case FieldType::F32:
            case FieldType::F64: return static_cast<double>(n) * 0.75 - 40.0;
            case FieldType::LLUUID: return "0123456789abcdef" + std::string(16, "0123456789abcdef"[n % 16]);
            case FieldType::LLVector3:
            case FieldType::LLVector3d:
            case FieldType::LLVector4:
            case FieldType::LLQuaternion: return Json::array({0.5 * n, -1.0, 0.0, 2.0});
            case FieldType::IPADDR: return "10.0." + std::to_string(n % 256) + ".1";
            case FieldType::Fixed:
            // A third of these are text of one repeated letter, and its length decides how it is
            // read: n = 3 gives "ddd", written as it is, while n = 12 gives twelve letters that
            // are valid base64 and become nine bytes. The arrays hold zeros in a row for the
            // zero-coding.
            case FieldType::Variable: return n % 3 == 0 ? Json(std::string(n % 300, static_cast<char>('a' + n % 26))) : Json::array({1, 0, 0, n % 256});
            // For n = 5 this is -5000015, which the narrower integer fields have to wrap; other
            // values grow by 7919 a step and soon pass the range of the small types.
            default: return n % 5 == 0 ? Json(-static_cast<std::int64_t>(n) * 1000003) : Json(n * 7919);
        }
    };
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a over each datagram's length and bytes
    auto mix = [&](std::uint64_t byte) { digest = (digest ^ byte) * 0x100000001b3ull; };
    for (const auto& name : names) {
        const MessageDef& def = *tmpl().by_name(name);
        Json blocks = Json::object();
        for (const BlockDef& b : def.blocks) {
            // A Multiple block gets as many instances as the template states. A Variable one gets
            // one when the counter is even at this point and three when it is odd.
            const std::size_t count = b.kind == BlockKind::Multiple ? b.count : b.kind == BlockKind::Variable ? 1 + 2 * (n % 2) : 1;
            Json instances = Json::array();
            for (std::size_t i = 0; i < count; ++i) {
                Json inst = Json::object();
                for (const FieldDef& f : b.fields) inst[f.name] = value(f);
                instances.push_back(std::move(inst));
            }
            blocks[b.name] = std::move(instances);
        }
        // The message is sent twice, filled and with no blocks at all, so the digest also covers
        // the defaults written for missing values.
        for (const Json& given : {blocks, Json::object()}) {
            auto d = encode_message(tmpl(), name, given, static_cast<std::uint32_t>(n), PACKET_FLAG_RELIABLE);
            ASSERT_TRUE(d) << name;
            for (int k = 0; k < 4; ++k) mix((d->size() >> (8 * k)) & 0xFF);
            for (std::uint8_t b : *d) mix(b);
        }
    }
    // On a mismatch the digest that was worked out is printed in hex, the same form as the
    // constant it is compared with.
    EXPECT_EQ(digest, 0xc5fb0b89c1cb1904ull) << std::hex << digest;
}
