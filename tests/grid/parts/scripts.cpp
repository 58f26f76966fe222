// The scripts part of the test grid (scripts and animations): its simulator messages, capability routes and
// control lines.
//  - LSLSyntax answers a small LLSD syntax document of our own; "scripts syntax 500|empty|nofunctions|ok"
//    makes it answer that status, an empty body or a document without functions.
//  - UpdateScriptAgent hands out an uploader ticket for {item_id, target}; the upload stores the raw
//    text as the item's new asset (a later download returns it) and answers {state, compiled, errors,
//    new_asset}, the errors in the compiler's "(line, column) : ERROR : ..." form from a small check
//    (unbalanced braces, no default state).
//  - AgentAnimation starts and stops animations on the own avatar; the grid answers with AvatarAnimation
//    listing what plays, the stock stand when nothing else does, and prints one line per change.
#include "parts/scripts.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "codec/llsd.hpp"
#include "parts/fields.hpp"
#include "parts/inventory_store.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Plays the region's side of script editing and animation for a client under test. The upload runs
// in two steps: on_script_ticket checks the target and the item and hands out an address with a
// token, then on_script_upload turns that token back into the item, stores the text and runs
// check_script over it. Syntax mode, request count, playing animations and the change log live in
// one Shared object behind one mutex. The handlers and the control line change it, while the
// functions at the end let a test read or reset it. Tickets and assets are kept by InventoryStore,
// so reset_scripts_part does not touch them.
constexpr const char* kStockStand = "2408fe9e-df1d-1d7d-f4ff-1384fa7b350f";

// State shared by the handlers and the test functions. Hold mutex for every access to the other
// fields, and copy out what is needed afterwards, as on_lsl_syntax and on_agent_animation do.
struct Shared {
    std::mutex mutex;
    // Either "ok", "empty", "nofunctions" or text that starts with a number of at least 100.
    // caps_control refuses anything else, and on_lsl_syntax relies on that when it turns the text
    // into a status.
    std::string syntax_mode = "ok";
    // Counts requests in every mode, so a refused or empty answer counts too.
    int syntax_requests = 0;
    // An entry stays when its last animation stops; its list is then empty, and readers report the
    // stock stand in its place.
    std::map<std::string, std::vector<std::string>> playing;  // agent id -> animations, in start order
    // Changes of all residents in one list, in the order they were handled. It grows until
    // reset_scripts_part clears it.
    std::vector<AnimationChange> log;
};

// The object is built on the first call, which C++ makes thread-safe for a local static, and each
// later call returns the same one.
Shared& shared() {
    static Shared s;
    return s;
}

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97), so the result does not depend on the
// locale. Ids are compared as text here, so both sides need the same case.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// ---- LSLSyntax ----

Json args(std::initializer_list<std::pair<const char*, const char*>> list) {
    // An array of one-key maps, because the order of arguments matters and a JSON object does not
    // promise to keep it. {"channel", "integer"} becomes {"channel": {"type": "integer",
    // "tooltip": "The channel."}}.
    Json a = Json::array();
    for (const auto& [name, type] : list)
        a.push_back(Json{{name, {{"type", type}, {"tooltip", std::string("The ") + name + "."}}}});
    return a;
}

// Pass a null ret for a function that returns nothing: the "return" key is then left out rather
// than set to an empty type. Energy and sleep are the same for every function.
Json function(const char* ret, Json arguments, const char* tooltip) {
    Json f{{"arguments", std::move(arguments)}, {"energy", 10.0}, {"sleep", 0.0}, {"tooltip", tooltip}};
    if (ret) f["return"] = ret;
    return f;
}

// Builds the whole document anew on each call. Without functions the "functions" key is still
// there, holding an empty map, so a client meets an empty section and not a missing one.
Json syntax_document(bool with_functions) {
    Json functions = Json::object();
    if (with_functions) {
        functions["llSay"] = function(nullptr, args({{"channel", "integer"}, {"msg", "string"}}), "Says Text on Channel.");
        functions["llSetText"] = function(nullptr, args({{"text", "string"}, {"color", "vector"}, {"alpha", "float"}}),
                                          "Displays Text above the object.");
        functions["llSetTimerEvent"] = function(nullptr, args({{"sec", "float"}}), "Starts a timer event every sec seconds.");
        functions["llSleep"] = function(nullptr, args({{"sec", "float"}}), "Puts the script to sleep.");
        functions["llShout"] = function(nullptr, args({{"channel", "integer"}, {"msg", "string"}}), "Shouts Text on Channel.");
        functions["llWhisper"] = function(nullptr, args({{"channel", "integer"}, {"msg", "string"}}), "Whispers Text on Channel.");
        functions["llOwnerSay"] = function(nullptr, args({{"msg", "string"}}), "Says Text to the owner only.");
        functions["llListen"] = function("integer", args({{"channel", "integer"}, {"name", "string"}, {"id", "key"}, {"msg", "string"}}),
                                         "Listens on a channel.");
        // A function without parameters carries an empty array, while an event without parameters
        // further down carries null.
        functions["llGetOwner"] = function("key", Json::array(), "Returns the owner's key.");
        functions["llGetPos"] = function("vector", Json::array(), "Returns the object's position.");
        functions["llSetPos"] = function(nullptr, args({{"pos", "vector"}}), "Moves the object.");
        functions["llGetTime"] = function("float", Json::array(), "Returns the time since the last reset.");
        functions["llResetTime"] = function(nullptr, Json::array(), "Sets the script timer to zero.");
        functions["llStringLength"] = function("integer", args({{"str", "string"}}), "Returns the length of a string.");
        functions["llSubStringIndex"] = function("integer", args({{"source", "string"}, {"pattern", "string"}}),
                                                 "Returns the first index of pattern in source.");
        functions["llGetSubString"] = function("string", args({{"str", "string"}, {"start", "integer"}, {"end", "integer"}}),
                                               "Returns a part of a string.");
        functions["llToLower"] = function("string", args({{"str", "string"}}), "Returns the string in lower case.");
        functions["llToUpper"] = function("string", args({{"str", "string"}}), "Returns the string in upper case.");
        functions["llList2String"] = function("string", args({{"src", "list"}, {"index", "integer"}}), "Returns a list element as a string.");
        functions["llGetListLength"] = function("integer", args({{"src", "list"}}), "Returns the number of elements.");
        functions["llDumpList2String"] = function("string", args({{"src", "list"}, {"separator", "string"}}), "Joins a list.");
        functions["llParseString2List"] = function("list", args({{"src", "string"}, {"separators", "list"}, {"spacers", "list"}}),
                                                   "Splits a string into a list.");
        functions["llDetectedKey"] = function("key", args({{"number", "integer"}}), "Returns the key of a detected object.");
        functions["llDetectedName"] = function("string", args({{"number", "integer"}}), "Returns the name of a detected object.");
        functions["llKey2Name"] = function("string", args({{"id", "key"}}), "Returns the name of a key.");
        functions["llRegionSay"] = function(nullptr, args({{"channel", "integer"}, {"msg", "string"}}), "Says Text in the whole region.");
        functions["llSetColor"] = function(nullptr, args({{"color", "vector"}, {"face", "integer"}}), "Sets a face's colour.");
        functions["llSetAlpha"] = function(nullptr, args({{"alpha", "float"}, {"face", "integer"}}), "Sets a face's transparency.");
        functions["llVecDist"] = function("float", args({{"a", "vector"}, {"b", "vector"}}), "Returns the distance of two points.");
        functions["llFrand"] = function("float", args({{"mag", "float"}}), "Returns a random number below mag.");
        functions["llAbs"] = function("integer", args({{"val", "integer"}}), "Returns the absolute value.");
        functions["llStartAnimation"] = function(nullptr, args({{"anim", "string"}}), "Starts an animation on the avatar.");
        functions["llStopAnimation"] = function(nullptr, args({{"anim", "string"}}), "Stops an animation on the avatar.");
    }
    // Events, constants, types and controls are filled in whatever with_functions says, so the two
    // documents differ only in their functions.
    Json events = Json::object();
    events["state_entry"] = Json{{"arguments", nullptr}, {"tooltip", "Runs when a state is entered."}};
    events["state_exit"] = Json{{"arguments", nullptr}, {"tooltip", "Runs when a state is left."}};
    events["touch_start"] = Json{{"arguments", args({{"num_detected", "integer"}})}, {"tooltip", "Runs when a touch starts."}};
    events["touch_end"] = Json{{"arguments", args({{"num_detected", "integer"}})}, {"tooltip", "Runs when a touch ends."}};
    events["timer"] = Json{{"arguments", nullptr}, {"tooltip", "Runs at the timer's interval."}};
    events["listen"] = Json{{"arguments", args({{"channel", "integer"}, {"name", "string"}, {"id", "key"}, {"message", "string"}})},
                            {"tooltip", "Runs when chat matches a listen."}};
    events["on_rez"] = Json{{"arguments", args({{"start_param", "integer"}})}, {"tooltip", "Runs when the object is rezzed."}};
    events["changed"] = Json{{"arguments", args({{"change", "integer"}})}, {"tooltip", "Runs when the object changes."}};
    // Values are given as text even for numbers, which lets hexadecimal and vector forms stand as
    // a script would write them. Only PUBLIC_CHANNEL has a tooltip, so a client also meets
    // constants without one.
    Json constants = Json::object();
    constants["PUBLIC_CHANNEL"] = Json{{"type", "integer"}, {"value", "0"}, {"tooltip", "The public chat channel."}};
    constants["DEBUG_CHANNEL"] = Json{{"type", "integer"}, {"value", "0x7FFFFFFF"}};
    constants["TRUE"] = Json{{"type", "integer"}, {"value", "1"}};
    constants["FALSE"] = Json{{"type", "integer"}, {"value", "0"}};
    constants["PI"] = Json{{"type", "float"}, {"value", "3.14159265"}};
    constants["ZERO_VECTOR"] = Json{{"type", "vector"}, {"value", "<0.0, 0.0, 0.0>"}};
    constants["ZERO_ROTATION"] = Json{{"type", "rotation"}, {"value", "<0.0, 0.0, 0.0, 1.0>"}};
    constants["NULL_KEY"] = Json{{"type", "key"}, {"value", "00000000-0000-0000-0000-000000000000"}};
    constants["ALL_SIDES"] = Json{{"type", "integer"}, {"value", "-1"}};
    constants["CHANGED_OWNER"] = Json{{"type", "integer"}, {"value", "0x80"}};
    Json types = Json::object();
    for (const char* t : {"float", "integer", "key", "list", "quaternion", "rotation", "string", "vector"})
        types[t] = Json{{"tooltip", std::string("The ") + t + " type."}};
    Json controls = Json::object();
    for (const char* c : {"default", "do", "else", "for", "if", "jump", "return", "state", "while"})
        controls[c] = Json{{"tooltip", std::string("The ") + c + " keyword."}};
    return Json{{"llsd-lsl-syntax-version", 2}, {"controls", controls}, {"types", types},
                {"constants", constants},       {"events", events},     {"functions", functions}};
}

// Counts the request first, then answers by mode. The mode is copied under the lock, so the
// document is built and encoded without holding up other users of the shared state.
std::string on_lsl_syntax(CapsService&, const CapRequest&) {
    std::string mode;
    {
        std::lock_guard lock(shared().mutex);
        ++shared().syntax_requests;
        mode = shared().syntax_mode;
    }
    if (mode == "empty") return http_response(200, "");
    if (mode == "nofunctions") return http_response(200, json_to_llsd_xml(syntax_document(false)));
    // What is left is a status as text: "500" becomes an HTTP 500 with a short plain body. The
    // named modes must be handled before this line, since atoi would turn them into 0.
    if (mode != "ok") return http_response(std::atoi(mode.c_str()), "syntax unavailable");
    return http_response(200, json_to_llsd_xml(syntax_document(true)));
}

// ---- UpdateScriptAgent ----

Json decoded(const std::string& body) {
    // A body that does not decode gives a null Json instead of an exception; callers test
    // is_object() before they read fields.
    auto r = decode_response_body(body, "application/llsd+xml");
    return r.ok ? r.value : Json();
}

// The grid's own small compiler check: braces balance outside strings and comments, and a default
// state exists. Positions count from 0, as the region's compiler reports them.
std::vector<std::string> check_script(const std::string& text) {
    // Holds one message at most: the scan stops at the first unmatched closing brace, and the two
    // checks after the loop exclude each other.
    std::vector<std::string> errors;
    // Builds the message text, for example "(3, 0) : ERROR : Syntax error" for a stray brace at
    // the start of the fourth line.
    auto at = [](std::size_t line, std::size_t col, const char* what) {
        return "(" + std::to_string(line) + ", " + std::to_string(col) + ") : ERROR : " + what;
    };
    // depth counts the braces open at this point. It is unsigned, so the closing brace branch must
    // test for 0 before it subtracts.
    std::size_t line = 0, col = 0, depth = 0;
    bool in_string = false, in_block = false, saw_default = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The zero at the end of the text matches none of the two-character marks, so the last
        // character needs no special case.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (in_string) {
            // Steps over the character after a backslash, so that an escaped quote does not end
            // the string.
            if (c == '\\') { ++i; ++col; }
            else if (c == '"') in_string = false;
        } else if (in_block) {
            if (c == '*' && next == '/') { in_block = false; ++i; ++col; }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '/' && next == '*') {
            in_block = true;
            ++i;
            ++col;
        } else if (c == '/' && next == '/') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 0) {
                errors.push_back(at(line, col, "Syntax error"));
                return errors;
            }
            --depth;
        } else if (depth == 0 && text.compare(i, 7, "default") == 0 &&
                   (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                   (i + 7 >= text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 7])))) {
            // Reached only outside all braces, and only when no letter or digit touches the word:
            // "defaults" does not count, and neither does a "default" inside a state's body.
            saw_default = true;
        }
        // Runs for characters in strings and block comments too, so the positions after them stay
        // right.
        if (c == '\n') { ++line; col = 0; }
        else ++col;
    }
    // Open braces are reported where the text ends: "default {" gives (0, 9). A missing default
    // state is looked at only when the braces balance, and an empty text therefore gives that
    // error at (0, 0).
    if (depth > 0) errors.push_back(at(line, col, "Syntax error: unexpected end of file"));
    else if (!saw_default) errors.push_back(at(0, 0, "Missing default state"));
    return errors;
}

// First step of an upload. A refusal is an HTTP 200 whose "state" is "error", so the client has to
// read the body to notice it.
std::string on_script_ticket(CapsService& caps, const CapRequest& req) {
    const Json body = decoded(req.body);
    const std::string item = body.is_object() ? body.value("item_id", "") : "";
    const std::string target = body.is_object() ? body.value("target", "") : "";
    if (target != "mono" && target != "lsl2") return http_response(200, json_to_llsd_xml(Json{{"state", "error"}, {"message", "Unknown target"}}));
    auto found = InventoryStore::instance().item(item);
    if (!found || found->type != 10) return http_response(200, json_to_llsd_xml(Json{{"state", "error"}, {"message", "Item not found"}}));
    // The ticket is opened only after the target and the item have passed. The token in the
    // address is all that ties the later upload to this item.
    const std::string token = InventoryStore::instance().open_ticket(item);
    return http_response(200, json_to_llsd_xml(Json{{"uploader", caps.url("/cap/scripts/upload/" + token)}, {"state", "upload"}, {"upload_price", 0}}));
}

// Second step, at the address from on_script_ticket. The body is the raw script text, not LLSD, so
// it is stored and checked as it came.
std::string on_script_upload(CapsService&, const CapRequest& req) {
    // The token is what follows the last slash: "/cap/scripts/upload/abc" gives "abc".
    const std::string token = req.target.substr(req.target.rfind('/') + 1);
    auto item = InventoryStore::instance().take_ticket(token);
    if (!item) return http_response(404, "");
    // Stored before the check, so a script with errors still becomes the item's asset. The reply
    // is then "complete" with "compiled" false and the errors listed.
    auto asset = InventoryStore::instance().store_asset(*item, req.body);
    if (!asset) return http_response(200, json_to_llsd_xml(Json{{"state", "error"}, {"message", "Item not found"}}));
    const std::vector<std::string> errors = check_script(req.body);
    Json error_list = Json::array();
    for (const auto& e : errors) error_list.push_back(e);
    return http_response(200, json_to_llsd_xml(Json{{"new_asset", *asset},
                                                    {"new_inventory_item", *item},
                                                    {"state", "complete"},
                                                    {"compiled", errors.empty()},
                                                    {"errors", error_list}}));
}

// ---- AgentAnimation ----

bool flag_of(const Json& instance, const char* field) {
    // A flag may arrive as a boolean or as a number, where anything but 0 is true. A missing field
    // or another type counts as false.
    auto it = instance.find(field);
    if (it == instance.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

Json avatar_animation(const std::string& agent, const std::vector<std::string>& playing) {
    // Runs on across replies and residents, and reset_scripts_part leaves it alone. A reply with
    // two animations may carry 1 and 2, and the next reply then starts at 3.
    static std::int64_t sequence = 0;
    Json list = Json::array();
    for (const auto& a : playing) list.push_back(Json{{"AnimID", a}, {"AnimSequenceID", ++sequence}});
    return Json{{"Sender", Json::array({{{"ID", agent}}})}, {"AnimationList", list}, {"AnimationSourceList", Json::array()}};
}

// Applies the entries in order to the sender's list, then answers with the full list, even when
// the message changed nothing.
void on_agent_animation(SimTurn& turn, const Json& message) {
    const std::string agent = turn.agent.agent_id;
    std::vector<std::string> now_playing;
    {
        std::lock_guard lock(shared().mutex);
        auto [it, fresh] = shared().playing.try_emplace(agent);
        auto& playing = it->second;
        // Only a resident's first message puts the stock stand into the list. Starting a dance
        // then gives stand and dance; the stand goes when the client stops it.
        if (fresh) playing.push_back(kStockStand);
        // Either choice yields a temporary Json, which the const reference keeps alive to the end
        // of the block.
        const Json& blocks = message.contains("blocks") ? message["blocks"] : Json::object();
        if (blocks.contains("AnimationList") && blocks["AnimationList"].is_array()) {
            for (const auto& entry : blocks["AnimationList"]) {
                // Folded to lower case like kStockStand, so that a stop finds its animation
                // however the client writes the id.
                const std::string anim = lower(entry.value("AnimID", ""));
                if (anim.empty()) continue;
                const bool start = flag_of(entry, "StartAnim");
                auto at = std::find(playing.begin(), playing.end(), anim);
                // Starting what already plays, or stopping what does not, leaves the list alone,
                // so an id is never in it twice.
                if (start && at == playing.end()) playing.push_back(anim);
                if (!start && at != playing.end()) playing.erase(at);
                // Logged and printed for each entry with an id, also when the list did not change.
                shared().log.push_back(AnimationChange{agent, anim, start});
                std::printf("scripts: %s animation %s on %s\n", start ? "started" : "stopped", anim.c_str(), agent.c_str());
            }
        }
        now_playing = playing;
        // The stand goes into the copy for the reply only. The stored list stays empty, so the
        // next animation started plays alone.
        if (now_playing.empty()) now_playing.push_back(kStockStand);
    }
    // Pushes the lines out now, so that a test reading the grid's output through a pipe does not
    // wait for a full buffer.
    std::fflush(stdout);
    turn.reply("AvatarAnimation", avatar_animation(agent, now_playing), true);
}

constexpr UdpEntry kUdp[] = {
    {"AgentAnimation", on_agent_animation},
};

// The upload route has no name of its own: clients learn its address from the "uploader" field of
// the ticket reply. The path here must match the one on_script_ticket builds.
constexpr CapRoute kCaps[] = {
    {"LSLSyntax", "/cap/scripts/syntax/", on_lsl_syntax},
    {"UpdateScriptAgent", "/cap/scripts/update", on_script_ticket},
    {"", "/cap/scripts/upload/", on_script_upload},
};

// "scripts syntax 500|empty|nofunctions|ok"
bool caps_control(CapsService&, const std::string& line) {
    std::istringstream in(line);
    std::string word, what, mode;
    if (!(in >> word >> what >> mode) || what != "syntax") return false;
    // atoi gives 0 for a word without leading digits, so an unknown word is refused along with
    // numbers below 100.
    if (mode != "ok" && mode != "empty" && mode != "nofunctions" && std::atoi(mode.c_str()) < 100) return false;
    std::lock_guard lock(shared().mutex);
    // Stays in force for all later requests, until another control line or reset_scripts_part
    // changes it.
    shared().syntax_mode = mode;
    return true;
}

constexpr CapsControl kCapsControls[] = {
    {"scripts", caps_control, "scripts syntax STATUS|empty|nofunctions|ok   how LSLSyntax answers"},
};

}  // namespace

int lsl_syntax_requests() {
    std::lock_guard lock(shared().mutex);
    return shared().syntax_requests;
}

// Looks the resident up in lower case and adds no entry. A resident not seen yet and one whose
// list is empty both give the stock stand alone.
std::vector<std::string> playing_animations(const std::string& agent_id) {
    std::lock_guard lock(shared().mutex);
    auto it = shared().playing.find(lower(agent_id));
    if (it == shared().playing.end() || it->second.empty()) return {kStockStand};
    return it->second;
}

// Returns a copy, so a test can walk it while the grid goes on adding changes.
std::vector<AnimationChange> animation_log() {
    std::lock_guard lock(shared().mutex);
    return shared().log;
}

// Also forgets the log and what every resident plays, so the next AgentAnimation starts from the
// stock stand again.
void reset_scripts_part() {
    std::lock_guard lock(shared().mutex);
    shared().log.clear();
    shared().syntax_mode = "ok";
    shared().syntax_requests = 0;
    shared().playing.clear();
}

// The empty third place is for simulator control lines, which this part does not have;
// session_part fills it.
GridPart scripts_part() { return GridPart{kUdp, kCaps, {}, kCapsControls}; }

}  // namespace zoph::grid
