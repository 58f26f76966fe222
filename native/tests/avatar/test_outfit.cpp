// The outfit re-attach task against a capability server that holds a current-outfit folder.
#include <gtest/gtest.h>

#include "avatar/avatar_recording.hpp"
#include "bridge/avatar/outfit.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using testing::RecordingSession;

constexpr const char* kCof = "c0f00000-0000-4000-8000-000000000001";

std::string link(int n) {
    return "<map><key>item_id</key><uuid>1100000" + std::to_string(n) + "-0000-4000-8000-000000000000</uuid>"
           "<key>type</key><integer>24</integer><key>linked_id</key><uuid>2200000" + std::to_string(n) +
           "-0000-4000-8000-000000000000</uuid><key>name</key><string>link</string></map>";
}

std::string object_item(int n, const std::string& name) {
    return "<map><key>item_id</key><uuid>2200000" + std::to_string(n) + "-0000-4000-8000-000000000000</uuid>"
           "<key>type</key><integer>6</integer><key>flags</key><integer>" + std::to_string(n) + "</integer>"
           "<key>name</key><string>" + name + "</string><key>desc</key><string>d</string>"
           "<key>permissions</key><map><key>owner_id</key><uuid>11111111-2222-3333-4444-555555555555</uuid>"
           "<key>group_mask</key><integer>0</integer><key>everyone_mask</key><integer>32768</integer>"
           "<key>next_owner_mask</key><integer>581632</integer></map></map>";
}

TEST(Outfit, ThreeObjectLinksOneWornAskThreeTimes300msApart) {
    const std::string long_name(300, 'n');
    testing::LocalHttpServer caps([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        const std::string body = req.target().find("Descendents") != std::string::npos
            ? "<llsd><map><key>folders</key><array><map><key>folder_id</key><uuid>" + std::string(kCof) +
                  "</uuid><key>items</key><array>" + link(1) + link(2) + link(3) + "</array></map></array></map></llsd>"
            : "<llsd><map><key>items</key><array>" + object_item(1, "Hat") + object_item(2, long_name) + object_item(3, "Ring") +
                  "</array></map></llsd>";
        testing::write_raw(s, testing::simple_response(200, body, {}, "application/llsd+xml"));
    });
    RecordingSession r({{"FetchInventoryDescendents2", caps.url("/Descendents")}, {"FetchInventory2", caps.url("/Inventory")}});
    r.app->inventory_folders.current_outfit.set(kCof);
    // One attachment already on the avatar.
    r.circuit->with_state([](CircuitState& s) { (void)s; });
    r.run(outfit_reattach_task(r.app, r.circuit, 8000), 20000, 10);
    const auto rez = r.named("RezMultipleAttachmentsFromInv");
    ASSERT_EQ(rez.size(), 3u);
    std::set<std::string> compound;
    for (std::size_t i = 0; i < rez.size(); ++i) {
        const Json& b = rez[i].blocks;
        EXPECT_TRUE(rez[i].reliable);
        EXPECT_EQ(b["HeaderData"][0]["TotalObjects"], 1);
        EXPECT_EQ(b["HeaderData"][0]["FirstDetachAll"], false);
        compound.insert(b["HeaderData"][0]["CompoundMsgID"].get<std::string>());
        EXPECT_EQ(b["ObjectData"][0]["AttachmentPt"], 128);
        EXPECT_EQ(b["ObjectData"][0]["ItemFlags"], i + 1);
        EXPECT_EQ(b["ObjectData"][0]["EveryoneMask"], 32768);
        if (i > 0) EXPECT_EQ(rez[i].at - rez[i - 1].at, 300u);
    }
    EXPECT_EQ(compound.size(), 3u);
    EXPECT_GE(rez[0].at, 8000u);
}

}  // namespace
}  // namespace zoph
