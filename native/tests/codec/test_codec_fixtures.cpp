// Datagrams recorded from a real simulator decode to the messages the recording names.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "codec/llsd.hpp"
#include "codec/mod.hpp"

using namespace zoph;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ZOPH_FIXTURES must be a string literal macro set by the build. File names are appended to this
// directory directly, which is why it ends in a slash.
const std::string kDir = std::string(ZOPH_FIXTURES) + "/opensim/";

}  // namespace

TEST(RecordedDatagrams, DecodeToTheRecordedMessages) {
    std::istringstream index(read_file(kDir + "index.tsv"));
    auto tmpl = embedded_message_template();
    int rows = 0;
    for (std::string line; std::getline(index, line);) {
        // Blank lines, lines starting with "#" and the heading row, recognised by its "t_s"
        // prefix, hold no recording and do not count as rows.
        if (line.empty() || line[0] == '#' || line.rfind("t_s", 0) == 0) continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
        // Column 6 is the highest index read below, so a shorter row has to stop the test before
        // it is indexed.
        ASSERT_GE(cols.size(), 7u) << line;
        SCOPED_TRACE(cols[2]);
        std::string raw = read_file(kDir + cols[2]);
        // The size is compared as text with column 3. A file that cannot be opened reads as an
        // empty string, so this check also catches a missing recording unless its listed size is
        // 0.
        ASSERT_EQ(std::to_string(raw.size()), cols[3]);
        Bytes bytes(raw.begin(), raw.end());
        auto m = decode_message(*tmpl, bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["name"], cols[4]);
        std::string header = cols[6];
        // The header text is cut at its first space, so "seq=5 flags=RZ" is compared as "seq=5".
        EXPECT_EQ("seq=" + std::to_string((*m)["seq"].get<std::uint32_t>()), header.substr(0, header.find(' ')));
        std::string flags = header.substr(header.find("flags=") + 6);
        EXPECT_EQ((*m)["reliable"].get<bool>(), flags.find('R') != std::string::npos);
        // The letter Z must appear exactly when the zero-coded bit is set in the decoded flags, so
        // both a missing and an extra bit fail.
        EXPECT_EQ(((*m)["flags"].get<int>() & PACKET_FLAG_ZEROCODED) != 0, flags.find('Z') != std::string::npos);
        // Every block the message defines is present: none of these datagrams ends early.
        const MessageDef* def = tmpl->by_name(cols[4]);
        ASSERT_NE(def, nullptr);
        for (const auto& b : def->blocks) EXPECT_TRUE((*m)["blocks"].contains(b.name)) << b.name;
        ++rows;
    }
    // An index that is missing or holds no data rows would otherwise let the test pass without
    // decoding anything.
    EXPECT_GT(rows, 0);
}

TEST(RecordedDatagrams, FieldsReadBack) {
    auto tmpl = embedded_message_template();
    auto load = [&](const char* file) {
        std::string raw = read_file(kDir + file);
        // A failed decode becomes a null value, so the field comparisons that follow report the
        // failure instead of dereferencing an empty optional.
        return decode_message(*tmpl, Bytes(raw.begin(), raw.end())).value_or(Json());
    };
    Json ack = load("in_0001_PacketAck.bin");
    EXPECT_EQ(ack["blocks"]["Packets"], Json::array({{{"ID", 1}}}));

    // The trailing Variable block is left out by the server: it decodes as an empty array.
    Json appearance = load("in_0006_AvatarAppearance.bin");
    EXPECT_EQ(appearance["blocks"]["Sender"].size(), 1u);
    EXPECT_EQ(appearance["blocks"]["VisualParam"].size(), 218u);
    EXPECT_EQ(appearance["blocks"]["AttachmentBlock"], Json::array());

    Json coarse = load("in_0024_CoarseLocationUpdate.bin");
    EXPECT_EQ(coarse["id"], 0xFF06);
    EXPECT_EQ(coarse["blocks"]["AgentData"].size(), 1u);

    Json region = load("in_0002_RegionHandshake.bin");
    // The 11 letters and the NUL make 12 bytes, which fill four base64 groups exactly, so the
    // expected text has no padding.
    EXPECT_EQ(region["blocks"]["RegionInfo"][0]["SimName"], "VGVzdCBSZWdpb24A");  // "Test Region" and its NUL
}
