// The people room's arms through the dispatcher: directory replies filed for the search
// commands, the block-list download by Xfer, and the reply-list helpers other rooms share.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

// The session and the AgentData of the built replies share this id, so the two agree. The recorded
// reply names its own resident, and there the test changes the session instead.
const std::string kAgent = "11111111-2222-3333-4444-555555555555";
// DirPeopleReply.bin carries this same QueryID. A reply is filed only under a query that was
// opened before, so changing the id here would make the recorded reply go unanswered.
const std::string kQuery = "52d1424e-619a-4dc6-b601-f7c81e66fe91";

// Text fields travel in the message JSON as base64 with a closing NUL, so a plain string has to
// pass through here before it goes into a block.
Json b64(const std::string& text) { return nul_terminated_base64(text); }

// The index is printed in decimal and shifted by one: 0 gives an id ending in 000000000001, so no
// index from 0 up yields the nil id, whose rows are dropped.
std::string person_id(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i + 1);
    return buf;
}

// Builds rows first to first + count - 1. The last name carries the absolute index, so a test can
// tell from a stored row which packet and position it came from.
Json people_reply(const std::string& query, int first, int count) {
    Json replies = Json::array();
    for (int i = first; i < first + count; ++i)
        replies.push_back({{"AgentID", person_id(i)}, {"FirstName", b64("Crowd")}, {"LastName", b64("Member" + std::to_string(i))},
                           {"Group", b64("")}, {"Online", false}, {"Reputation", 0}});
    return Json{{"name", "DirPeopleReply"},
                {"blocks", {{"AgentData", {{{"AgentID", kAgent}}}}, {"QueryData", {{{"QueryID", query}}}}, {"QueryReplies", replies}}}};
}

// The result points into the Effects passed in, so those must be held in a named variable for as
// long as the payload is read. An index past the end throws instead of reading stray memory.
const Effect::Emit& emit_of(const Effects& out, std::size_t i = 0) { return out.at(i).as<Effect::Emit>(); }

CircuitState session() {
    CircuitState s;
    s.agent_id = kAgent;
    s.session_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    s.dispatch_ms = 1'000'000;
    open_dir_query(s, kQuery, s.dispatch_ms);  // the resident's search, sent just now
    return s;
}

// A file that is missing or does not decode gives a null Json, so callers check the message name
// before they read any block.
Json decode_fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-people/" + file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto message = decode_message(*embedded_message_template(), bytes);
    return message ? *message : Json();
}

}  // namespace

// One sequence over the store: packets of 40, the 1,000-row cap, the 30-second sweep and the status.
TEST(DirectoryStore, OneSequence) {
    CircuitState s = session();
    // The packets carry rows 0 to 39, 40 to 79 and 80 to 119 of the same query.
    for (int p = 0; p < 3; ++p) {
        Effects out = dispatch_udp_message(s, people_reply(kQuery, p * 40, 40));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(emit_of(out).name, "dir-people-reply");
        EXPECT_EQ(emit_of(out).payload["queryId"], kQuery);
        EXPECT_EQ(emit_of(out).payload["people"].size(), 40u);
    }
    ASSERT_EQ(s.people.dir_queries.at(kQuery).rows.size(), 120u);
    // Row 41 is the second row of the second packet, so this holds only if packets are appended in
    // the order they arrive.
    EXPECT_EQ(s.people.dir_queries.at(kQuery).rows[41]["lastName"], "Member41");

    // 1,030 rows in all: the store keeps 1,000, every event carries its packet's rows.
    Effects big = dispatch_udp_message(s, people_reply(kQuery, 120, 910));
    EXPECT_EQ(emit_of(big).payload["people"].size(), 910u);
    EXPECT_EQ(s.people.dir_queries.at(kQuery).rows.size(), 1000u);
    // Of this packet's rows 120 to 1029, the first 880 fill the store up to 1,000. Member999 is
    // the last that fits, and the 30 after it are left out.
    EXPECT_EQ(s.people.dir_queries.at(kQuery).rows.back()["lastName"], "Member999");

    // 300 rows into a query holding 800 store 200; a further reply only ORs its status.
    const std::string other = "62d1424e-619a-4dc6-b601-f7c81e66fe91";
    // The query is put straight into the state instead of being opened. Its last_reply_ms has to
    // be set by hand, since the sweep measures quiet from that field.
    auto& q = s.people.dir_queries[other];
    q.rows.assign(800, Json::object());
    q.last_reply_ms = s.dispatch_ms;
    // With no rows in it, this reply can change only the status and the time of the last reply.
    // The steps below reuse it with other Status values.
    Json places{{"name", "DirPlacesReply"},
                {"blocks", {{"QueryData", {{{"QueryID", other}}}},
                            {"QueryReplies", Json::array()},
                            {"StatusData", {{{"Status", 1}}}}}}};
    dispatch_udp_message(s, people_reply(other, 0, 300));
    EXPECT_EQ(s.people.dir_queries.at(other).rows.size(), 1000u);
    places["blocks"]["StatusData"][0]["Status"] = 8;
    // Moving the clock by 5 ms makes the new last_reply_ms differ from the one set above: a reply
    // without rows still counts as a sign of life.
    s.dispatch_ms += 5;
    dispatch_udp_message(s, places);
    EXPECT_EQ(s.people.dir_queries.at(other).status, 8u);
    EXPECT_EQ(s.people.dir_queries.at(other).last_reply_ms, s.dispatch_ms);
    places["blocks"]["StatusData"][0]["Status"] = 1;
    dispatch_udp_message(s, places);
    // The bits add up over replies: 8 | 1 = 9. A later reply never clears what an earlier one set.
    EXPECT_EQ(s.people.dir_queries.at(other).status, 9u);
    places["blocks"]["StatusData"][0]["Status"] = -4;  // not a non-negative integer: adds nothing
    dispatch_udp_message(s, places);
    // A number sent as text does not count either. Had it been read as 2, the status would now be
    // 9 | 2 = 11.
    places["blocks"]["StatusData"][0]["Status"] = "2";
    dispatch_udp_message(s, places);
    EXPECT_EQ(s.people.dir_queries.at(other).status, 9u);

    // Sweep: 29,999 ms of quiet keeps the first query, 30,000 ms removes it.
    const std::uint64_t first_last = s.people.dir_queries.at(kQuery).last_reply_ms;
    s.dispatch_ms = first_last + 29'999;
    // This reply goes to the other query and renews it at first_last + 29,999. One millisecond
    // later the first query is 30 s quiet and the other only 1 ms, which is why the other
    // survives.
    dispatch_udp_message(s, places);
    EXPECT_TRUE(s.people.dir_queries.count(kQuery));
    s.dispatch_ms = first_last + 30'000;
    // The sweep runs while a reply is handled, not on a timer, so a reply has to come in. One for
    // a third query does it without renewing either of the two under test.
    dispatch_udp_message(s, people_reply("72d1424e-619a-4dc6-b601-f7c81e66fe91", 0, 1));
    EXPECT_FALSE(s.people.dir_queries.count(kQuery));
    EXPECT_TRUE(s.people.dir_queries.count(other));

    // A reply without QueryData answers no query: nothing is filed or emitted.
    EXPECT_TRUE(dispatch_udp_message(s, Json{{"name", "DirGroupsReply"}, {"blocks", {{"QueryReplies", Json::array()}}}}).empty());
    EXPECT_FALSE(s.people.dir_queries.count(""));
}

TEST(DirectoryStore, Rows) {
    CircuitState s = session();
    Json people = people_reply(kQuery, 0, 2);
    // A row with the nil id is left out, so the second block becomes the first and only row of the
    // event.
    people["blocks"]["QueryReplies"][0]["AgentID"] = std::string(kNilId);
    people["blocks"]["QueryReplies"][1]["FirstName"] = b64("Ann");
    people["blocks"]["QueryReplies"][1]["LastName"] = b64("");
    Effects out = dispatch_udp_message(s, people);
    ASSERT_EQ(emit_of(out).payload["people"].size(), 1u);
    const Json& ann = emit_of(out).payload["people"][0];
    EXPECT_EQ(ann["name"], "Ann");
    // An empty last name leaves no trailing blank or separator in either form of the name.
    EXPECT_EQ(ann["userName"], "Ann");
    EXPECT_EQ(ann["online"], false);

    Json places{{"name", "DirPlacesReply"},
                {"blocks", {{"QueryData", {{{"QueryID", kQuery}}}},
                            {"QueryReplies", {{{"ParcelID", person_id(1)}, {"Name", b64("Beach")}, {"Dwell", "12.5"}, {"ForSale", true}},
                                              {{"ParcelID", person_id(2)}, {"Name", b64("Inf")}, {"Dwell", "inf"}}}}}}};
    Effects p = dispatch_udp_message(s, places);
    const Json& rows = emit_of(p).payload["places"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["dwell"], 12.5);
    EXPECT_EQ(rows[0]["forSale"], true);
    // JSON has no infinity, so a dwell that is not finite becomes null. The row itself stays, as
    // the count of two above shows.
    EXPECT_TRUE(rows[1]["dwell"].is_null());
}

// The reply a real region sent: two residents, both shown offline, an empty group.
TEST(DirectoryStore, RecordedReply) {
    CircuitState s = session();
    Json reply = decode_fixture("DirPeopleReply.bin");
    ASSERT_EQ(reply["name"], "DirPeopleReply");
    s.agent_id = reply["blocks"]["AgentData"][0]["AgentID"];  // the resident the region answered
    Effects out = dispatch_udp_message(s, reply);
    const Json& rows = emit_of(out).payload["people"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "Record One");
    EXPECT_EQ(rows[1]["name"], "Record Two");
    EXPECT_EQ(rows[0]["group"], "");
    EXPECT_EQ(rows[0]["online"], false);
    EXPECT_EQ(emit_of(out).payload["queryId"], "52d1424e-619a-4dc6-b601-f7c81e66fe91");
}

TEST(ReplyLists, TitlesPayButtonsAndMapSample) {
    Json titles = group_title_rows(Json::array({{{"Title", b64("beta")}, {"RoleID", "r1"}},
                                                {{"Title", b64("Alpha")}, {"RoleID", "r2"}, {"Selected", true}},
                                                {{"Title", b64("alpha")}, {"RoleID", "r3"}, {"Selected", 1}}}));
    sort_group_titles(titles);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0], (Json{{"title", "Alpha"}, {"roleId", "r2"}, {"selected", true}}));
    EXPECT_EQ(titles[1]["title"], "alpha");
    // Only a real boolean marks a title as selected; the number 1 sent for r3 does not.
    EXPECT_EQ(titles[1]["selected"], false);
    EXPECT_EQ(titles[2]["title"], "beta");

    // Amounts of zero or below are dropped, while a number sent as text is accepted: 0, 5, -1 and
    // "10" leave 5 and 10, in the order sent.
    auto buttons = pay_buttons(Json::array({{{"PayButton", 0}}, {{"PayButton", 5}}, {{"PayButton", -1}}, {{"PayButton", "10"}}}));
    EXPECT_EQ(json_i64_array(buttons), Json::array({5, 10}));

    Json blocks = Json::array();
    for (int i = 0; i < 6; ++i) blocks.push_back({{"gridX", 1000 + i}, {"gridY", 1000}, {"name", "R" + std::to_string(i)}, {"access", 21}});
    // A block without access must show as -1 in the sample, so that it cannot be mistaken for a
    // region with access 0.
    blocks[1].erase("access");
    auto sample = map_block_sample_text(blocks);
    // The sample stops at five entries, so the sixth block is not listed.
    ASSERT_EQ(sample.size(), 5u);
    EXPECT_EQ(sample[0], "(1000,1000)='R0' acc=21");
    EXPECT_EQ(sample[1], "(1001,1000)='R1' acc=-1");
}

// ---- the block-list download ----

namespace {

// The low bits of packet count from 0, and the top bit, 0x80000000, marks the last one. Callers
// must put the four-byte prefix in front of packet 0's data themselves, because nothing is added
// here.
Json xfer_packet(std::uint64_t id, std::uint32_t packet, const std::string& bytes) {
    return Json{{"name", "SendXferPacket"},
                {"blocks", {{"XferID", {{{"ID", std::to_string(id)}, {"Packet", packet}}}},
                            {"DataPacket", {{{"Data", base64_encode(bytes)}}}}}}};
}

// Returns the id of the opened transfer, or 0 when the update produced no effects, as when another
// download is still running. If there are effects, the first must be the RequestXfer, since the id
// is read from it.
std::uint64_t start_download(CircuitState& s, Effects* out = nullptr) {
    Effects e = dispatch_udp_message(
        s, Json{{"name", "MuteListUpdate"}, {"blocks", {{"MuteData", {{{"AgentID", kAgent}, {"Filename", b64("mutes.txt")}}}}}}});
    if (out) *out = e;
    if (e.empty()) return 0;
    return parse_u64_text(e[0].as<Effect::Send>().blocks["XferID"][0]["ID"].get<std::string>()).value_or(0);
}

const std::string kA = "aaaaaaaa-1111-2222-3333-444455556666";
const std::string kB = "bbbbbbbb-1111-2222-3333-444455556666";

}  // namespace

TEST(MuteDownload, RequestAndRetries) {
    CircuitState s = session();
    s.dispatch_ms = 1000;
    Effects out;
    // The expected id equals 1000 × 1,048,576 + 1, where 1000 is the clock set above. With the
    // 1,000,000 that session() sets, this number would not fit.
    EXPECT_EQ(start_download(s, &out), 1'048'576'001u);
    const auto& req = out.at(0).as<Effect::Send>();
    EXPECT_EQ(req.name, "RequestXfer");
    EXPECT_TRUE(req.reliable);
    const Json& x = req.blocks["XferID"][0];
    EXPECT_EQ(x["ID"], "1048576001");
    EXPECT_EQ(variable_text(x["Filename"]), "mutes.txt");
    EXPECT_EQ(x["FilePath"], 4);
    EXPECT_EQ(x["DeleteOnCompletion"], true);
    EXPECT_EQ(x["VFileType"], -1);
    // Looking right as JSON is not enough: the blocks must also encode against the embedded
    // message template, as they would when sent.
    EXPECT_TRUE(encode_message(*embedded_message_template(), req.name, req.blocks, 1, PACKET_FLAG_RELIABLE));

    // A blank file name starts nothing.
    const auto pending = s.inventory.pending_xfers.size();
    EXPECT_TRUE(dispatch_udp_message(s, Json{{"name", "MuteListUpdate"}, {"blocks", {{"MuteData", {{{"Filename", b64("  ")}}}}}}}).empty());
    EXPECT_EQ(s.inventory.pending_xfers.size(), pending);

    // UseCachedMuteList twice: one more request; after the block-list command, one more again.
    const Json cached{{"name", "UseCachedMuteList"}, {"blocks", {{"AgentData", {{{"AgentID", kAgent}}}}}}};
    Effects first = dispatch_udp_message(s, cached);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].as<Effect::Send>().name, "MuteListRequest");
    EXPECT_EQ(first[0].as<Effect::Send>().blocks["MuteData"][0]["MuteCRC"], 0);
    // The first message set mute_list_requested, which holds back further requests until it is
    // cleared.
    EXPECT_TRUE(dispatch_udp_message(s, cached).empty());
    s.people.mute_list_requested = false;  // what sl_request_mute_list does
    EXPECT_EQ(dispatch_udp_message(s, cached).size(), 1u);
}

TEST(MuteDownload, PacketsAndOutcomes) {
    CircuitState s = session();
    // Blocks made before the list arrives survive it; an unblock keeps the id out.
    s.people.mute_overrides[kB] = true;
    s.people.mute_overrides[kA] = false;
    const std::uint64_t id = start_download(s);
    const std::string file = "1 " + kA + " Ann Smith|0\n1 " + kB + " Bob|4\n";
    // The length has to be given because the literal starts with a NUL, at which a plain
    // conversion would stop and leave nothing. These four bytes precede the file in packet 0 and
    // are not part of its text.
    std::string size("\x00\x00\x00\x30", 4);

    // The file is cut after 10 and 30 bytes, both inside the first id, so the lines can be read
    // only once the pieces are joined in order.
    Effects p0 = dispatch_udp_message(s, xfer_packet(id, 0, size + file.substr(0, 10)));
    ASSERT_EQ(p0.size(), 1u);
    EXPECT_EQ(p0[0].as<Effect::Send>().name, "ConfirmXferPacket");
    EXPECT_FALSE(p0[0].as<Effect::Send>().reliable);
    EXPECT_EQ(p0[0].as<Effect::Send>().blocks["XferID"][0]["ID"], std::to_string(id));
    dispatch_udp_message(s, xfer_packet(id, 1, file.substr(10, 20)));
    Effects again = dispatch_udp_message(s, xfer_packet(id, 1, file.substr(10, 20)));  // repeated: confirmed, kept once
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].as<Effect::Send>().blocks["XferID"][0]["Packet"], 1);
    Effects last = dispatch_udp_message(s, xfer_packet(id, 2 | 0x80000000u, file.substr(30)));
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0].as<Effect::Send>().name, "ConfirmXferPacket");
    const auto& ev = last[1].as<Effect::Emit>();
    EXPECT_EQ(ev.name, "mute-list");
    // The event lists the file as the region sent it, with both residents. The overrides act only
    // on mute_list, checked below.
    ASSERT_EQ(ev.payload["people"].size(), 2u);
    EXPECT_EQ(ev.payload["people"][1], (Json{{"id", kB}, {"name", "Bob"}, {"type", 1}, {"flags", 4}}));
    EXPECT_EQ(last[2].as<Effect::ResolveNames>().ids, (std::vector<std::string>{kA, kB}));
    EXPECT_FALSE(s.people.mute_list.count(kA));
    // The file gives Bob 4, but the block made before the list arrived wins, and it is stored with
    // 0.
    EXPECT_EQ(s.people.mute_list.at(kB), 0u);
    EXPECT_TRUE(s.inventory.pending_xfers.empty());

    // An unknown id is only confirmed.
    Effects unknown = dispatch_udp_message(s, xfer_packet(77, 0x80000000u, size));
    ASSERT_EQ(unknown.size(), 1u);

    // An empty file: the event with no people and no name request.
    const std::uint64_t empty_id = start_download(s);
    // Packet 0 with the top bit set is first and last at once, and here it holds nothing beyond
    // the prefix.
    Effects empty = dispatch_udp_message(s, xfer_packet(empty_id, 0x80000000u, size));
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[1].as<Effect::Emit>().payload["people"], Json::array());

    // A gap (packet 1 lost): the current list stays and no event goes out.
    const auto before = s.people.mute_list;
    const std::uint64_t gap = start_download(s);
    dispatch_udp_message(s, xfer_packet(gap, 0, size + "1 " + kA.substr(0, 4)));
    // Packets 0 and 2 join into one well-formed line, so the bytes alone show no damage. Only the
    // jump in the numbers reveals the loss, and without that check this one line would replace the
    // list.
    Effects gapped = dispatch_udp_message(s, xfer_packet(gap, 2 | 0x80000000u, kA.substr(4) + " Ann\n"));
    ASSERT_EQ(gapped.size(), 1u);
    EXPECT_EQ(s.people.mute_list, before);
    // A failed download is closed as well. Left pending, it would hold back the start_download
    // that follows.
    EXPECT_TRUE(s.inventory.pending_xfers.empty());

    // The region aborts: the error event; a later packet is only confirmed.
    const std::uint64_t aborted = start_download(s);
    Effects ab = dispatch_udp_message(
        s, Json{{"name", "AbortXfer"}, {"blocks", {{"XferID", {{{"ID", std::to_string(aborted)}, {"Result", -1}}}}}}});
    ASSERT_EQ(ab.size(), 1u);
    EXPECT_EQ(ab[0].as<Effect::Emit>().payload,
              (Json{{"people", Json::array()}, {"error", "The region refused to send the block list."}}));
    EXPECT_EQ(dispatch_udp_message(s, xfer_packet(aborted, 0x80000000u, size)).size(), 1u);
    // An abort for an id that is not pending must not raise the error event.
    EXPECT_TRUE(dispatch_udp_message(s, Json{{"name", "AbortXfer"}, {"blocks", {{"XferID", {{{"ID", "5"}}}}}}}).empty());
}

// A flood of MuteListUpdate opens one download: the later names wait, the last of them is
// fetched once the first ends, and a download the region never finishes stops holding back.
TEST(MuteDownload, OneDownloadAtATime) {
    CircuitState s = session();
    s.dispatch_ms = 1000;
    const std::uint64_t first = start_download(s);
    ASSERT_NE(first, 0u);
    for (int n = 0; n < 5000; ++n) {
        const Json update{{"name", "MuteListUpdate"},
                          {"blocks", {{"MuteData", {{{"AgentID", kAgent}, {"Filename", b64("mutes-" + std::to_string(n) + ".txt")}}}}}}};
        EXPECT_TRUE(dispatch_udp_message(s, update).empty());
    }
    EXPECT_EQ(s.inventory.pending_xfers.size(), 1u);
    // The four zero bytes are just the prefix of an empty file, enough to end the first download
    // and let the waiting name go out.
    Effects done = dispatch_udp_message(s, xfer_packet(first, 0x80000000u, std::string("\x00\x00\x00\x00", 4)));
    ASSERT_EQ(done.size(), 3u);  // confirmed, the list, and the next download
    const auto& next = done[2].as<Effect::Send>();
    EXPECT_EQ(next.name, "RequestXfer");
    // There is one waiting slot, and each update overwrites it, so of names 0 to 4999 only the
    // last is fetched.
    EXPECT_EQ(variable_text(next.blocks["XferID"][0]["Filename"]), "mutes-4999.txt");
    EXPECT_EQ(s.inventory.pending_xfers.size(), 1u);
    EXPECT_TRUE(s.people.mute_file_waiting.empty());
    // A minute later, still unanswered: a new name starts a new download in its place.
    s.dispatch_ms += 60000;
    EXPECT_NE(start_download(s), 0u);
    // The count stays at one because the unanswered download is removed when the new one starts.
    EXPECT_EQ(s.inventory.pending_xfers.size(), 1u);
}

// A list past the 1 MiB cap is cut, so it would unblock residents: the current list stays.
TEST(MuteDownload, SizeCapKeepsList) {
    CircuitState s = session();
    s.people.mute_list[kA] = 0;
    const std::uint64_t id = start_download(s);
    // One chunk is 614,400 bytes and fits; two make 1,228,800, over the cap of 1,048,576. The
    // limit is therefore crossed by the joined data, not by a single packet.
    const std::string chunk(600 * 1024, 'x');
    dispatch_udp_message(s, xfer_packet(id, 0, std::string(4, '\0') + chunk));
    Effects last = dispatch_udp_message(s, xfer_packet(id, 1 | 0x80000000u, chunk));
    // The confirmation is the only effect: no list event goes out for a file that was cut.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(s.people.mute_list.count(kA));
}
