/*
 * Turns chat and instant-message JSON into records for the chat log: a kind, a name that says
 * which log they belong to, and the finished line. chat_log_local_records and chat_log_im_records
 * decide whether a message is logged and under which name, then records_of gets its lines from
 * chat_log_record_lines, which splits long text. A person's log name comes from the message or
 * from the lookups passed in as ChatLogNames. When none is found, the caller can be told so and
 * ask again by id. Nothing is kept between calls.
 */
#include "bridge/session/chat_log_lines.hpp"

#include <cstdio>
#include <ctime>

#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "codec/xmlrpc.hpp"

namespace zoph {

namespace {

std::string text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(const Json& obj, const char* key) { return std::string(trim_unicode_space(text_at(obj, key))); }

// 0 stands for no usable time (missing, not a number, zero or negative), and chat_log_stamp then
// uses the current time.
std::uint64_t stamp_of(const Json& message) {
    auto it = message.find("timestamp");
    if (it == message.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// A speaker's name takes at most this much of a record (names on the grid are far shorter).
constexpr std::size_t kMaxSpeakerBytes = 255;

bool blank_text(const Json& message) { return trim_unicode_space(text_at(message, "text")).empty(); }

const Json* known_name(const ChatLogNames& known, const std::string& id) {
    if (!known.names) return nullptr;
    // The id is lower-cased for the lookup, so the map's keys must be lower case.
    auto it = known.names->find(ascii_lower(id));
    return it == known.names->end() ? nullptr : &it->second;
}

// The person's log name, or "" while no user name is known.
std::string avatar_log_name(const Json& participant, const ChatLogNames& known) {
    const std::string id = text_at(participant, "id");
    const Json* info = id.empty() ? nullptr : known_name(known, id);
    if (info) {
        std::string user = trimmed(*info, "userName");
        if (user.empty()) user = trimmed(*info, "name");
        if (!user.empty() && !is_uuid_text(user)) return chat_log_user_name(user);
    }
    std::string own = text_at(participant, "userName");
    if (own.empty()) own = text_at(participant, "legacyName");
    own = std::string(trim_unicode_space(own));
    const std::string display = info ? trimmed(*info, "displayName") : std::string();
    // The participant's own name is passed over when it equals the display name, case aside,
    // because it then cannot be told from a display name: "Ann Lee" is not used when the display
    // name is "ann lee".
    if (!own.empty() && !is_uuid_text(own) && !(!display.empty() && unicode_lower(own) == unicode_lower(display)))
        return chat_log_user_name(own);
    // A name an earlier line of the person brought.
    if (known.people && !id.empty())
        if (auto it = known.people->find(ascii_lower(id)); it != known.people->end()) return it->second;
    return {};
}

std::string group_title(const Json& session, const std::string& id, const ChatLogNames& known) {
    const std::string title = trimmed(session, "title");
    // The two stock titles and a bare id do not say which group it is, so the group list is tried
    // next.
    if (!title.empty() && title != "Group chat" && title != "Conference" && !is_uuid_text(title)) return title;
    if (known.groups && known.groups->is_object()) {
        const Json list = known.groups->value("groups", Json::array());
        if (list.is_array())
            for (const Json& g : list) {
                std::string gid = text_at(g, "id");
                if (gid.empty()) gid = text_at(g, "groupId");
                std::string name = text_at(g, "name");
                if (name.empty()) name = text_at(g, "groupName");
                if (!name.empty() && ascii_lower(gid) == ascii_lower(id)) return name;
            }
    }
    return id.empty() ? "Group chat" : id;
}

std::vector<ChatLogRecord> records_of(const std::string& kind, const std::string& name, const Json& message) {
    std::vector<ChatLogRecord> out;
    for (std::string& line : chat_log_record_lines(message)) out.push_back(ChatLogRecord{kind, name, std::move(line)});
    return out;
}

}  // namespace

std::string chat_log_stamp(std::uint64_t ms) {
    const std::time_t secs = static_cast<std::time_t>((ms > 0 ? ms : unix_time_ms()) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return out;
}

// " Jane  Doe " gives "jane.doe", as a run of white space becomes one dot, and "Bob Resident"
// gives "bob". The trim comes first so that no dot leads the name.
std::string chat_log_user_name(std::string_view name) {
    const std::string lower = unicode_lower(trim_unicode_space(name));
    std::string out;
    bool space = false;
    for (char c : lower) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space = true;
            continue;
        }
        if (space) out += '.';
        space = false;
        out += c;
    }
    if (out.ends_with(".resident")) out.resize(out.size() - 9);
    return out;
}

std::vector<std::string> chat_log_record_lines(const Json& message) {
    std::string speaker = text_at(message, "fromName");
    if (speaker.empty()) speaker = message.value("outgoing", false) == true ? "Me" : "Unknown";
    // The speaker is cut first because the prefix is repeated on each line of a split message and
    // its size is taken from the room for text.
    if (speaker.size() > kMaxSpeakerBytes) speaker = std::string(split_text(speaker, kMaxSpeakerBytes).front());
    const std::string prefix = "[" + chat_log_stamp(stamp_of(message)) + "] " + speaker + ": ";
    const std::string text = text_at(message, "text");
    if (prefix.size() + text.size() <= kMaxChatLogRecordBytes) return {prefix + text};
    std::vector<std::string> out;
    // Each part leaves room for the marker, the first too although it carries none, so that
    // prefix, marker and part fit the limit together.
    for (std::string_view part : split_text(text, kMaxChatLogRecordBytes - prefix.size() - kChatLogContinued.size()))
        out.push_back(prefix + (out.empty() ? std::string() : std::string(kChatLogContinued)) + std::string(part));
    return out;
}

std::vector<ChatLogRecord> chat_log_local_records(const Json& chat) {
    static constexpr std::string_view kSkipped[] = {"script-dialog", "script-permission", "interactive-prompt",
                                                    "payment",       "motd",              "group-notice"};
    if (!chat.is_object() || text_at(chat, "type") == "system" || text_at(chat, "source") == "system") return {};
    const std::string kind = text_at(chat, "kind");
    for (std::string_view k : kSkipped)
        if (kind == k) return {};
    if (blank_text(chat)) return {};
    return records_of("local", "Nearby Chat", chat);
}

std::vector<ChatLogRecord> chat_log_im_records(const Json& entry, const ChatLogNames& known, bool by_id,
                                               bool* unnamed, std::string* title) {
    // Cleared before any return, so a true value after the call means just one thing: a person
    // with a valid id but no known name yet.
    if (unnamed) *unnamed = false;
    if (!entry.is_object()) return {};
    const Json message = entry.value("message", Json());
    if (!message.is_object() || blank_text(message)) return {};
    const Json session = entry.value("session", Json());
    const std::string type = text_at(session, "type");
    const std::string sid = text_at(entry, "sessionId");
    if (type == "group" || type == "conference") {
        if (title) *title = group_title(session, sid, known);
        // The lower-cased session id names the log and the readable title goes out separately, so
        // two groups with the same title stay apart.
        return records_of("groups", ascii_lower(sid), message);
    }
    const Json participant = entry.value("participant", Json());
    std::string name = avatar_log_name(participant, known);
    if (name.empty()) {
        // No user name known by now: under the agent's id once the wait for one is over.
        name = ascii_lower(text_at(participant, "id"));
        // An id that is not a UUID gives no records and leaves unnamed false, since asking again
        // by id would not help.
        if (!is_uuid_text(name)) return {};
        if (!by_id) {
            if (unnamed) *unnamed = true;
            return {};
        }
    }
    return records_of("avatars", name, message);
}

}  // namespace zoph
