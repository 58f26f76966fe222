/*
 * Checks how a raw login reply becomes the session record and the folder ids read from its
 * inventory skeleton. The first test sends a recorded XML-RPC answer through parse_xmlrpc_response
 * and hands the resulting value to the readers. The others build the reply as Json, to reach odd
 * types, blanks and missing members that the recording does not show. Nothing is shared between
 * the tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/session/login_reply.hpp"
#include "codec/xmlrpc.hpp"

using namespace zoph;

namespace {
// Reads the file in binary, so the parser gets its bytes unchanged. A file that can't be opened
// gives an empty string and no error at this point.
std::string fixture(const char* name) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(LoginReply, RecordedServerReply) {
    auto reply = parse_xmlrpc_response(fixture("login-response.xml"));
    ASSERT_TRUE(reply.ok) << reply.error;
    auto rec = parse_login_reply(reply.value);
    EXPECT_EQ(rec["agent"]["id"], "11677aca-0f81-4e18-94a4-5adf5deea9b4");
    EXPECT_EQ(rec["agent"]["first"], "Test");
    EXPECT_EQ(rec["simIp"], "127.0.0.1");
    EXPECT_GT(rec["simPort"].get<int>(), 0);
    EXPECT_GT(rec["circuitCode"].get<std::int64_t>(), 0);
    EXPECT_EQ(rec["region"]["x"], 1000);
    // The region's grid position times 256: 1000 * 256 = 256000.
    EXPECT_EQ(rec["region"]["globalY"], 256000);
    EXPECT_EQ(rec["seedCapability"], "http://127.0.0.1:9000/CAPS/6837fb91-6b3b-4bbe-a9d3-383ba0ec14290000/");
    EXPECT_EQ(rec["lookAt"], (Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}));
    EXPECT_EQ(rec["spawnPosition"], (Json{{"x", 128}, {"y", 128}, {"z", 25}}));
    EXPECT_FALSE(rec.contains("secureSessionId"));
    EXPECT_EQ(inventory_root_folder_id(reply.value), "ef0a07f1-ccfd-406d-a63f-7d13846f5cb5");
    EXPECT_FALSE(skeleton_folder_id(reply.value, 46).empty());
    EXPECT_EQ(animation_folder_ids(reply.value).size(), 1u);
}

TEST(LoginReply, SessionRecordRules) {
    Json reply{{"first_name", "\"Jo\""},
               {"last_name", "Resident"},
               {"region_x", 256000},
               {"region_y", "256256"},
               {"circuit_code", " 77 "},
               {"sim_ip", 2130706433},
               {"look_at", "[r1.5, r-2, r3e1]"},
               {"buddy-list", Json::array({Json{{"buddy_id", 5}, {"id", "x"}, {"online", "Y"}},
                                            Json{{"id", " ab "}, {"online", "y"}, {"buddy_rights_has", " 3"}},
                                            "junk"})}};
    auto rec = parse_login_reply(reply);
    EXPECT_EQ(rec["agent"]["first"], "Jo");
    EXPECT_EQ(rec["agent"]["last"], "Resident");
    EXPECT_EQ(rec["agent"]["displayName"], "Jo Resident");  // "Resident" kept, as the grid gives it
    EXPECT_EQ(rec["region"]["name"], "Region 256000,256256");
    // Global positions are divided by 256, whether they come as a number or as text: 256000 / 256
    // = 1000 and "256256" / 256 = 1001.
    EXPECT_EQ(rec["region"]["x"], 1000);
    EXPECT_EQ(rec["region"]["y"], 1001);
    EXPECT_EQ(rec["circuitCode"], 77);
    // A numeric address is read with its high byte first: 2130706433 is 0x7F000001, so 127.0.0.1.
    EXPECT_EQ(rec["simIp"], "127.0.0.1");
    EXPECT_EQ(rec["lookAt"], (Json{{"x", 1.5}, {"y", -2.0}, {"z", 30.0}}));
    ASSERT_EQ(rec["buddies"].size(), 3u);
    // buddy_id wins over id even with the wrong type: the number 5 gives an empty id, not "x".
    EXPECT_EQ(rec["buddies"][0]["id"], "");
    // Just the capital "Y" means online; the second buddy's "y" does not.
    EXPECT_EQ(rec["buddies"][0]["online"], true);
    EXPECT_EQ(rec["buddies"][1]["id"], "ab");
    EXPECT_EQ(rec["buddies"][1]["online"], false);
    EXPECT_EQ(rec["buddies"][1]["rightsHas"], 0);  // buddy numbers are not trimmed
    // An entry that is no object still keeps its place in the list, with an empty id.
    EXPECT_EQ(rec["buddies"][2]["id"], "");

    // Two numbers are no full vector, so the default direction (0, 1, 0) is used whole.
    EXPECT_EQ(parse_login_reply(Json{{"look_at", "[1,2]"}})["lookAt"], (Json{{"x", 0}, {"y", 1}, {"z", 0}}));
    EXPECT_EQ(parse_login_reply(Json{{"circuit_code", "abc"}})["circuitCode"], 0);
    EXPECT_EQ(parse_login_reply(Json::object())["simIp"], "");
}

TEST(LoginReply, FolderReaders) {
    Json reply{{"inventory-skeleton",
                Json::array({Json{{"type_default", 46}},  // first match has no folder id
                             Json{{"type_default", 46}, {"folder_id", "later"}},
                             Json{{"type_default", 3.0}, {"folder_id", "float"}},
                             Json{{"type_default", 23}, {"folder_id", "lm2"}},
                             Json{{"type_default", 10}, {"folder_id", "scripts"}}})}};
    EXPECT_EQ(skeleton_folder_id(reply, 46), "");
    // The entry whose type is the float 3.0 is left out of the list.
    EXPECT_EQ(landmark_folder_ids(reply), std::vector<std::string>{"lm2"});
    EXPECT_EQ(script_folder_ids(reply), std::vector<std::string>{"scripts"});
    EXPECT_TRUE(notecard_folder_ids(reply).empty());
    EXPECT_EQ(default_helper_uri("aditi"), "https://secondlife.aditi.lindenlab.com/app/currency/");
    // The grid's name is compared with its case, so "Aditi" gets the default address.
    EXPECT_EQ(default_helper_uri("Aditi"), "https://secondlife.com/app/currency/");
}
