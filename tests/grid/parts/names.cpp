// The test grid's names and profiles: UUIDNameRequest, the legacy profile requests
// (AvatarPropertiesRequest, the GenericMessage methods, ClassifiedInfoRequest, AvatarNotesUpdate)
// and the AgentProfile and GetDisplayNames capabilities, answered from tests/grid/profiles.json.
// Private notes are kept per writer and target for the life of the grid. Control lines:
//   profiles noreply on|off     answer no profile request (UDP or AgentProfile)
//   profiles nocaps on|off      grant neither AgentProfile nor GetDisplayNames
//   profiles names-status N     the next GetDisplayNames call answers status N
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"
#include "sim_scripted.hpp"

namespace zoph::grid {

namespace {

// Answers name and profile requests from one shared store, whether they arrive as simulator
// messages or as capability calls. The profile request handlers ask answering() first, build a
// list of Reply pairs while holding the store's mutex, and send them after letting it go; the
// capability handlers hold the mutex for the whole answer. The functions that build answers read
// the store without locking, so their caller must already hold the mutex. Notes from both routes
// land in one map, so a note saved over one is read back over the other. The tables at the end
// bind names to handlers.
struct ProfileStore {
    // Guards the fields below. It is not recursive: profile() and note() never take it themselves,
    // because their callers already hold it.
    std::mutex mutex;
    bool loaded = false;
    // Stays an empty object when the file can't be read or parsed, so lookups still work and find
    // nobody.
    Json profiles = Json::object();
    // Both ids are lower-cased before they form a key; a write that skipped this would leave a
    // note that note() can't find.
    std::map<std::pair<std::string, std::string>, std::string> notes;  // (writer, target) -> text
    bool no_reply = false;
    bool no_caps = false;
    int names_status = 0;  // one call answers this status when set

    // Loads the file on the first call and returns a reference into the store, or to a shared
    // empty object for an unknown id, so callers never test for null. The reference stays valid
    // because the profiles don't change after loading.
    const Json& profile(const std::string& id) {
        static const Json kNone = Json::object();
        if (!loaded) {
            // Set before the read, so a missing or malformed file is tried once and not again on
            // each request.
            loaded = true;
            std::ifstream in(ZOPH_SOURCE_ROOT "/tests/grid/profiles.json");
            // With exceptions off, a parse failure yields a discarded value, which fails the
            // is_object() test below.
            Json doc = Json::parse(in, nullptr, false);
            if (doc.is_object() && doc["profiles"].is_object()) profiles = doc["profiles"];
        }
        // Only the id asked for is lower-cased, so the keys in profiles.json must be written in
        // lower case to be found.
        auto it = profiles.find(ascii_lower_id(id));
        return it == profiles.end() ? kNone : *it;
    }
    // An empty string means either no note or one that was saved empty; callers can't tell them
    // apart.
    std::string note(const std::string& writer, const std::string& target) {
        auto it = notes.find({ascii_lower_id(writer), ascii_lower_id(target)});
        return it == notes.end() ? std::string() : it->second;
    }
    // Touches only the hex letters A to F: "0B1E-C7" becomes "0b1e-c7". Other characters pass
    // through unchanged, so this is no general lower-casing.
    static std::string ascii_lower_id(std::string id) {
        for (char& c : id)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        return id;
    }
};

// One instance serves the whole process, so regions with their own simulators and capability
// services share profiles, notes and switches. Initialising a function-local static is
// thread-safe, so no lock is needed to reach it.
ProfileStore& store() {
    static ProfileStore s;
    return s;
}

// A missing key and a value of another type both read as empty, so a sparse profile needs no
// checks at the call sites.
std::string text_of(const Json& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Ids go out as kNil rather than empty, so an id field always holds some id.
std::string id_of(const Json& p, const char* key) {
    std::string v = text_of(p, key);
    return v.empty() ? std::string(kNil) : v;
}
// Accepts integers only: 7 gives 7, while 7.5, "7" or a missing key gives 0.
std::int64_t int_of(const Json& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
// Returns a reference into `p`, or to a static empty array. `p` must therefore outlive the result;
// don't pass a temporary.
const Json& list_of(const Json& p, const char* key) {
    static const Json kEmpty = Json::array();
    auto it = p.find(key);
    return it != p.end() && it->is_array() ? *it : kEmpty;
}
// Longer texts (AboutText, Notes and Desc) pass a width of 2; the rest take the default of 1.
Json var(const std::string& t, std::uint8_t width = 1) { return variable_text_field(t, width); }

// `agent` is the one asking; `other` is the one asked about. A null `other_key` leaves AgentID
// alone in the block, as the notes, pick and classified replies need.
Json agent_data(const std::string& agent, const char* other_key, const std::string& other) {
    Json d{{"AgentID", agent}};
    if (other_key) d[other_key] = other;
    return Json::array({d});
}

// ---- what each request is answered with (message name, blocks) ----

using Reply = std::pair<std::string, Json>;

// One request yields three messages, sent in this order. An avatar without a profile still gets
// all three, with blank texts, nil ids, zero numbers and no groups.
std::vector<Reply> properties_replies(const std::string& agent, const std::string& avatar) {
    const Json& p = store().profile(avatar);
    Json groups = Json::array();
    // Each group must be a JSON object: text_of() would tolerate something else, but value()
    // throws on it.
    for (const Json& g : list_of(p, "groups")) {
        // Missing powers are sent as "0", since this field carries a number written as text; the
        // AgentProfile reply passes the text on as it is.
        groups.push_back({{"GroupPowers", text_of(g, "powers").empty() ? "0" : text_of(g, "powers")},
                          {"AcceptNotices", g.value("acceptNotices", false)},
                          {"GroupTitle", var(text_of(g, "title"))},
                          {"GroupID", id_of(g, "id")},
                          {"GroupName", var(text_of(g, "name"))},
                          {"GroupInsigniaID", id_of(g, "insigniaId")}});
    }
    return {
        {"AvatarPropertiesReply",
         {{"AgentData", agent_data(agent, "AvatarID", avatar)},
          {"PropertiesData", Json::array({{{"ImageID", id_of(p, "imageId")},
                                           {"FLImageID", id_of(p, "flImageId")},
                                           {"PartnerID", id_of(p, "partnerId")},
                                           {"AboutText", var(text_of(p, "about"), 2)},
                                           {"FLAboutText", var(text_of(p, "flAbout"))},
                                           {"BornOn", var(text_of(p, "bornOn"))},
                                           {"ProfileURL", var(text_of(p, "profileUrl"))},
                                           {"CharterMember", var(text_of(p, "caption"))},
                                           {"Flags", int_of(p, "flags")}}})}}},
        {"AvatarInterestsReply",
         {{"AgentData", agent_data(agent, "AvatarID", avatar)},
          {"PropertiesData", Json::array({{{"WantToMask", int_of(p, "wantToMask")},
                                           {"WantToText", var(text_of(p, "wantToText"))},
                                           {"SkillsMask", int_of(p, "skillsMask")},
                                           {"SkillsText", var(text_of(p, "skillsText"))},
                                           {"LanguagesText", var(text_of(p, "languagesText"))}}})}}},
        {"AvatarGroupsReply",
         {{"AgentData", agent_data(agent, "AvatarID", avatar)},
          {"GroupData", std::move(groups)},
          {"NewGroupData", Json::array({{{"ListInProfile", true}}})}}},
    };
}

// Fills up to three coordinates and leaves 0.0 where one is missing or not a number: [1000, "x"]
// gives [1000.0, 0.0, 0.0]. Entries past the third are ignored.
Json position(const Json& item) {
    const Json& pos = list_of(item, "posGlobal");
    Json out = Json::array({0.0, 0.0, 0.0});
    for (std::size_t i = 0; i < 3 && i < pos.size(); ++i)
        if (pos[i].is_number()) out[i] = pos[i].get<double>();
    return out;
}

// Compares ids without regard to case and returns the first match, or null. The pointer leads into
// `list`, so it is good only as long as that list is.
const Json* find_item(const Json& list, const std::string& id) {
    for (const Json& item : list)
        if (ProfileStore::ascii_lower_id(text_of(item, "id")) == ProfileStore::ascii_lower_id(id)) return &item;
    return nullptr;
}

// `params[0]` is the avatar asked about, and for a pick's details `params[1]` is the pick. An
// empty result means that nothing is sent.
std::vector<Reply> generic_replies(const std::string& agent, const std::string& method,
                                   const std::vector<std::string>& params) {
    if (params.empty()) return {};
    const std::string& target = params[0];
    const Json& p = store().profile(target);
    // Picks and classifieds differ only in key and field names, so one branch serves both. An
    // avatar with none still gets a reply, with an empty Data block.
    if (method == "avatarpicksrequest" || method == "avatarclassifiedsrequest") {
        const bool picks = method == "avatarpicksrequest";
        Json data = Json::array();
        for (const Json& item : list_of(p, picks ? "picks" : "classifieds")) {
            data.push_back(picks ? Json{{"PickID", id_of(item, "id")}, {"PickName", var(text_of(item, "name"))}}
                                 : Json{{"ClassifiedID", id_of(item, "id")}, {"Name", var(text_of(item, "name"))}});
        }
        return {{picks ? "AvatarPicksReply" : "AvatarClassifiedReply",
                 {{"AgentData", agent_data(agent, "TargetID", target)}, {"Data", std::move(data)}}}};
    }
    if (method == "avatarnotesrequest") {
        // The note is looked up with the asking agent as its writer, so nobody is shown what
        // another resident wrote.
        return {{"AvatarNotesReply",
                 {{"AgentData", agent_data(agent, nullptr, {})},
                  {"Data", Json::array({{{"TargetID", target}, {"Notes", var(store().note(agent, target), 2)}}})}}}};
    }
    if (method == "pickinforequest" && params.size() >= 2) {
        // The pick is searched for only in the profile of `params[0]`; the right pick id with the
        // wrong creator finds nothing and gets no reply.
        const Json* pick = find_item(list_of(p, "picks"), params[1]);
        if (!pick) return {};
        return {{"PickInfoReply",
                 {{"AgentData", agent_data(agent, nullptr, {})},
                  {"Data", Json::array({{{"PickID", id_of(*pick, "id")},
                                         {"CreatorID", target},
                                         {"TopPick", pick->value("topPick", false)},
                                         {"ParcelID", id_of(*pick, "parcelId")},
                                         {"Name", var(text_of(*pick, "name"))},
                                         {"Desc", var(text_of(*pick, "desc"), 2)},
                                         {"SnapshotID", id_of(*pick, "snapshotId")},
                                         {"User", var("")},
                                         {"OriginalName", var(text_of(*pick, "name"))},
                                         {"SimName", var(text_of(*pick, "simName"))},
                                         {"PosGlobal", position(*pick)},
                                         {"SortOrder", 0},
                                         {"Enabled", pick->value("enabled", true)}}})}}}};
    }
    return {};
}

// The request names the classified but not its owner, so the profiles are searched in turn. The
// key of the profile that holds it becomes CreatorID, and the first match ends the search.
std::vector<Reply> classified_info_replies(const std::string& agent, const std::string& classified) {
    store().profile(classified);  // loads the file on first use
    for (auto it = store().profiles.begin(); it != store().profiles.end(); ++it) {
        const Json* c = find_item(list_of(*it, "classifieds"), classified);
        if (!c) continue;
        return {{"ClassifiedInfoReply",
                 {{"AgentData", agent_data(agent, nullptr, {})},
                  {"Data", Json::array({{{"ClassifiedID", id_of(*c, "id")},
                                         {"CreatorID", it.key()},
                                         {"CreationDate", 1262304000},
                                         {"ExpirationDate", 1893456000},
                                         {"Category", int_of(*c, "category")},
                                         {"Name", var(text_of(*c, "name"))},
                                         {"Desc", var(text_of(*c, "desc"), 2)},
                                         {"ParcelID", id_of(*c, "parcelId")},
                                         {"ParentEstate", 1},
                                         {"SnapshotID", id_of(*c, "snapshotId")},
                                         {"SimName", var(text_of(*c, "simName"))},
                                         {"PosGlobal", position(*c)},
                                         {"ParcelName", var(text_of(*c, "parcelName"))},
                                         {"ClassifiedFlags", 0},
                                         {"PriceForListing", int_of(*c, "priceForListing")}}})}}}};
    }
    return {};
}

// ---- capabilities ----

// The "First Last" name split into its two parts ("Resident" for a one-word name).
std::pair<std::string, std::string> name_parts(const std::string& full) {
    // Splits at the first space only: "Second Tester" gives "Second" and "Tester", while "Ann Lee
    // Poe" gives "Ann" and "Lee Poe".
    auto space = full.find(' ');
    if (space == std::string::npos) return {full, "Resident"};
    return {full.substr(0, space), full.substr(space + 1)};
}

// A `userName` in the profile is returned exactly as written. Otherwise it is derived from the
// full name: "Second Tester" becomes "second.tester", and both "Gadget" and "Gadget Resident"
// become "gadget".
std::string user_name(const Json& p, const std::string& full) {
    std::string given = text_of(p, "userName");
    if (!given.empty()) return given;
    auto [first, last] = name_parts(full);
    std::string out = last == "Resident" ? first : first + "." + last;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The AgentProfile reply about `target` as `asker` sees it.
Json agent_profile_reply(const std::string& asker, const std::string& target, const std::string& full_name) {
    const Json& p = store().profile(target);
    Json groups = Json::array();
    for (const Json& g : list_of(p, "groups")) {
        // Texts go in as plain strings here, without var(), because this reply is written out as
        // LLSD. A group is listed unless its profile entry says otherwise.
        groups.push_back({{"group_id", id_of(g, "id")},
                          {"group_name", text_of(g, "name")},
                          {"group_insignia_id", id_of(g, "insigniaId")},
                          {"group_powers", text_of(g, "powers")},
                          {"list_in_profile", g.value("listInProfile", true)}});
    }
    // Without a display name of its own, the full name stands in and the entry is flagged as
    // default. display_name_entry() follows the same rule, so both capabilities agree about a
    // resident.
    const std::string display = text_of(p, "displayName");
    return Json{{"id", target},
                {"display_name", display.empty() ? full_name : display},
                {"is_display_name_default", display.empty()},
                {"username", user_name(p, full_name)},
                {"legacy_name", full_name},
                {"sl_about_text", text_of(p, "about")},
                {"fl_about_text", text_of(p, "flAbout")},
                {"sl_image_id", id_of(p, "imageId")},
                {"fl_image_id", id_of(p, "flImageId")},
                {"partner_id", id_of(p, "partnerId")},
                {"member_since", text_of(p, "bornOn")},
                {"customer_type", text_of(p, "customerType")},
                {"charter_member", text_of(p, "caption")},
                {"profile_url", text_of(p, "profileUrl")},
                {"hide_age", false},
                {"groups", std::move(groups)},
                {"notes", store().note(asker, target)}};
}

// One GetDisplayNames entry for an id the grid knows, or null.
Json display_name_entry(const std::string& id, const std::string& full_name) {
    // An empty name marks an unknown id; the null returned here is what puts it in `bad_ids`. A
    // named resident without a profile still gets an entry, built from the name alone.
    if (full_name.empty()) return nullptr;
    const Json& p = store().profile(id);
    auto [first, last] = name_parts(full_name);
    const std::string display = text_of(p, "displayName");
    return Json{{"id", id},
                {"display_name", display.empty() ? full_name : display},
                {"is_display_name_default", display.empty()},
                {"username", user_name(p, full_name)},
                {"legacy_first_name", first},
                {"legacy_last_name", last}};
}

// ---- simulator messages ----

void send_all(SimTurn& turn, const std::vector<Reply>& replies) {
    // Keeps the order of the list. Call it without the store's mutex, so that sending doesn't hold
    // up other requests that need the store.
    for (const auto& [name, blocks] : replies) turn.reply(name, blocks, true);
}

// Takes the mutex itself, so it must be called before the handler locks; calling it with the mutex
// held would deadlock.
bool answering() {
    std::lock_guard lock(store().mutex);
    return !store().no_reply;
}

void on_avatar_properties_request(SimTurn& turn, const Json& msg) {
    const std::string avatar = text_field(first_instance(msg, "AgentData"), "AvatarID");
    // Silence is the answer both to a request without an avatar and to any request while `noreply`
    // is on.
    if (avatar.empty() || !answering()) return;
    std::vector<Reply> replies;
    {
        std::lock_guard lock(store().mutex);
        // The asker is the circuit's own agent, not an id read from the message.
        replies = properties_replies(turn.agent.agent_id, avatar);
    }
    send_all(turn, replies);
}

void on_generic_message(SimTurn& turn, const Json& msg) {
    const std::string method = variable_field(first_instance(msg, "MethodData"), "Method");
    // rfind with position 0 is a "starts with" test. A method that begins with "avatar" but isn't
    // known here passes, then gets an empty reply list, so nothing is sent.
    if (method.rfind("avatar", 0) != 0 && method != "pickinforequest") return;  // another part's method
    if (!answering()) return;
    std::vector<std::string> params;
    const auto blocks = msg.find("blocks");
    // `msg` is const, and operator[] on a const object requires the key to exist, hence the check
    // before reading ParamList.
    if (blocks != msg.end() && blocks->contains("ParamList"))
        for (const Json& p : (*blocks)["ParamList"]) params.push_back(variable_field(&p, "Parameter"));
    std::vector<Reply> replies;
    {
        std::lock_guard lock(store().mutex);
        replies = generic_replies(turn.agent.agent_id, method, params);
    }
    send_all(turn, replies);
}

void on_classified_info_request(SimTurn& turn, const Json& msg) {
    const std::string id = text_field(first_instance(msg, "Data"), "ClassifiedID");
    // An empty id stops here; otherwise find_item() could match a classified that has no id.
    if (id.empty() || !answering()) return;
    std::vector<Reply> replies;
    {
        std::lock_guard lock(store().mutex);
        replies = classified_info_replies(turn.agent.agent_id, id);
    }
    send_all(turn, replies);
}

// The writer is the circuit's own agent, never the id the message claims.
void on_avatar_notes_update(SimTurn& turn, const Json& msg) {
    const Json* data = first_instance(msg, "Data");
    const std::string target = text_field(data, "TargetID");
    if (target.empty()) return;
    // answering() is not asked here: `noreply` holds back replies, but notes are still saved.
    std::lock_guard lock(store().mutex);
    store().notes[{ProfileStore::ascii_lower_id(turn.agent.agent_id), ProfileStore::ascii_lower_id(target)}] =
        variable_field(data, "Notes");
}

// One UUIDNameReply per known id, as the grid's simulators answer.
void on_uuid_name_request(SimTurn& turn, const Json& msg) {
    const auto blocks = msg.find("blocks");
    if (blocks == msg.end() || !blocks->contains("UUIDNameBlock")) return;
    for (const Json& b : (*blocks)["UUIDNameBlock"]) {
        const std::string id = text_field(&b, "ID");
        const std::string full = turn.name_of(id);
        // A bare "Resident" is taken to mean that the grid has no name for the id. Such ids are
        // skipped without a reply, and the rest of the request is still answered.
        if (id.empty() || full == "Resident") continue;
        auto [first, last] = name_parts(full);
        turn.reply("UUIDNameReply",
                   Json{{"UUIDNameBlock", Json::array({{{"ID", id}, {"FirstName", var(first)}, {"LastName", var(last)}}})}},
                   true);
    }
}

// ---- capabilities ----

std::string path_id(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    return path.substr(path.rfind('/') + 1);
}

std::string on_agent_profile(CapsService& caps, const CapRequest& req) {
    const std::string target = path_id(req.target);
    // Held to the end, also across the name lookup, so nothing called from here may lock the store
    // again.
    std::lock_guard lock(store().mutex);
    if (store().no_reply) return {};  // the connection closes unanswered
    // The text form of a UUID has 36 characters, hyphens included. Only the length is checked, not
    // the characters.
    if (target.size() != 36) return http_response(404, "");
    if (req.method == "PUT") {
        LlsdResult doc = decode_response_body(req.body, "application/llsd+xml");
        // is_object() must come first, since operator[] throws on other types such as strings. A
        // missing "notes" reads as null and so also ends in 400.
        if (!doc.ok || !doc.value.is_object() || !doc.value["notes"].is_string()) return http_response(400, "");
        // Replaces any earlier note by this writer. The target needn't be known to the grid; only
        // GET looks for that.
        store().notes[{ProfileStore::ascii_lower_id(req.agent_id), ProfileStore::ascii_lower_id(target)}] =
            doc.value["notes"].get<std::string>();
        return http_response(200, "<llsd><map /></llsd>");
    }
    if (req.method != "GET") return http_response(405, "");
    const std::string name = caps.name_of(target);
    // Either a name or a non-empty profile is enough; 404 needs both to be missing.
    if (name.empty() && store().profile(target).empty()) return http_response(404, "");
    return http_response(200, json_to_llsd_xml(agent_profile_reply(req.agent_id, target, name)));
}

std::string on_display_names(CapsService& caps, const CapRequest& req) {
    std::lock_guard lock(store().mutex);
    if (store().names_status) {
        // Reading the status also resets it to 0, which means unset: after `names-status 503` one
        // call gets 503 and the next is answered normally.
        const int status = std::exchange(store().names_status, 0);
        return http_response(status, "");
    }
    Json agents = Json::array();
    Json bad = Json::array();
    // Starts after the '?'. Without one, npos plus 1 wraps to 0 and the whole target is scanned,
    // which finds no "ids=" at the start of a plain path and gives two empty lists.
    const std::string query = req.target.substr(std::min(req.target.size(), req.target.find('?') + 1));
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        // The id is repeated as a parameter: "ids=A&ids=B" makes two lookups. Other parameters are
        // ignored.
        if (pair.rfind("ids=", 0) != 0) continue;
        const std::string id = pair.substr(4);
        // Here an unknown id is recognised by an empty name, not by "Resident" as in the
        // UUIDNameRequest handler.
        Json entry = display_name_entry(id, caps.name_of(id));
        if (entry.is_null()) bad.push_back(id);
        else agents.push_back(std::move(entry));
    }
    return http_response(200, json_to_llsd_xml(Json{{"agents", std::move(agents)}, {"bad_ids", std::move(bad)}}));
}

// Returns false when the line isn't understood, leaving the switches as they were. `word` is the
// control's own name and is read only to step past it.
bool on_profiles_control(CapsService& caps, const std::string& line) {
    std::istringstream in(line);
    std::string word, mode, value;
    in >> word >> mode >> value;
    std::lock_guard lock(store().mutex);
    if (mode == "noreply" && (value == "on" || value == "off")) {
        store().no_reply = value == "on";
    } else if (mode == "nocaps" && (value == "on" || value == "off")) {
        // Withholding acts on the capability service that received the line, whereas `noreply` and
        // `names-status` sit in the shared store and so apply to all regions.
        caps.withhold("AgentProfile", value == "on");
        caps.withhold("GetDisplayNames", value == "on");
    } else if (mode == "names-status" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
        // Only digits get this far, so "-1" and "4x" are refused. A value of 0 cancels a status
        // that is still waiting.
        store().names_status = std::stoi(value);
    } else {
        return false;
    }
    return true;
}

// GenericMessage is shared with other parts, which is why its handler drops methods that aren't
// its own.
constexpr UdpEntry kUdp[] = {
    {"UUIDNameRequest", on_uuid_name_request},
    {"AvatarPropertiesRequest", on_avatar_properties_request},
    {"GenericMessage", on_generic_message},
    {"ClassifiedInfoRequest", on_classified_info_request},
    {"AvatarNotesUpdate", on_avatar_notes_update},
};

// The two routes take their ids differently: on_display_names() from the query, on_agent_profile()
// from the last path segment.
constexpr CapRoute kCaps[] = {
    {"GetDisplayNames", "/cap/names", on_display_names},
    {"AgentProfile", "/cap/agent-profile", on_agent_profile},
};

// This control sends a reply without any request and doesn't consult the profile store.
constexpr SimControl kSimControls[] = {
    {"name-reply", send_scripted, "name-reply ID FIRST [LAST]      a UUIDNameReply"},
};

constexpr CapsControl kCapsControls[] = {
    {"profiles", on_profiles_control,
     "profiles noreply on|off         answer no profile request (UDP or AgentProfile)\n"
     "profiles nocaps on|off          grant neither AgentProfile nor GetDisplayNames\n"
     "profiles names-status N         the next GetDisplayNames call answers status N"},
};

}  // namespace

// The tables are matched by position: messages, capabilities, simulator controls, capability
// controls.
GridPart names_part() { return {kUdp, kCaps, kSimControls, kCapsControls}; }

}  // namespace zoph::grid
