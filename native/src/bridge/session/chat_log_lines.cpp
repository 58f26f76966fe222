#include "bridge/session/chat_log_lines.hpp"

#include <algorithm>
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

// A name as it came, or "" when it is blank or id text.
std::string usable_name(const Json& obj, const char* key) {
    std::string name = text_at(obj, key);
    const std::string_view bare = trim_unicode_space(name);
    return bare.empty() || is_uuid_text(std::string(bare)) ? std::string() : name;
}

// The person's log name, or "" while no user name is known. Names go as they came: a trimmed
// name would share the file of the name it was trimmed to.
std::string avatar_log_name(const Json& participant, const ChatLogNames& known) {
    const std::string id = text_at(participant, "id");
    const Json* info = id.empty() ? nullptr : known_name(known, id);
    if (info) {
        std::string user = usable_name(*info, "userName");
        if (user.empty()) user = usable_name(*info, "name");
        if (!user.empty()) return chat_log_user_name(user);
    }
    std::string own = usable_name(participant, "userName");
    if (own.empty()) own = usable_name(participant, "legacyName");
    const std::string display = info ? trimmed(*info, "displayName") : std::string();
    if (!own.empty() && !(!display.empty() && unicode_lower(trim_unicode_space(own)) == unicode_lower(display)))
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
    std::string from = ascii_lower(text_at(message, "fromId"));
    if (from.empty()) from = "name:" + text_at(message, "fromName");
    for (std::string& line : chat_log_record_lines(message)) out.push_back(ChatLogRecord{kind, name, std::move(line), from});
    return out;
}

// The record form of the code point at text[i], appended to out; i moves past it.
void append_safe(std::string& out, std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    char32_t cp = 0;
    if (!codec_text::next_code_point(text, i, cp)) {
        out += "\xEF\xBF\xBD";
    } else if (cp == '\r' || cp == '\n') {
        out += "\xC2\xA6";
    } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
               is_direction_control(cp)) {
        char code[16];
        std::snprintf(code, sizeof code, "<U+%04X>", unsigned(cp));
        out += code;
    } else {
        out.append(text.substr(start, i - start));
    }
}

// The record form of a text in parts of at most max_bytes, none splitting a character or its
// code: a part ends after the last space that leaves it at least half full, else where the next
// character would not fit.
std::vector<std::string> safe_parts(std::string_view text, std::size_t max_bytes) {
    std::vector<std::string> parts(1);
    std::size_t after_space = 0;
    std::string unit;
    for (std::size_t i = 0; i < text.size();) {
        unit.clear();
        append_safe(unit, text, i);
        std::string& part = parts.back();
        if (!part.empty() && part.size() + unit.size() > max_bytes) {
            std::string rest;
            if (after_space > max_bytes / 2) {
                rest = part.substr(after_space);
                part.resize(after_space);
            }
            parts.push_back(std::move(rest));
            after_space = 0;
        }
        parts.back() += unit;
        if (unit == " ") after_space = parts.back().size();
    }
    return parts;
}

// A speaker's name in its record form, at most max_bytes, the colon of each ": " in it written
// as its code: the first ": " of a record is always the one after the name, to a reader as to a
// program.
std::string speaker_form(std::string_view name, std::size_t max_bytes) {
    std::string out;
    std::string unit;
    for (std::size_t i = 0; i < name.size();) {
        unit.clear();
        append_safe(unit, name, i);
        if (unit == ":" && i < name.size() && name[i] == ' ') unit = "<U+003A>";
        if (out.size() + unit.size() > max_bytes) break;
        out += unit;
    }
    return out;
}

std::string with_count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool is_direction_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string chat_log_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) append_safe(out, text, i);
    return out;
}

std::string chat_log_stamp(std::uint64_t ms) {
    const std::time_t secs = static_cast<std::time_t>((ms > 0 ? ms : unix_time_ms()) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char out[64];  // room for any value of the fields
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return out;
}

std::string chat_log_user_name(std::string_view name) {
    std::string out = unicode_lower(name);
    // The grid's form: words of no blank and no dot, one plain space between two of them.
    bool plain = !out.empty();
    bool after_blank = true;
    for (std::size_t i = 0; i < out.size() && plain;) {
        if (const std::size_t n = codec_text::unicode_space_length(out, i); n > 0) {
            plain = out[i] == ' ' && !after_blank;
            after_blank = true;
            i += n;
        } else {
            plain = out[i] != '.';
            after_blank = false;
            ++i;
        }
    }
    if (plain && !after_blank) std::replace(out.begin(), out.end(), ' ', '.');
    if (out.ends_with(".resident")) out.resize(out.size() - 9);
    return out;
}

std::vector<std::string> chat_log_record_lines(const Json& message) {
    std::string speaker = text_at(message, "fromName");
    if (speaker.empty()) speaker = message.value("outgoing", false) == true ? "Me" : "Unknown";
    const std::string prefix = "[" + chat_log_stamp(stamp_of(message)) + "] " + speaker_form(speaker, kMaxSpeakerBytes) + ": ";
    const std::string text = text_at(message, "text");
    std::vector<std::string> out;
    const std::string whole = chat_log_safe_text(text);
    if (prefix.size() + whole.size() <= kMaxChatLogRecordBytes) return {prefix + whole};
    for (std::string& part : safe_parts(text, kMaxChatLogRecordBytes - prefix.size() - kChatLogContinued.size()))
        out.push_back(prefix + (out.empty() ? std::string() : std::string(kChatLogContinued)) + part);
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

ChatLogRecord ChatLogBound::note_of(Speaker& s, std::uint64_t now_ms) {
    ChatLogRecord note{s.kind, s.log,
                       // No ": " in it, so that no speaker's line reads as a note, nor a note as a line.
                       "[" + chat_log_stamp(now_ms) + "] " + with_count(s.left_lines, "line", "lines") + " from " + s.name +
                           (s.left_lines == 1 ? " was" : " were") + " left out of this log (" +
                           with_count(s.left_bytes, "byte", "bytes") + "; one speaker writes at most " +
                           std::to_string(kMaxSpeakerBytesPerMinute / 1024) + " KiB to a log within a minute)",
                       {}};
    s.left_lines = s.left_bytes = 0;
    return note;
}

std::vector<ChatLogRecord> ChatLogBound::admit(const std::string& account, const std::vector<ChatLogRecord>& records,
                                               std::uint64_t now_ms) {
    auto said = std::find_if(records.begin(), records.end(), [](const ChatLogRecord& r) { return !r.from.empty(); });
    if (said == records.end()) return records;
    std::size_t bytes = 0;
    std::vector<ChatLogRecord> headings;
    for (const ChatLogRecord& r : records) {
        if (!r.from.empty()) bytes += r.line.size() + 1;
        else headings.push_back(r);
    }
    const std::string key = account + '\n' + said->kind + '\n' + said->name + '\n' + said->from;
    auto it = speakers_.find(key);
    if (it == speakers_.end()) {
        if (speakers_.size() >= kMaxSpeakers) {
            // The speaker whose minute began first makes room (its note is given up with it).
            auto oldest = std::min_element(speakers_.begin(), speakers_.end(),
                                           [](const auto& a, const auto& b) { return a.second.window < b.second.window; });
            speakers_.erase(oldest);
        }
        Speaker fresh;
        fresh.account = account;
        fresh.kind = said->kind;
        fresh.log = said->name;
        it = speakers_.emplace(key, std::move(fresh)).first;
        it->second.window = now_ms;
    }
    Speaker& s = it->second;
    // The name as the records write it: what stands between the stamp and the first ": ".
    const std::string& line = said->line;
    const std::size_t name_at = line.find("] ");
    const std::size_t name_end = line.find(": ", name_at);
    if (name_at != std::string::npos && name_end != std::string::npos) s.name = line.substr(name_at + 2, name_end - name_at - 2);
    if (now_ms >= s.window + kWindowMs) {
        s.window = now_ms;
        s.bytes = 0;
    }
    if (s.bytes + bytes > kMaxSpeakerBytesPerMinute) {
        ++s.left_lines;
        s.left_bytes += bytes;
        s.last_left = now_ms;
        return headings;
    }
    s.bytes += bytes;
    std::vector<ChatLogRecord> out;
    if (s.left_lines > 0) out.push_back(note_of(s, now_ms));
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

std::vector<ChatLogBound::Note> ChatLogBound::due(std::uint64_t now_ms, bool all) {
    std::vector<Note> out;
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        Speaker& s = it->second;
        if (s.left_lines > 0 && (all || now_ms >= s.last_left + kQuietMs)) out.push_back(Note{s.account, note_of(s, now_ms)});
        // A speaker whose minute is over and who owes no note starts afresh when it speaks again.
        if (s.left_lines == 0 && (all || now_ms >= s.window + kWindowMs)) it = speakers_.erase(it);
        else ++it;
    }
    return out;
}

}  // namespace zoph
