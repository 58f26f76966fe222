// The outfit re-attach task against a capability server that holds a current-outfit folder, with
// the region's object table showing some of it worn.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "avatar/avatar_recording.hpp"
#include "bridge/avatar/outfit.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using testing::RecordingSession;

constexpr const char* kCof = "c0f00000-0000-4000-8000-000000000001";
constexpr const char* kAgent = "11111111-2222-3333-4444-555555555555";  // the recording session's agent
// The local id that ties the object table together: attachments name it as their parent, and their
// own ids follow on from it as 901, 902 and so on.
constexpr std::uint32_t kAvatarLocal = 900;

// Builds a readable UUID from two digits: id('2', 3) is 22000003-0000-4000-8000-000000000000. n
// must be a single digit, or the first group grows past eight characters.
std::string id(char kind, int n) { return std::string(1, kind) + "200000" + std::to_string(n) + "-0000-4000-8000-000000000000"; }

// Link n has an id of kind 1 and points to the id of kind 2 that item(n) carries. That shared
// number is what joins the folder's answer to the item answer.
std::string link(int n) {
    return "<map><key>item_id</key><uuid>" + id('1', n) + "</uuid><key>type</key><integer>24</integer>"
           "<key>linked_id</key><uuid>" + id('2', n) + "</uuid><key>name</key><string>link</string></map>";
}

// An inventory item as FetchInventory2 answers it; `perms` false leaves out the permissions map,
// an empty name leaves out the name.
std::string item(int n, int type, const std::string& name, bool perms = true) {
    // The flags are set to n, so each item has its own value that the test can look for in the
    // message sent for it.
    std::string out = "<map><key>item_id</key><uuid>" + id('2', n) + "</uuid><key>type</key><integer>" +
                      std::to_string(type) + "</integer><key>flags</key><integer>" + std::to_string(n) + "</integer>";
    if (!name.empty()) out += "<key>name</key><string>" + name + "</string><key>desc</key><string>d</string>";
    if (perms)
        out += "<key>permissions</key><map><key>owner_id</key><uuid>99999999-2222-3333-4444-555555555555</uuid>"
               "<key>group_mask</key><integer>0</integer><key>everyone_mask</key><integer>32768</integer>"
               "<key>next_owner_mask</key><integer>581632</integer></map>";
    return out + "</map>";
}

// The cases fill this by position, so the order of the fields matters: {{...}, 0, true, false}
// means none worn, avatar in the table, folder not known.
struct Outfit {
    std::vector<std::string> items;  // what FetchInventory2 answers, one link each in the folder
    int worn = 0;                    // attachments the table shows on the avatar
    bool avatar_entry = true;        // the table holds the own avatar
    bool cof_known = true;
    int folder_status = 200;
};

// What one run left behind: the attachment messages in sending order and the number of HTTP
// requests, which shows how far the task got before it stopped.
struct OutfitRun {
    std::vector<testing::Sent> rez;
    std::size_t requests = 0;
};

OutfitRun run_outfit(const Outfit& o) {
    testing::LocalHttpServer caps([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        std::string body;
        int status = 200;
        // Both capabilities live on one server, and the path tells them apart. Only the folder
        // request can be made to fail.
        if (req.target().find("Descendents") != std::string::npos) {
            status = o.folder_status;
            body = "<llsd><map><key>folders</key><array><map><key>folder_id</key><uuid>" + std::string(kCof) +
                   "</uuid><key>items</key><array>";
            // Links are numbered from 1 by position, so a test has to list its items as item(1),
            // item(2) and so on for the links to resolve.
            for (std::size_t i = 0; i < o.items.size(); ++i) body += link(static_cast<int>(i + 1));
            body += "</array></map></array></map></llsd>";
        } else {
            body = "<llsd><map><key>items</key><array>";
            for (const auto& i : o.items) body += i;
            body += "</array></map></llsd>";
        }
        testing::write_raw(s, testing::simple_response(status, body, {}, "application/llsd+xml"));
    });
    RecordingSession r({{"FetchInventoryDescendents2", caps.url("/Descendents")}, {"FetchInventory2", caps.url("/Inventory")}});
    r.app->inventory_folders.current_outfit.set(o.cof_known ? kCof : "");
    r.circuit->with_state([&](CircuitState& s) {
        auto& objects = s.objects.table.objects;
        if (o.avatar_entry) {
            // The table knows the avatar by its agent id and everything attached by the avatar's
            // local id, so this entry is what leads from one to the other.
            ObjectEntry avatar;
            avatar.local_id = kAvatarLocal;
            avatar.pcode = kPcodeAvatar;
            const auto bytes = parse_uuid_bytes(kAgent);
            std::copy(bytes.begin(), bytes.end(), avatar.id.begin());
            objects[kAvatarLocal] = avatar;
        }
        for (int i = 0; i < o.worn; ++i) {
            ObjectEntry worn;
            worn.local_id = kAvatarLocal + 1 + i;
            worn.parent_id = kAvatarLocal;
            worn.pcode = kPcodePrim;
            objects[worn.local_id] = worn;
        }
        // A child of a worn object does not count.
        ObjectEntry child;
        // Its parent is 901, the first worn object, and not the avatar. If it were counted, the
        // case with one worn object would see two.
        child.local_id = 950;
        child.parent_id = kAvatarLocal + 1;
        if (o.worn) objects[child.local_id] = child;
    });
    // The 8000 is the task's own delay in virtual milliseconds before it acts, which leaves the
    // object table time to fill after a login.
    r.run(outfit_reattach_task(r.app, r.circuit, 8000), 12000, 10);
    return {r.named("RezMultipleAttachmentsFromInv"), caps.requests().size()};
}

TEST(Outfit, ComparesTheFolderWithTheWornAttachments) {
    struct Case {
        const char* name;
        Outfit outfit;
        std::size_t messages;
        std::size_t requests;
    };
    // The worn entries carry no item id, so only numbers can be compared: three objects against
    // one worn asks for all three again, two against two asks for none. Types 5 and 13 are not
    // objects and do not count. Without an avatar entry nothing counts as worn. An unknown folder
    // ends the task before any request, and a failed folder fetch ends it after the first.
    const Case cases[] = {
        {"three object links, one worn", {{item(1, 6, "Hat"), item(2, 6, "Ring"), item(3, 6, "Cane")}, 1}, 3, 2},
        {"two object links, two worn", {{item(1, 6, "Hat"), item(2, 6, "Ring")}, 2}, 0, 2},
        {"only clothing and body parts", {{item(1, 5, "Shirt"), item(2, 13, "Shape")}, 0}, 0, 2},
        {"no entry for the avatar yet", {{item(1, 6, "Hat"), item(2, 6, "Ring")}, 0, false}, 2, 2},
        {"no folder known", {{item(1, 6, "Hat")}, 0, true, false}, 0, 0},
        {"the folder fetch fails", {{item(1, 6, "Hat")}, 0, true, true, 500}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OutfitRun run = run_outfit(c.outfit);
        EXPECT_EQ(run.rez.size(), c.messages);
        EXPECT_EQ(run.requests, c.requests);
    }
}

TEST(Outfit, EachObjectIsAskedForOnItsOwn300msApart) {
    const std::string long_name(300, 'n');
    // One worn against three linked makes the task ask for all of them. The items cover an
    // ordinary one, a name that is too long, and one with neither name nor permissions.
    const OutfitRun run = run_outfit({{item(1, 6, "Hat"), item(2, 6, long_name), item(3, 6, "", false)}, 1});
    ASSERT_EQ(run.rez.size(), 3u);
    std::set<std::string> compound;
    for (std::size_t i = 0; i < run.rez.size(); ++i) {
        const Json& b = run.rez[i].blocks;
        EXPECT_TRUE(run.rez[i].reliable);
        EXPECT_EQ(b["AgentData"][0]["AgentID"], kAgent);
        // Each message announces a set of one object and leaves what is already worn in place.
        EXPECT_EQ(b["HeaderData"][0]["TotalObjects"], 1);
        EXPECT_EQ(b["HeaderData"][0]["FirstDetachAll"], false);
        // Each message is a set of its own, so each needs its own compound id; the set's size
        // below shows that none was used twice.
        compound.insert(b["HeaderData"][0]["CompoundMsgID"].get<std::string>());
        EXPECT_EQ(b["ObjectData"][0]["ItemID"], id('2', static_cast<int>(i + 1)));
        EXPECT_EQ(b["ObjectData"][0]["AttachmentPt"], 128);
        EXPECT_EQ(b["ObjectData"][0]["ItemFlags"], i + 1);
        if (i > 0) {
            EXPECT_EQ(run.rez[i].at - run.rez[i - 1].at, 300u);
        }
    }
    EXPECT_EQ(compound.size(), 3u);
    EXPECT_GE(run.rez[0].at, 8000u);
    const Json& hat = run.rez[0].blocks["ObjectData"][0];
    // This owner differs from the agent, which shows that the value was taken from the item's
    // permissions and not filled in by default.
    EXPECT_EQ(hat["OwnerID"], "99999999-2222-3333-4444-555555555555");
    EXPECT_EQ(hat["EveryoneMask"], 32768);
    EXPECT_EQ(hat["NextOwnerMask"], 581632);
    // The length is given because a string built from the bare literal would end at the NUL and
    // lose the byte being checked.
    EXPECT_EQ(base64_decode(hat["Name"].get<std::string>()), std::string("Hat\0", 4));
    // A long name is cut to 254 bytes and keeps its NUL.
    EXPECT_EQ(base64_decode(run.rez[1].blocks["ObjectData"][0]["Name"].get<std::string>()), std::string(254, 'n') + '\0');
    // No permissions: owned by the agent, no masks; no name: a lone NUL.
    const Json& bare = run.rez[2].blocks["ObjectData"][0];
    EXPECT_EQ(bare["OwnerID"], kAgent);
    EXPECT_EQ(bare["GroupMask"], 0);
    EXPECT_EQ(bare["EveryoneMask"], 0);
    EXPECT_EQ(bare["NextOwnerMask"], 0);
    EXPECT_EQ(base64_decode(bare["Name"].get<std::string>()), std::string("\0", 1));
}

}  // namespace
}  // namespace zoph
