// The land part of the test grid: four fixture parcels (Test Resident's own, Second Tester's for
// sale, a group parcel selling passes, and one whose music is a short WAV the grid serves), the
// parcel record under the agent over the event queue (by default) or UDP, the parcel actions,
// access lists, object owners, the estate covenant and its notecard transfer, parcel info, and
// the capabilities ParcelPropertiesUpdate, RegionExperiences, GetExperienceInfo, ExtEnvironment
// and RemoteParcelRequest. Control lines ("land ...") move an agent, change a price, pick the
// road, set a status, silence the part and refuse the covenant transfer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"
#include "parts/fields.hpp"
#include "parts/map_world.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Ids are compared as text through same(), which ignores letter case. These constants are lower
// case, and the comparison in on_experience_info against kExperienceA and kExperienceB is an exact
// one.
constexpr const char* kTestResident = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kSecondTester = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
constexpr const char* kEstateOwner = "11677aca-0f81-4e18-94a4-5adf5deea9b4";
constexpr const char* kClubGroup = "c1ab0000-0000-4000-8000-000000000001";
constexpr const char* kCovenantId = "c0e0a000-0000-4000-8000-000000000001";
constexpr const char* kExperienceA = "e1000000-0000-4000-8000-000000000001";
constexpr const char* kExperienceB = "e1000000-0000-4000-8000-000000000002";
constexpr const char* kSnapshot = "5a000000-0000-4000-8000-000000000001";
// Rows in one ParcelAccessListReply. The 45 rows of the first fixture parcel go out as packets of
// 20, 20 and 5, so the default data already exercises a list split over several packets.
constexpr std::size_t kAccessRowsPerPacket = 20;
// Bytes of covenant text in one TransferPacket. It is small enough that the 554-byte covenant
// needs five packets, so a client has to join them.
constexpr std::size_t kCovenantChunk = 120;

// One parcel as the simulator holds it. Texts are kept plain here; the UDP road encodes them only
// while sending. Handlers change a Parcel in place under World's mutex and then push the whole
// record.
struct Parcel {
    std::int64_t local_id = 0;
    std::string name, desc, owner, group;
    bool group_owned = false;
    // Two bits steer this code: 0x4 must be set for on_buy to sell the parcel, and 0x800 for
    // on_buy_pass to sell a pass. The other bits are stored and sent back as they came.
    std::uint32_t flags = 0;
    std::int64_t sale_price = 0, pass_price = 0, area = 0, category = 0, other_clean = 0, landing_type = 2;
    double pass_hours = 0;
    // The rectangle in region metres. The lower edges belong to the parcel and the upper ones do
    // not, so neighbours can share an edge without both claiming a point on it.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string music, media, auth_buyer = kNil, snapshot = kNil;
    std::array<double, 3> landing{0, 0, 0}, look{0, 0, 0};
    // These three travel only over the event queue and the ParcelPropertiesUpdate capability; the
    // UDP record and the UDP update leave them out.
    bool see_avs = true, any_sounds = true, group_sounds = true;
    // Access lists keyed by a single flag bit: on_access_request serves 1, 2, 8 and 16. Each row
    // is an id and a time, which is 0 in the fixtures and an expiry in seconds for a bought pass.
    std::map<std::uint32_t, std::vector<std::pair<std::string, std::int64_t>>> lists;
    // The prim counts in the parcel record are added up from these rows each time, so removing a
    // row is enough to change the totals.
    std::vector<Json> owners;  // {id, group, count, online}
};

// An access list arriving in numbered packets.
struct ListUpload {
    // Taken from the parcel found by the latest packet's LocalID. The finished list goes to the
    // parcel of the packet that completes the upload.
    std::int64_t local_id = 0;
    std::uint32_t flags = 0;
    // How many packets the sender announced; on_access_update treats anything below 1 as 1.
    std::int64_t sections = 0;
    // Keyed by sequence number, so a packet sent twice replaces itself and the parts join in
    // numeric order however they arrived.
    std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> packets;
};

// The state that the message handlers, the capability routes and the control lines share. Pointers
// and references to parcels taken from it hold only while the mutex is held, because "land reset"
// replaces the whole vector.
struct World {
    std::mutex mutex;
    std::vector<Parcel> parcels;
    // Number of the last push. "land reset" leaves it alone, so numbers go on rising across resets
    // and a client never sees one go backwards.
    std::int64_t push_seq = 0;
    bool udp = false;
    bool silent = false;
    bool refuse_transfer = false;
    // Looked up through status_for, which on_parcel_update_cap and on_environment call; a status
    // set for another name is stored without effect on this part's routes.
    std::map<std::string, int> statuses;       // capability name -> status it answers
    std::map<std::string, ListUpload> uploads;  // transaction id -> packets so far
    int experience_requests = 0;
    // Counted from 1. The request counter is raised before it is compared, so the default 0 never
    // matches and no request fails.
    int experience_fail_at = 0;  // the n-th GetExperienceInfo request answers 500
};

// Builds a fresh set on every call, which lets "land reset" undo any change by assigning the
// result. The order matters: parcel_at falls back to the last element, so the music parcel has to
// stay at the end.
std::vector<Parcel> fixture_parcels() {
    std::vector<Parcel> out;
    Parcel own;
    own.local_id = 1;
    own.name = "Resident Meadow";
    own.desc = "Test Resident's own parcel.";
    own.owner = kTestResident;
    // Bit 0x4 is absent, so on_buy refuses this parcel until its owner sends an update that sets
    // the bit.
    own.flags = 0x1 | 0x40 | 0x2 | 0x1000 | 0x20000000;
    own.area = 16384;
    own.x0 = 64, own.y0 = 64, own.x1 = 192, own.y1 = 192;
    own.snapshot = kSnapshot;
    own.landing = {128, 128, 25};
    // The keys are the flag bits a client asks for: list 2 holds one resident, and lists 8 and 16
    // hold one experience each.
    own.lists[2] = {{"8a000000-0000-4000-8000-000000000001", 0}};
    own.lists[8] = {{kExperienceA, 0}};
    own.lists[16] = {{kExperienceB, 0}};
    // The ids run from ...000000000001 to ...000000000045. Each is 36 characters, which with the
    // closing nul fits the 40-byte buffer.
    for (int i = 0; i < 45; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "9a000000-0000-4000-8000-%012d", i + 1);
        own.lists[1].push_back({id, 0});
    }
    // With these rows the record reports TotalPrims 13, OwnerPrims 12, GroupPrims 0 and OtherPrims
    // 1.
    own.owners = {Json{{"id", kTestResident}, {"group", false}, {"count", 12}, {"online", true}},
                  Json{{"id", kSecondTester}, {"group", false}, {"count", 1}, {"online", false}}};
    out.push_back(own);
    Parcel sale;
    sale.local_id = 2;
    sale.name = "Tester's Corner";
    sale.desc = "For sale by Second Tester.";
    sale.owner = kSecondTester;
    // Bit 0x4 puts the parcel up for sale. A purchase has to quote the price 500 and the area 8192
    // set below, or on_buy refuses it.
    sale.flags = 0x4 | 0x1;
    sale.sale_price = 500;
    sale.area = 8192;
    sale.x0 = 192, sale.y0 = 64, sale.x1 = 256, sale.y1 = 192;
    out.push_back(sale);
    Parcel club;
    club.local_id = 3;
    club.name = "Club Pass";
    club.desc = "Group land; passes sold at the door.";
    club.owner = kClubGroup;
    club.group = kClubGroup;
    // Group land stores the group's id as owner as well. With this flag set, owns() is false for
    // every agent, so owner-only messages cannot change the parcel.
    club.group_owned = true;
    // Bit 0x800 is the one on_buy_pass checks. The pass lasts 1.5 hours, which becomes 5400
    // seconds in the access list.
    club.flags = 0x800 | 0x200 | 0x1;
    club.pass_price = 25;
    club.pass_hours = 1.5;
    club.area = 16384;
    club.x0 = 0, club.y0 = 0, club.x1 = 64, club.y1 = 256;
    out.push_back(club);
    Parcel music;
    music.local_id = 4;
    music.name = "Music Garden";
    music.owner = kEstateOwner;
    music.flags = 0x1;
    // A marker, not an address: music_of swaps it for the URL of the WAV route when a record is
    // sent, because that URL is known only once the capability service runs.
    music.music = "grid";
    music.area = 8192;
    music.x0 = 64, music.y0 = 192, music.x1 = 256, music.y1 = 256;
    out.push_back(music);
    return out;
}

// The object is created on first use, which C++ makes thread-safe for a local static, and is never
// deleted. It therefore outlives static destruction, and a handler still running at exit finds it
// intact.
World& world() {
    static World* w = [] {
        auto* created = new World();
        created->parcels = fixture_parcels();
        return created;
    }();
    return *w;
}

// Returns null for an unknown id, and callers test for that before they go on. The pointer leads
// into w.parcels, so hold the lock for as long as it is used.
Parcel* parcel_by_id(World& w, std::int64_t local_id) {
    for (auto& p : w.parcels)
        if (p.local_id == local_id) return &p;
    return nullptr;
}

// The parcel under a point (the fixture parcels cover the region; the music parcel takes the rest).
Parcel& parcel_at(World& w, double x, double y) {
    // The first match wins. At (192, 100) the first parcel fails because its x1 is 192, and the
    // parcel for sale, which starts there, is returned.
    for (auto& p : w.parcels)
        if (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1) return p;
    // A point in no rectangle, such as (100, 10) or one outside the region, gets the last parcel.
    // This makes the lookup total, but it needs a vector that is not empty, which fixture_parcels
    // guarantees.
    return w.parcels.back();
}

std::string b64(std::string_view bytes) {
    return codec_text::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Reads a text from a decoded UDP block, where it arrives as base64. A missing block, a missing or
// non-string field and invalid base64 all come out as an empty text, so a caller cannot tell them
// from a text that was sent empty.
std::string text_of(const Json* instance, const char* field) {
    if (!instance || !instance->is_object() || !instance->contains(field) || !(*instance)[field].is_string()) return {};
    auto bytes = codec_text::strict_base64((*instance)[field].get<std::string>());
    // Wire strings carry a closing nul. Trailing nuls are stripped below so that stored names
    // compare and print as plain text; nuls inside the text stay.
    std::string t = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

// Takes copies because both sides are lowered in place. The cast to unsigned char is needed since
// tolower is undefined for negative values, which a plain char can hold.
bool same(std::string a, std::string b) {
    for (auto* s : {&a, &b})
        for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == b;
}

// Reads up to three numbers. What is missing or not a number stays 0, so [10, "x"] gives {10, 0,
// 0}, and elements after the third are ignored.
std::array<double, 3> vec_field(const Json* instance, const char* field) {
    std::array<double, 3> v{0, 0, 0};
    if (!instance || !instance->contains(field) || !(*instance)[field].is_array()) return v;
    const Json& a = (*instance)[field];
    for (std::size_t i = 0; i < 3 && i < a.size(); ++i)
        if (a[i].is_number()) v[i] = a[i].get<double>();
    return v;
}

// With group set, it counts every group row and ignores owner. Otherwise it counts the resident
// rows of that owner, or of all residents if owner is empty. For the first fixture parcel and its
// owner the answer is 12.
std::int64_t prims_of(const Parcel& p, bool group, const std::string& owner) {
    std::int64_t n = 0;
    for (const auto& o : p.owners) {
        const bool is_group = o["group"].get<bool>();
        if (group ? is_group : (!is_group && (owner.empty() ? true : same(o["id"], owner)))) n += o["count"].get<std::int64_t>();
    }
    return n;
}

// The ParcelProperties fields shared by both roads (texts still plain).
Json parcel_fields(const Parcel& p, std::int64_t seq) {
    // Owner rows are non-group rows and group rows are the rest, so the two sums never overlap and
    // OtherPrims, the total less both, cannot drop below zero through double counting.
    const std::int64_t owner_prims = prims_of(p, false, p.owner);
    std::int64_t all = 0;
    for (const auto& o : p.owners) all += o["count"].get<std::int64_t>();
    const std::int64_t group_prims = prims_of(p, true, "");
    // MaxPrims is the parcel's share of the region's 15000 prims by area, in whole-number
    // division: 16384 * 15000 / 65536 = 3750. An empty group is sent as the nil id, since the
    // field must hold an id.
    return Json{{"RequestResult", 0},
                {"SequenceID", seq},
                {"SnapSelection", false},
                {"SelfCount", 0},
                {"OtherCount", 0},
                {"PublicCount", 0},
                {"LocalID", p.local_id},
                {"OwnerID", p.owner},
                {"IsGroupOwned", p.group_owned},
                {"AuctionID", 0},
                {"ClaimDate", 1798300800},
                {"ClaimPrice", 0},
                {"RentPrice", 0},
                {"AABBMin", Json::array({p.x0, p.y0, 0.0})},
                {"AABBMax", Json::array({p.x1, p.y1, 0.0})},
                {"Area", p.area},
                {"Status", 0},
                {"SimWideMaxPrims", 15000},
                {"SimWideTotalPrims", all},
                {"MaxPrims", p.area * 15000 / 65536},
                {"TotalPrims", all},
                {"OwnerPrims", owner_prims},
                {"GroupPrims", group_prims},
                {"OtherPrims", all - owner_prims - group_prims},
                {"SelectedPrims", 0},
                {"ParcelPrimBonus", 1.0},
                {"OtherCleanTime", p.other_clean},
                {"SalePrice", p.sale_price},
                {"MediaID", kNil},
                {"MediaAutoScale", 0},
                {"GroupID", p.group.empty() ? std::string(kNil) : p.group},
                {"PassPrice", p.pass_price},
                {"PassHours", p.pass_hours},
                {"Category", p.category},
                {"AuthBuyerID", p.auth_buyer},
                {"SnapshotID", p.snapshot},
                {"UserLocation", Json::array({p.landing[0], p.landing[1], p.landing[2]})},
                {"UserLookAt", Json::array({p.look[0], p.look[1], p.look[2]})},
                {"LandingType", p.landing_type},
                {"RegionPushOverride", false},
                {"RegionDenyAnonymous", false},
                {"RegionDenyIdentified", false},
                {"RegionDenyTransacted", false}};
}

// Over the event queue of the region the request came to, for the resident who sent it.
void send_event(SimTurn& turn, const std::string& name, Json body) { turn.queue_event(turn.agent, name, std::move(body)); }

// The music parcel streams the grid's own WAV.
std::string music_of(const Parcel& p) {
    // Any other text, the empty one included, is passed on unchanged, so a parcel whose owner
    // saved a music URL streams that one.
    if (p.music != "grid") return p.music;
    CapsService* caps = CapsService::running();
    // Without a running capability service there is nothing to serve the WAV, so the parcel is
    // reported with no music.
    return caps ? caps->url("/cap/land/music.wav") : std::string();
}

// The event-queue body of a parcel record.
Json eq_parcel_body(const Parcel& p, std::int64_t seq) {
    // Starts from the shared fields and adds those whose form depends on the road. Both
    // send_parcel and the capability save use this body, so a client sees the same record
    // whichever way the parcel was changed.
    Json d = parcel_fields(p, seq);
    // Over the event queue the flag word is four bytes, as real regions send it.
    d["ParcelFlags"] = Json::binary({static_cast<std::uint8_t>(p.flags >> 24), static_cast<std::uint8_t>(p.flags >> 16),
                                     static_cast<std::uint8_t>(p.flags >> 8), static_cast<std::uint8_t>(p.flags)});
    // Texts stay plain strings here, while send_parcel turns the same four into nul-terminated
    // base64 for UDP.
    d["Name"] = p.name;
    d["Desc"] = p.desc;
    d["MusicURL"] = music_of(p);
    d["MediaURL"] = p.media;
    d["SeeAVs"] = p.see_avs;
    d["AnyAVSounds"] = p.any_sounds;
    d["GroupAVSounds"] = p.group_sounds;
    return Json{{"ParcelData", Json::array({d})},
                {"MediaData", Json::array({{{"MediaDesc", ""},
                                            {"MediaHeight", 0},
                                            {"MediaWidth", 0},
                                            {"MediaLoop", false},
                                            {"MediaType", "none/none"},
                                            {"ObscureMedia", false},
                                            {"ObscureMusic", false}}})},
                {"AgeVerificationBlock", Json::array({{{"RegionDenyAgeUnverified", false}}})}};
}

// The record of a parcel, over the road the world uses now.
void send_parcel(SimTurn& turn, World& w, const Parcel& p, std::int64_t seq) {
    // A silent region sends no parcel record but still applies changes, so a test can check how a
    // client copes when the answer never comes. The caller holds World's mutex.
    if (w.silent) return;
    // The sequence number is the caller's choice: an answer to a request repeats the request's
    // number, a push carries the next push_seq.
    Json d = parcel_fields(p, seq);
    if (w.udp) {
        d["Bitmap"] = "";
        // UDP carries the flag word as one number, not as the four bytes of the event queue.
        d["ParcelFlags"] = p.flags;
        d["Name"] = nul_terminated_base64(p.name);
        d["Desc"] = nul_terminated_base64(p.desc);
        d["MusicURL"] = nul_terminated_base64(music_of(p));
        d["MediaURL"] = nul_terminated_base64(p.media);
        turn.reply("ParcelProperties",
                   Json{{"ParcelData", Json::array({d})},
                        {"AgeVerificationBlock", Json::array({{{"RegionDenyAgeUnverified", false}}})},
                        {"RegionAllowAccessBlock", Json::array({{{"RegionAllowAccessOverride", true}}})},
                        {"ParcelEnvironmentBlock",
                         Json::array({{{"ParcelEnvironmentVersion", -1}, {"RegionAllowEnvironmentOverride", true}}})}},
                   true);
        return;
    }
    send_event(turn, "ParcelProperties", eq_parcel_body(p, seq));
}

// After a change, the region pushes the parcel to every agent on it with a rising number.
void push_parcel(SimTurn& turn, World& w, const Parcel& p) {
    // Raised before sending, and also while the region is silent, so the first push after a
    // silence shows a gap in the numbers. The record goes out through the given turn, to that
    // turn's agent.
    ++w.push_seq;
    send_parcel(turn, w, p, w.push_seq);
}

// Used for refusals and for confirmations such as a bought pass. The text goes out nul-terminated
// in base64, like the other UDP texts here.
void alert(SimTurn& turn, const std::string& text) {
    turn.reply("AlertMessage", Json{{"AlertData", Json::array({{{"Message", nul_terminated_base64(text)}}})}}, true);
}

// Group land belongs to no single agent, not even when ids match. After a deed the former owner
// therefore fails this test.
bool owns(const Parcel& p, const std::string& agent) { return !p.group_owned && same(p.owner, agent); }

// ---- simulator messages ----

void on_properties_request(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "ParcelData");
    if (!d) return;
    // The request names a rectangle and its centre decides: West 100 and East 104 give x = 102. A
    // missing edge counts as 0.
    const double x = ((*d).value("West", 0.0) + (*d).value("East", 0.0)) / 2;
    const double y = ((*d).value("South", 0.0) + (*d).value("North", 0.0)) / 2;
    // The request's own SequenceID goes back, which lets the client match the answer to its
    // question and tell it from a push.
    send_parcel(turn, w, parcel_at(w, x, y), signed_field(d, "SequenceID"));
}

// Replaces the editable fields as a whole instead of merging them. A text missing from the message
// becomes empty and a missing vector becomes zeros, so a client has to send the full record even
// to change one field.
void on_properties_update(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "ParcelData");
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    if (!p) return;
    // Ownership is checked before the first write, so a refused update leaves the parcel exactly
    // as it was. The sender gets an alert and no push.
    if (!owns(*p, turn.agent.agent_id)) return alert(turn, "You do not have permission to modify this parcel.");
    p->flags = static_cast<std::uint32_t>(number_field(d, "ParcelFlags"));
    p->sale_price = signed_field(d, "SalePrice");
    p->name = text_of(d, "Name");
    p->desc = text_of(d, "Desc");
    p->music = text_of(d, "MusicURL");
    p->media = text_of(d, "MediaURL");
    p->group = text_field(d, "GroupID");
    p->pass_price = signed_field(d, "PassPrice");
    p->pass_hours = d && d->contains("PassHours") && (*d)["PassHours"].is_number() ? (*d)["PassHours"].get<double>() : 0.0;
    p->category = signed_field(d, "Category");
    p->landing = vec_field(d, "UserLocation");
    p->look = vec_field(d, "UserLookAt");
    p->landing_type = signed_field(d, "LandingType");
    // The push doubles as the confirmation: it shows the sender the values that were actually
    // stored.
    push_parcel(turn, w, *p);
}

void on_buy(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "Data");
    const Json* pd = first_instance(message, "ParcelData");
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    if (!p) return;
    // Price and area must equal the current record, so a buyer who saw 500 is refused once "land
    // price 2 600" has run. Clearing bit 0x4 on success makes a second purchase fail at this same
    // test.
    if (!(p->flags & 0x4) || signed_field(pd, "Price") != p->sale_price || signed_field(pd, "Area") != p->area)
        return alert(turn, "Unable to buy this land: the sale changed.");
    // The buyer becomes a resident owner even if a group held the land before, so group_owned has
    // to be cleared or owns() would refuse the new owner.
    p->owner = turn.agent.agent_id;
    p->group_owned = false;
    p->flags &= ~0x4u;
    p->sale_price = 0;
    push_parcel(turn, w, *p);
}

void on_buy_pass(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    Parcel* p = parcel_by_id(w, signed_field(first_instance(message, "ParcelData"), "LocalID"));
    if (!p || !(p->flags & 0x800)) return alert(turn, "This parcel does not sell passes.");
    // now_ms is in milliseconds and the list keeps seconds. With the clock at 1,000,000 ms and a
    // pass of 1.5 hours, the row expires at 1000 + 5400 = 6400.
    const auto until = static_cast<std::int64_t>(turn.now_ms() / 1000 + static_cast<std::uint64_t>(p->pass_hours * 3600));
    // The pass is a timed row in list 1, the same list the access messages serve. Buying again
    // adds another row and does not extend the first. No parcel record is pushed, since access
    // lists are not part of it.
    p->lists[1].push_back({turn.agent.agent_id, until});
    alert(turn, "You bought a pass to " + p->name + ".");
}

void on_release(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    Parcel* p = parcel_by_id(w, signed_field(first_instance(message, "Data"), "LocalID"));
    if (!p || !owns(*p, turn.agent.agent_id)) return alert(turn, "You cannot abandon this land.");
    // Abandoned land goes to the estate owner, and bit 0x4 is cleared so that an earlier offer
    // does not stay open under the new owner.
    p->owner = kEstateOwner;
    p->flags &= ~0x4u;
    push_parcel(turn, w, *p);
}

void on_deed(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "Data");
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    if (!p || !owns(*p, turn.agent.agent_id)) return alert(turn, "You cannot deed this land.");
    p->group = text_field(d, "GroupID");
    // Owner and group hold the same id afterwards, as on the club fixture. From here owns() is
    // false for the agent who deeded, so its next update is refused with an alert.
    p->owner = p->group;
    p->group_owned = true;
    push_parcel(turn, w, *p);
}

void on_clean_time(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "ParcelData");
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    // An unknown parcel or a sender who does not own it is ignored without an alert, unlike in
    // on_properties_update.
    if (!p || !owns(*p, turn.agent.agent_id)) return;
    p->other_clean = signed_field(d, "OtherCleanTime");
    push_parcel(turn, w, *p);
}

void on_return_objects(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    Parcel* p = parcel_by_id(w, signed_field(first_instance(message, "ParcelData"), "LocalID"));
    if (!p || !owns(*p, turn.agent.agent_id)) return;
    // A message without OwnerIDs yields an empty array, so nothing is removed, but the parcel is
    // still pushed.
    const Json& owners = message["blocks"].value("OwnerIDs", Json::array());
    for (const Json& o : owners) {
        const std::string id = text_field(&o, "OwnerID");
        // Returning objects means dropping the owner's row. If Second Tester is listed for the
        // first fixture parcel, its one prim goes and the pushed TotalPrims falls from 13 to 12.
        std::erase_if(p->owners, [&](const Json& row) { return same(row["id"], id); });
    }
    push_parcel(turn, w, *p);
}

void send_access_list(SimTurn& turn, std::int64_t local_id, std::uint32_t flag,
                      const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    // One reply per kind; an empty list carries one nil entry; long lists take several packets.
    std::size_t start = 0;
    // The test sits at the end so that an empty list still sends one packet; without it a client
    // could not tell an empty list from a lost answer. For 45 rows start takes 0, 20 and 40; for
    // exactly 20 rows the loop ends after one packet.
    do {
        Json list = Json::array();
        for (std::size_t i = start; i < rows.size() && i < start + kAccessRowsPerPacket; ++i)
            list.push_back(Json{{"ID", rows[i].first}, {"Time", rows[i].second}, {"Flags", flag}});
        if (list.empty()) list.push_back(Json{{"ID", kNil}, {"Time", 0}, {"Flags", flag}});
        // Every packet of a list carries SequenceID 0, so a client has to add up rows by Flags and
        // LocalID.
        turn.reply("ParcelAccessListReply",
                   Json{{"Data", Json::array({{{"AgentID", turn.agent.agent_id},
                                               {"SequenceID", 0},
                                               {"Flags", flag},
                                               {"LocalID", local_id}}})},
                        {"List", std::move(list)}},
                   true);
        start += kAccessRowsPerPacket;
    } while (start < rows.size());
}

void on_access_request(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (w.silent) return;
    const Json* d = first_instance(message, "Data");
    const auto flags = static_cast<std::uint32_t>(number_field(d, "Flags"));
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    if (!p) return;
    // One request may ask for several lists: Flags 3 sends list 1 and then list 2. Indexing
    // creates a list that does not exist yet, which then goes out as an empty one.
    for (std::uint32_t bit : {1u, 2u, 8u, 16u})
        if (flags & bit) send_access_list(turn, p->local_id, bit, p->lists[bit]);
}

void on_access_update(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const Json* d = first_instance(message, "Data");
    Parcel* p = parcel_by_id(w, signed_field(d, "LocalID"));
    if (!p || !owns(*p, turn.agent.agent_id)) return;
    const std::string transaction = text_field(d, "TransactionID");
    // The first packet of a transaction creates the entry and later ones add to it. Until the last
    // section arrives the parcel keeps its old list, so a half-sent upload never shows.
    ListUpload& up = w.uploads[transaction];
    up.local_id = p->local_id;
    up.flags = static_cast<std::uint32_t>(number_field(d, "Flags"));
    up.sections = signed_field(d, "Sections");
    auto& rows = up.packets[signed_field(d, "SequenceID")];
    // Cleared first, so a repeated packet does not double its rows.
    rows.clear();
    for (const Json& e : message["blocks"].value("List", Json::array())) {
        const std::string id = text_field(&e, "ID");
        // The nil id marks an empty list on the wire. Skipping it means that an update with a
        // single nil row clears the list and does not store nil as an entry.
        if (!id.empty() && id != kNil) rows.push_back({id, signed_field(&e, "Time")});
    }
    // The list is replaced once every section of the transaction is in.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(up.sections, 1));
    // Counts distinct sequence numbers, not arrivals: with three sections, packets 0, 0 and 1
    // still wait for one more.
    if (up.packets.size() < wanted) return;
    std::vector<std::pair<std::string, std::int64_t>> joined;
    for (auto& [seq, part] : up.packets) joined.insert(joined.end(), part.begin(), part.end());
    // The whole list is replaced, so rows that the upload does not name are gone. The key is the
    // Flags value of the packet that completed the upload.
    p->lists[up.flags] = std::move(joined);
    // This must come last: up and rows refer into the erased entry and are dead after it.
    w.uploads.erase(transaction);
}

void on_owners_request(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (w.silent) return;
    Parcel* p = parcel_by_id(w, signed_field(first_instance(message, "ParcelData"), "LocalID"));
    if (!p) return;
    Json rows = Json::array();
    for (const Json& o : p->owners)
        rows.push_back(Json{{"OwnerID", o["id"]}, {"IsGroupOwned", o["group"]}, {"Count", o["count"]}, {"OnlineStatus", o["online"]}});
    // As with access lists, no owners is told by one nil row with count 0, so the client gets an
    // answer it can read.
    if (rows.empty()) rows.push_back(Json{{"OwnerID", kNil}, {"IsGroupOwned", false}, {"Count", 0}, {"OnlineStatus", false}});
    // The same rows serve both roads; "land road" decides which one carries them.
    if (w.udp) turn.reply("ParcelObjectOwnersReply", Json{{"Data", rows}}, true);
    else send_event(turn, "ParcelObjectOwnersReply", Json{{"Data", rows}});
}

void on_covenant_request(SimTurn& turn, const Json&) {
    if (world().silent) return;
    // Sent with turn.reply whichever road is chosen, because "land road" governs the parcel record
    // and the object owners only.
    turn.reply("EstateCovenantReply",
               Json{{"Data", Json::array({{{"CovenantID", kCovenantId},
                                           {"CovenantTimestamp", 1798214400},
                                           {"EstateName", nul_terminated_base64("Zoph Test Estate")},
                                           {"EstateOwnerID", kEstateOwner}}})}},
               true);
}

// Builds the covenant notecard. "Text length" counts the body alone, without the header and the
// closing brace: six lines of 79 bytes make 474, and the whole asset is 554 bytes. If a rule's
// wording changes, the count follows by itself.
std::string covenant_asset() {
    std::string body;
    for (int i = 1; i <= 6; ++i)
        body += "Rule " + std::to_string(i) + ": keep the builds of the estate tidy and the music at a friendly volume.\n";
    return "Zavora text version 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\nText length " +
           std::to_string(body.size()) + "\n" + body + "}\n";
}

void on_transfer_request(SimTurn& turn, const Json& message) {
    const Json* t = first_instance(message, "TransferInfo");
    // Source type 4 is answered here with the covenant. Any other request is handed on before
    // World's mutex is taken, so the inventory handler runs without this part's lock.
    if (signed_field(t, "SourceType") != 4) {
        // Inventory assets are the inventory part's.
        for (const UdpEntry& e : inventory_part().udp)
            if (e.name == "TransferRequest") e.handler(turn, message);
        return;
    }
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (w.silent) return;
    const std::string id = text_field(t, "TransferID");
    const std::string asset = covenant_asset();
    const bool refuse = w.refuse_transfer;
    // The info comes before the data, because its Size, 554, tells the client how much to expect.
    // A refusal sends Status -1 and Size 0 and ends there, with no packets.
    turn.reply("TransferInfo",
               Json{{"TransferInfo", Json::array({{{"TransferID", id},
                                                   {"ChannelType", 2},
                                                   {"TargetType", 0},
                                                   {"Status", refuse ? -1 : 0},
                                                   {"Size", refuse ? 0 : static_cast<std::int64_t>(asset.size())},
                                                   {"Params", (*t).value("Params", "")}}})}},
               true);
    if (refuse) return;
    // Division rounded up: (554 + 119) / 120 = 5, that is four full packets and one of 74 bytes.
    const std::size_t count = (asset.size() + kCovenantChunk - 1) / kCovenantChunk;
    // Packets are numbered from 0. Status 1 on the last one tells the client the asset is
    // complete, and substr cuts that piece to the bytes that are left.
    for (std::size_t n = 0; n < count; ++n)
        turn.reply("TransferPacket",
                   Json{{"TransferData", Json::array({{{"TransferID", id},
                                                       {"ChannelType", 2},
                                                       {"Packet", n},
                                                       {"Status", n + 1 == count ? 1 : 0},
                                                       {"Data", b64(asset.substr(n * kCovenantChunk, kCovenantChunk))}}})}},
                   true);
}

// Every region of the grid has this part's parcels; the grid-wide id names the region by its
// square's offset from 1000,1000 (the home region's ids carry zeros there).
constexpr std::uint32_t kHomeGrid = 1000;

// Packs the square's offset and the local id into a UUID-shaped text. Parcel 3 on square 1001,1002
// is b0000000-0001-4002-8000-000000000003. The masks keep the width fixed for squares west or
// south of home, where the unsigned difference wraps: x 999 gives ffff.
std::string parcel_global_id(std::int64_t local_id, std::uint32_t grid_x = kHomeGrid, std::uint32_t grid_y = kHomeGrid) {
    char id[40];
    std::snprintf(id, sizeof id, "b0000000-%04x-4%03x-8000-%012lld", (grid_x - kHomeGrid) & 0xFFFFu, (grid_y - kHomeGrid) & 0xFFFu,
                  static_cast<long long>(local_id));
    return id;
}

// The registered region on the square a grid-wide parcel id names, with the parcel's local id.
std::optional<std::pair<GridRegion, std::int64_t>> parcel_by_global_id(const World& w, const std::string& id) {
    // Ids are not parsed. Each possible id is built again and compared, so the format lives in
    // parcel_global_id alone and a malformed id simply matches nothing.
    for (const GridRegion& r : grid_regions())
        for (const Parcel& p : w.parcels)
            if (same(parcel_global_id(p.local_id, r.grid_x, r.grid_y), id)) return std::pair{r, p.local_id};
    return std::nullopt;
}

void on_info_request(SimTurn& turn, const Json& message) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (w.silent) return;
    const std::string id = text_field(first_instance(message, "Data"), "ParcelID");
    std::optional<std::pair<GridRegion, std::int64_t>> found = parcel_by_global_id(w, id);
    // Without the grid's list of regions (a part on its own) the id is the home region's.
    GridRegion region{turn.region_name(), kHomeGrid, kHomeGrid, nullptr, nullptr};
    // Name and square come from the region that the id names, which need not be the one that
    // received the request.
    if (found) region = found->first;
    for (const Parcel& p : w.parcels) {
        // If the lookup succeeded, its local id picks the parcel; otherwise the id is tried as one
        // of the home square. At most one parcel passes, and an unknown id gets no reply.
        if (found ? p.local_id != found->second : !same(parcel_global_id(p.local_id), id)) continue;
        // Global coordinates are the square times 256 plus the centre of the parcel. For the first
        // parcel at home that is 256 * 1000 + (64 + 192) / 2 = 256128 on both axes. Dwell is 42
        // plus the local id, so each parcel has a different one.
        turn.reply("ParcelInfoReply",
                   Json{{"AgentData", Json::array({{{"AgentID", turn.agent.agent_id}}})},
                        {"Data", Json::array({{{"ParcelID", parcel_global_id(p.local_id, region.grid_x, region.grid_y)},
                                               {"OwnerID", p.owner},
                                               {"Name", nul_terminated_base64(p.name)},
                                               {"Desc", nul_terminated_base64(p.desc)},
                                               {"ActualArea", p.area},
                                               {"BillableArea", p.area},
                                               {"Flags", 0},
                                               {"GlobalX", 256.0 * region.grid_x + (p.x0 + p.x1) / 2},
                                               {"GlobalY", 256.0 * region.grid_y + (p.y0 + p.y1) / 2},
                                               {"GlobalZ", 25.0},
                                               {"SimName", nul_terminated_base64(region.name)},
                                               {"SnapshotID", p.snapshot},
                                               {"Dwell", 42.0 + static_cast<double>(p.local_id)},
                                               {"SalePrice", p.sale_price},
                                               {"AuctionID", 0}}})}},
                   true);
    }
}

// ---- capabilities ----

int status_for(World& w, const std::string& cap) {
    // A capability with no status set answers 200, and "land status CAP 200" has the same effect.
    // Call it with World's mutex held.
    auto it = w.statuses.find(cap);
    return it == w.statuses.end() ? 200 : it->second;
}

std::string on_parcel_update_cap(CapsService& caps, const CapRequest& request) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    const int status = status_for(w, "ParcelPropertiesUpdate");
    // The set status is checked before the body is read, so a refused save changes nothing and
    // pushes nothing.
    if (status < 200 || status > 299) return http_response(status, "<llsd><string>refused</string></llsd>");
    auto decoded = decode_response_body(request.body, "application/llsd+xml");
    // The save must carry exactly 34 members. One missing or one too many is answered with 400,
    // which catches a client that sends only part of the record.
    if (!decoded.ok || !decoded.value.is_object() || decoded.value.size() != 34) return http_response(400, "");
    const Json& v = decoded.value;
    Parcel* p = parcel_by_id(w, v.value("local_id", 0));
    if (!p) return http_response(404, "");
    // Joins the flag bytes with the highest first, the reverse of what eq_parcel_body does: 0, 0,
    // 8, 1 becomes 0x801. Anything but an array gives 0.
    auto word = [](const Json& b) {
        std::uint32_t x = 0;
        if (b.is_array())
            for (const Json& byte : b) x = (x << 8) | static_cast<std::uint32_t>(byte.get<std::int64_t>() & 0xFF);
        return x;
    };
    p->flags = word(v["parcel_flags"]);
    // Texts arrive plain in the capability body, so text_of with its base64 step is not used here.
    p->name = v.value("name", "");
    p->desc = v.value("description", "");
    p->music = v.value("music_url", "");
    p->media = v.value("media_url", "");
    p->sale_price = v.value("sale_price", 0);
    p->pass_price = v.value("pass_price", 0);
    p->pass_hours = v.value("pass_hours", 0.0);
    p->category = v.value("category", 0);
    p->landing_type = v.value("landing_type", 0);
    p->see_avs = v.value("see_avs", true);
    p->any_sounds = v.value("any_av_sounds", true);
    p->group_sounds = v.value("group_av_sounds", true);
    for (int i = 0; i < 3; ++i) {
        p->landing[static_cast<std::size_t>(i)] = v["user_location"][i].get<double>();
        p->look[static_cast<std::size_t>(i)] = v["user_look_at"][i].get<double>();
    }
    // The number rises even when the region is silent, just as in push_parcel. There is no SimTurn
    // on this route, so the push goes straight to the capability service's event queue, whichever
    // road is chosen.
    ++w.push_seq;
    // A capability save is answered by the event queue's parcel push.
    if (!w.silent) caps.push_event("ParcelProperties", eq_parcel_body(*p, w.push_seq));
    // Repeats the set status, so any 2xx code can be tested as a success with the save still
    // applied.
    return http_response(status, "<llsd><map /></llsd>");
}

// A fixed answer: it reads no World state, so "land status" and "land silent" do not change it.
std::string on_region_experiences(CapsService&, const CapRequest&) {
    return http_response(200, json_to_llsd_xml(Json{{"allowed", Json::array({kExperienceA})},
                                                    {"blocked", Json::array({kExperienceB})},
                                                    {"trusted", Json::array()}}));
}

std::string on_experience_info(CapsService&, const CapRequest& request) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    // The failing request is counted too, so with "land experience-fail 2" the first request
    // succeeds, the second answers 500 and the third succeeds again.
    if (++w.experience_requests == w.experience_fail_at) return http_response(500, "");
    Json keys = Json::array();
    std::size_t at = 0;
    while ((at = request.target.find("public_id=", at)) != std::string::npos) {
        // Steps over the ten characters of "public_id=", which also moves the next search past
        // this match.
        at += 10;
        // If no '&' follows, find returns npos and substr takes the rest of the target. A query of
        // public_id=A&public_id=B therefore gives both ids in the order asked.
        const std::string id = request.target.substr(at, request.target.find('&', at) - at);
        // An unknown id still gets an entry, named after its first eight characters, so tests can
        // ask for any number of ids and find each one by name.
        std::string name = id == kExperienceA ? "Welcome Tour" : id == kExperienceB ? "Noisy Fireworks" : "Experience " + id.substr(0, 8);
        keys.push_back(Json{{"public_id", id}, {"name", name}});
    }
    return http_response(200, json_to_llsd_xml(Json{{"experience_keys", keys}}));
}

std::string on_environment(CapsService&, const CapRequest&) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    // With "land status ExtEnvironment 404" the client gets that code and an empty body in place
    // of the environment.
    const int status = status_for(w, "ExtEnvironment");
    if (status < 200 || status > 299) return http_response(status, "");
    return http_response(200, json_to_llsd_xml(Json{{"environment",
                                                     {{"is_default", false},
                                                      {"day_names", Json::array({"", "Meadow Sunrise"})},
                                                      {"day_length", 14400},
                                                      {"day_offset", 3600},
                                                      {"track_altitudes", Json::array({1000.0, 2000.0, 3000.0})},
                                                      {"env_version", 3}}}}));
}

// The parcel at a point of the region asked about (by region_id, or by the region handle's
// square); a region the grid does not have answers the nil id, as a real grid does.
std::string on_remote_parcel(CapsService& caps, const CapRequest& request) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto decoded = decode_response_body(request.body, "application/llsd+xml");
    // A body that cannot be decoded, or is no map, is treated as an empty request. It then falls
    // through to the defaults below and does not fail.
    const Json body = decoded.ok && decoded.value.is_object() ? decoded.value : Json::object();
    const Json loc = body.value("location", Json::array());
    // Without a usable number the point is 128, the middle of a 256-metre region; x and y fall
    // back separately.
    const double x = loc.size() >= 2 && loc[0].is_number() ? loc[0].get<double>() : 128.0;
    const double y = loc.size() >= 2 && loc[1].is_number() ? loc[1].get<double>() : 128.0;
    std::optional<GridRegion> asked;
    const auto regions = grid_regions();
    if (body.contains("region_id") && body["region_id"].is_string()) {
        // An id that matches no registered region leaves asked empty, which leads to the nil
        // answer below.
        for (const GridRegion& r : regions)
            if (r.sim && same(r.sim->options().region_id, body["region_id"].get<std::string>())) asked = r;
    } else if (body.contains("region_handle") && body["region_handle"].is_array() && body["region_handle"].size() == 8) {
        // The handle is eight bytes, highest first, with the region's x in metres in the upper
        // half and y in the lower. Two halves of 256000 divided by 256 give square 1000,1000, the
        // home region.
        std::uint64_t handle = 0;
        for (const Json& b : body["region_handle"]) handle = (handle << 8) | (b.is_number_unsigned() ? b.get<std::uint64_t>() & 0xFF : 0);
        const auto gx = static_cast<std::uint32_t>((handle >> 32) / 256), gy = static_cast<std::uint32_t>((handle & 0xFFFFFFFFu) / 256);
        for (const GridRegion& r : regions)
            if (r.grid_x == gx && r.grid_y == gy) asked = r;
    } else {
        // Neither an id nor a handle was given, so the region meant is the one whose capability
        // service took the request, or home if that service is not in the list.
        for (const GridRegion& r : regions)
            if (r.caps == &caps) asked = r;
        if (!asked) asked = GridRegion{"", kHomeGrid, kHomeGrid, nullptr, nullptr};
    }
    // With no regions registered, no id or handle could ever match, so the home square stands in
    // and the part still works on its own.
    if (!asked && regions.empty()) asked = GridRegion{"", kHomeGrid, kHomeGrid, nullptr, nullptr};
    // parcel_at finds a parcel for any point, so a known region always yields a real id and nil
    // means that the region is unknown.
    const std::string id = asked ? parcel_global_id(parcel_at(w, x, y).local_id, asked->grid_x, asked->grid_y) : std::string(kNil);
    return http_response(200, json_to_llsd_xml(Json{{"parcel_id", id}}));
}

// A short tone as a WAV file: the music parcel's stream.
std::string on_music(CapsService&, const CapRequest&) {
    // 4000 samples at 8000 a second last half a second.
    const std::uint32_t rate = 8000, samples = 4000;
    std::string data;
    // A 440 Hz sine in unsigned 8-bit samples, where 128 is silence; an amplitude of 40 keeps the
    // values between 88 and 168, far from clipping.
    for (std::uint32_t i = 0; i < samples; ++i)
        data += static_cast<char>(128 + static_cast<int>(40 * std::sin(2 * 3.14159265358979 * 440 * i / rate)));
    // WAV numbers are little-endian, so the lowest byte comes first; each cast to char keeps just
    // the low eight bits.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the samples. The rate appears twice because one channel of
    // one byte per sample makes the byte rate equal to the sample rate. The file is 4044 bytes.
    const std::string wav = "RIFF" + u32(36 + samples) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate) +
                            u16(1) + u16(8) + "data" + u32(samples) + data;
    // The response is put together by hand around a binary body, so Content-Length has to come
    // from wav.size(), which also counts zero bytes.
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(wav.size()) +
           "\r\nConnection: close\r\n\r\n" + wav;
}

// ---- control lines ----

// "land move AGENT-ID LOCALID", "land price LOCALID PRICE", "land road udp|eq", "land silent on|off",
// "land refuse-transfer on|off", "land reset"
bool sim_control(Simulator& sim, const std::string& line) {
    // The first word is the "land" prefix and is read only to step over it; the verb picks the
    // branch. False means the line was not understood.
    std::istringstream in(line);
    std::string word, verb;
    in >> word >> verb;
    World& w = world();
    if (verb == "road" || verb == "silent" || verb == "refuse-transfer") {
        std::string value;
        in >> value;
        std::lock_guard lock(w.mutex);
        // Each switch is a comparison with one word, so any value but "udp" selects the event
        // queue, and any value but "on" turns the other two off.
        if (verb == "road") w.udp = value == "udp";
        if (verb == "silent") w.silent = value == "on";
        if (verb == "refuse-transfer") w.refuse_transfer = value == "on";
        return value == "udp" || value == "eq" || value == "on" || value == "off";
    }
    if (verb == "reset") {
        std::lock_guard lock(w.mutex);
        // Assigning the vector ends the life of every Parcel pointer handed out before, which is
        // why it happens under the lock. push_seq stays as it is, and capabilities withheld by
        // "land withhold" stay withheld, since that state is in CapsService.
        w.parcels = fixture_parcels();
        w.udp = w.silent = w.refuse_transfer = false;
        w.statuses.clear();
        w.uploads.clear();
        w.experience_requests = w.experience_fail_at = 0;
        return true;
    }
    if (verb == "price") {
        std::int64_t id = 0, price = 0;
        // Both numbers are parsed before anything is touched, so a malformed line has no effect.
        if (!(in >> id >> price)) return false;
        // Pushing needs a SimTurn, which with_agent supplies, and its result becomes the result of
        // the control line. The lock is taken inside the callback, so the order is turn first and
        // World second, as in the message handlers.
        return sim.with_agent("", [&](SimTurn& turn) {
            std::lock_guard lock(w.mutex);
            if (Parcel* p = parcel_by_id(w, id)) {
                // Only the price changes; bit 0x4 stays as it is. A parcel that is not for sale
                // shows the new price but still cannot be bought.
                p->sale_price = price;
                push_parcel(turn, w, *p);
            }
        });
    }
    if (verb == "move") {
        std::string agent;
        std::int64_t id = 0;
        if (!(in >> agent >> id)) return false;
        return sim.with_agent(agent, [&](SimTurn& turn) {
            std::lock_guard lock(w.mutex);
            Parcel* p = parcel_by_id(w, id);
            // An unknown parcel leaves the agent where it stands and sends nothing.
            if (!p) return;
            // The agent lands on the centre, rounded down to whole metres, at a height of 25: the
            // music parcel gives (160, 224). The RegionHandle sent below is 256000 * 2^32 +
            // 256000, the home square.
            turn.agent.position = {std::floor((p->x0 + p->x1) / 2), std::floor((p->y0 + p->y1) / 2), 25.0};
            // The region tells the agent where it now stands, then pushes the parcel it entered.
            turn.reply("AgentMovementComplete",
                       Json{{"AgentData", {{"AgentID", turn.agent.agent_id}, {"SessionID", turn.agent.session_id}}},
                            {"Data",
                             {{"Position", Json::array({turn.agent.position[0], turn.agent.position[1], 25.0})},
                              {"LookAt", Json::array({1.0, 0.0, 0.0})},
                              {"RegionHandle", "1099511628032000"},
                              {"Timestamp", 0}}},
                            {"SimData", {{"ChannelVersion", nul_terminated_base64("Zoph Test Simulator")}}}},
                       true);
            // Follows the movement message, so the client knows its new position before the parcel
            // record for it arrives.
            push_parcel(turn, w, *p);
        });
    }
    return false;
}

// "land status CAP CODE" (200 restores), "land withhold CAP on|off", "land experience-fail N"
bool caps_control(CapsService& caps, const std::string& line) {
    std::istringstream in(line);
    std::string word, verb, cap;
    in >> word >> verb;
    World& w = world();
    if (verb == "status") {
        int code = 0;
        if (!(in >> cap >> code)) return false;
        std::lock_guard lock(w.mutex);
        // The name is not checked against the routes, so a misspelt capability is accepted and has
        // no effect.
        w.statuses[cap] = code;
        return true;
    }
    if (verb == "withhold") {
        std::string value;
        if (!(in >> cap >> value)) return false;
        // Withholding is kept by the capability service and not in World, so no lock is taken
        // here.
        caps.withhold(cap, value == "on");
        return true;
    }
    if (verb == "experience-fail") {
        int n = 0;
        if (!(in >> n)) return false;
        std::lock_guard lock(w.mutex);
        // The count starts again, so N is counted from this line on and not from the start of the
        // run. An N of 0 switches the failure off.
        w.experience_requests = 0;
        w.experience_fail_at = n;
        return true;
    }
    return false;
}

// Binds message names to handlers. TransferRequest is a name the inventory part also handles, so
// on_transfer_request has to pass on whatever is not its own.
constexpr UdpEntry kUdp[] = {
    {"ParcelPropertiesRequest", on_properties_request},
    {"ParcelPropertiesUpdate", on_properties_update},
    {"ParcelBuy", on_buy},
    {"ParcelBuyPass", on_buy_pass},
    {"ParcelRelease", on_release},
    {"ParcelDeedToGroup", on_deed},
    {"ParcelSetOtherCleanTime", on_clean_time},
    {"ParcelReturnObjects", on_return_objects},
    {"ParcelAccessListRequest", on_access_request},
    {"ParcelAccessListUpdate", on_access_update},
    {"ParcelObjectOwnersRequest", on_owners_request},
    {"EstateCovenantRequest", on_covenant_request},
    {"TransferRequest", on_transfer_request},
    {"ParcelInfoRequest", on_info_request},
};

// The path of the WAV route must stay the same as the one music_of builds, or the music parcel
// would advertise a URL that nothing answers.
constexpr CapRoute kCaps[] = {
    {"ParcelPropertiesUpdate", "/cap/land/parcel-update", on_parcel_update_cap},
    {"RegionExperiences", "/cap/land/region-experiences", on_region_experiences},
    {"GetExperienceInfo", "/cap/land/experience/", on_experience_info},
    {"ExtEnvironment", "/cap/land/environment", on_environment},
    {"RemoteParcelRequest", "/cap/parcel", on_remote_parcel},
    {"", "/cap/land/music.wav", on_music},
};

constexpr SimControl kSimControls[] = {
    {"land", sim_control,
     "land move AGENT LOCALID         the resident stands on that parcel\n"
     "land price LOCALID PRICE | road udp|eq | silent on|off | refuse-transfer on|off | reset"},
};

// Both control tables use the word "land". Their verbs do not overlap, and each function returns
// false for the verbs of the other; keep it so when adding one.
constexpr CapsControl kCapsControls[] = {
    {"land", caps_control, "land status CAP CODE | withhold CAP on|off | experience-fail N"},
};

}  // namespace

// The tables are constants at namespace scope, so they last for the whole run, whatever the
// receiver of the GridPart does with them.
GridPart land_part() { return {kUdp, kCaps, kSimControls, kCapsControls}; }

}  // namespace zoph::grid
