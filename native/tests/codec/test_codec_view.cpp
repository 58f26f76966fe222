// The message as received, read in place, against its JSON form: every recorded datagram and the
// codec's own vectors give the same MessageJson either way, and the readers the arms use on the
// view give what their namesakes give on the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "core/events.hpp"
#include "support/hex_bytes.hpp"

using namespace zoph;

namespace {

const MessageTemplate& tmpl() { return *embedded_message_template(); }

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The field a reader by name finds, by a scan of the block: the last field of the name, when the
// JSON form holds it (it was read).
std::optional<std::size_t> scanned_index(const BlockDef& b, std::string_view name, const Json& obj) {
    for (std::size_t i = b.fields.size(); i-- > 0;)
        if (b.fields[i].name == name) return json_member(obj, name) ? std::optional(i) : std::nullopt;
    return std::nullopt;
}

// Both forms of one datagram agree: the whole message, and each reader on each field.
void expect_same_forms(const Bytes& datagram, const std::string& what) {
    SCOPED_TRACE(what);
    auto json = decode_message(tmpl(), datagram);
    auto view = decode_view(tmpl(), datagram);
    ASSERT_EQ(json.has_value(), view.has_value());
    if (!json) return;
    EXPECT_EQ(view->to_json(), *json);
    if (!view->def()) return;
    for (const BlockDef& b : view->def()->blocks) {
        const Json& instances = block_instances(*json, b.name);
        const BlockView block = view->block(b.name);
        ASSERT_EQ(block.size(), instances.size()) << b.name;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const InstanceView inst = block[i];
            const Json& obj = instances[i];
            // Names the block lacks: another case, a prefix, one letter more, none, another block's.
            for (std::string missing : {std::string(), std::string("id"), std::string("I"), std::string("IDs"), std::string("RegionHandle")}) {
                if (json_member(obj, missing)) continue;
                EXPECT_FALSE(inst.index(missing)) << b.name << " '" << missing << "'";
            }
            for (const FieldDef& f : b.fields) {
                SCOPED_TRACE(b.name + "." + f.name);
                const Json* member = json_member(obj, f.name);
                EXPECT_EQ(inst.has(f.name), member != nullptr);
                EXPECT_EQ(inst.index(f.name), scanned_index(b, f.name, obj));
                EXPECT_EQ(inst.json(f.name), member ? *member : Json());
                EXPECT_EQ(string_field(inst, f.name), string_field(obj, f.name));
                EXPECT_EQ(field_text(inst, f.name), field_text(obj, f.name));
                EXPECT_EQ(int_field(inst, f.name), json_as_i64(member));
                auto data = data_field(inst, f.name);
                if (data && member) { EXPECT_EQ(base64_encode(*data), member->get<std::string>()); }
            }
        }
    }
}

}  // namespace

TEST(MessageView, RecordedDatagramsGiveTheSameMessageJson) {
    // Every datagram the fixtures hold: those of real servers (recorded/) and each room's.
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ZOPH_FIXTURES))
        if (e.path().extension() == ".bin") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 280u);
    for (const auto& path : files) expect_same_forms(read_bytes(path), path.filename().string());
}

TEST(MessageView, CodecVectorsGiveTheSameMessageJson) {
    // Bodies that end early (inside an instance, inside a Variable field, before a count byte),
    // appended acknowledgements, zero-coding with runs, an unknown number, High/Medium/Low numbers
    // and the drops.
    const char* cases[] = {
        "00 00000001 00 ffff008b 04 426f6200 1111",            // ChatFromSimulator cut inside ChatData
        "00 00000001 00 01",                                      // StartPingCheck with no body
        "00 00000001 00 ff06 00 ffff 0200",                       // CoarseLocationUpdate, short
        "10 00000001 00 01 00000005 00000006 02",                // acknowledgements only
        "10 00000001 00 02 07 00",                                // acknowledgement count 0
        "60 0000002a 00 ff ff ff 00 01 02",                       // unknown Low number
        "00 00000001 02 aa bb 02 07",                             // extra header
        "80 00000003 00 ff ff 00 01 00 08 41",                    // zero-coded Low number with a run
        "c0 00000004 00 0c 00 20 01",                             // zero-coded, run cut at the end
        "00 00000001",                                            // too short: dropped
        "10 00000001 00 02 00000005 09",                          // acknowledgements claiming too much
        "00 00000001 00 ff",                                      // Medium number cut
        "00 00000001 00 ffff00",                                  // Low number cut
    };
    for (const char* c : cases) expect_same_forms(hex_bytes(c), c);

    // Encoded messages of every field type, whole and cut at every length.
    const Json blocks{{"ChatData",
                       {{"FromName", nul_terminated_base64("Ann")},
                        {"SourceID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                        {"OwnerID", "11111111-2222-3333-4444-555555555555"},
                        {"SourceType", 1},
                        {"ChatType", 1},
                        {"Audible", 1},
                        {"Position", Json::array({128.5, 1e39, 25.0})},
                        {"Message", nul_terminated_base64("Hello")}}}};
    auto chat = encode_message(tmpl(), "ChatFromSimulator", blocks, 9, PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(chat);
    for (std::size_t n = 0; n <= chat->size(); ++n)
        expect_same_forms(Bytes(chat->begin(), chat->begin() + static_cast<std::ptrdiff_t>(n)), "chat cut at " + std::to_string(n));
    const Json region{{"RegionInfo", {{"SimName", nul_terminated_base64("Test")}, {"RegionFlags", 4294967295u}}},
                      {"RegionInfo3", {{"CPUClassID", -7}, {"ProductSKU", "plain"}}},
                      {"RegionInfo4", Json::array({Json{{"RegionFlagsExtended", "18446744073709551615"}}, Json::object()})}};
    auto handshake = encode_message(tmpl(), "RegionHandshake", region, 10, 0);
    ASSERT_TRUE(handshake);
    expect_same_forms(*handshake, "RegionHandshake");
    const Json teleport{{"Info", {{"SimIP", "10.0.0.1"}, {"SimPort", 13000}, {"RegionHandle", "1099511628032000"}}}};
    auto start = encode_message(tmpl(), "TeleportFinish", teleport, 11, 0);
    ASSERT_TRUE(start);
    expect_same_forms(*start, "TeleportFinish");
}

TEST(MessageView, ARepeatedFieldNameReadsAsInTheJsonForm) {
    // The last field of the name is the one read, as in the JSON form; when the body ends before
    // it, the name reads as absent, though an earlier field of the name was read.
    const auto t = parse_message_template("{ T Low 1 NotTrusted Unencoded { B Single { F U8 } { G U8 } { F U16 } } }");
    struct Case {
        const char* bytes;
        std::optional<std::int64_t> f;
    } cases[] = {{"00 00000001 00 ffff0001 07 08 0901", 0x0109}, {"00 00000001 00 ffff0001 07 08 09", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes datagram = hex_bytes(c.bytes);  // the view reads it in place
        auto view = decode_view(t, datagram);
        auto json = decode_message(t, datagram);
        ASSERT_TRUE(view && json);
        EXPECT_EQ(view->to_json(), *json);
        const InstanceView inst = view->block("B").first();
        EXPECT_EQ(inst.integer("F"), c.f);
        EXPECT_EQ(inst.integer("G"), 8);
        EXPECT_EQ(inst.json("F"), c.f ? Json(*c.f) : Json());
    }
}
