/*
 * Keeps one resident's session in memory from the core's events and from notes sent by a page, and
 * hands each chat line to the chat-log keeper. The public methods take the one mutex and the
 * private ones count on it being held; events are dispatched by short name, while notes are
 * checked before the lock is taken. Until "connected" sets the record, other events are ignored
 * and notes refused. A loss is marked by a non-empty lost_ beside a record that stays, so a
 * reconnection can pick up the lines. Chat lines pass through push_line, which logs them before
 * storing them, and may wait in a queue until their person has a log name.
 */
#include "bridge/session/session_journal.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

// Lower case lets ids from different events match: "AB-1" and "ab-1" give the same key. A value
// that is not a string gives "", which callers treat as no id.
std::string id_key(const Json& value) { return value.is_string() ? ascii_lower(value.get<std::string>()) : std::string(); }

// Gives "" for a non-object, a missing member and a non-string alike; a caller that must tell
// these apart has to look at the value itself, as note_voice does.
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges the members of `extra` into the object at `target` (made an object when it is not).
void merge_into(Json& target, const Json& extra) {
    // Anything but an object leaves the target as it was, even when that is null.
    if (!extra.is_object()) return;
    if (!target.is_object()) target = Json::object();
    // The merge is one level deep: a nested object in `extra` replaces the held one whole.
    for (const auto& [k, v] : extra.items()) target[k] = v;
}

// An entry of the events list that no longer waits for an answer: a notice, a payment, or a prompt
// that was answered.
bool settled(const Json& entry) {
    // The first of these members found as an object decides. {"dialog": {"resolved": false}} is
    // still open, while an entry with only a "payment" part falls through to true.
    for (const char* key : {"dialog", "permission", "prompt"}) {
        auto it = entry.find(key);
        if (it != entry.end() && it->is_object()) return it->value("resolved", false) == true;
    }
    return true;
}

// The person a person-to-person line is with; "" for a group or conference line.
std::string person_of(const Json& line) {
    // A line without a session object has an empty type and so counts as person-to-person.
    const std::string type = text_of(line.value("session", Json::object()), "type");
    if (type == "group" || type == "conference") return {};
    return id_key(line.value("participant", Json::object()).value("id", Json()));
}

// Starts the text of a heading record and also forms part of the key that remembers the heading
// was written.
constexpr const char* kHeadingMark = "# ";

// A teleport's region names its destination ("home", "region") until the region itself tells.
bool placeholder_name(const std::string& name) {
    // Trimming and lower case make " Home " a placeholder too; an empty name counts as one.
    const std::string n = ascii_lower(std::string(trim_ws(name)));
    return n.empty() || n == "home" || n == "region";
}

}  // namespace

// These are the names install_session_journal listens for, and record_locked has a branch for
// each. A new event needs both: a branch alone would get nothing from the core.
const std::vector<std::string>& SessionJournal::followed() {
    static const std::vector<std::string> kNames = {
        "connected", "disconnected", "session-lost", "chat",          "im",           "im-session-force-close",
        "region",    "position",     "teleport-finish", "buddy-online", "buddy-offline", "buddy-added",
        "buddy-removed", "names-updated", "event", "money-balance", "im-roster", "im-session-remap",
        "teleport-offer", "teleport-request", "voice-call-invite", "group-membership", "active-group",
        "teleport-started", "teleport-progress", "teleport-failed", "teleport-cancelled",
    };
    return kNames;
}

// Holds a list to its newest `cap` lines: with a cap of 500, the 501st line pushes out the first.
// The log is written before the move, which empties `line`, and trimming does not touch what was
// logged.
void SessionJournal::push_line(std::vector<Json>& list, Json line, std::size_t cap) {
    log_line(line);
    list.push_back(std::move(line));
    if (list.size() > cap) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
        trimmed_ = true;
    }
}

// A line that comes goes to the keeper at once; a person's line whose log name is unknown waits
// for it (and so do the person's later lines, to stay in order).
void SessionJournal::log_line(const Json& line) {
    if (!record_.is_object()) return;
    const std::string account = id_key(record_.value("agent", Json::object()).value("id", Json()));
    // A line without a message object is nearby chat; it has no person to wait for and its records
    // go out directly.
    if (!line.value("message", Json()).is_object()) {
        if (auto records = chat_log_local_records(line); !records.empty() && keeper_) keeper_(account, records);
        return;
    }
    // Group and conference lines give "" here, so they are never held behind another line.
    const std::string person = person_of(line);
    const bool behind = !person.empty() &&
                        std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.person == person; });
    // A line that is not behind others is tried at once, and `unnamed` reports whether it still
    // lacks a log name. A line behind others is not tried, since writing it now would put it ahead
    // of the earlier ones.
    bool unnamed = false;
    if (!behind) log_im(account, line, false, &unnamed);
    if (!behind && !unnamed) return;
    waiting_.push_back(Waiting{account, person, unix_time_ms(), line});
    // A line that brings the person's name lets those before it go first, then goes itself.
    if (behind && !records_for(line, false, &unnamed, nullptr).empty()) settle_waiting(0, false);
    // Bounds the queue. The limit is one past the front line's own time, so that line is forced
    // out under the agent's id, with its person's later ones; lines of other people stay unless
    // they are as old or now have a name.
    if (waiting_.size() > kMaxIm) settle_waiting(waiting_.front().since + 1, false);
}

// An instant message's records; the log name found for a person is kept for the person's lines
// that come without one.
std::vector<ChatLogRecord> SessionJournal::records_for(const Json& line, bool by_id, bool* unnamed, std::string* title) {
    const Json* groups = nullptr;
    // `groups` points into record_, so it is good only while the lock is held and the record is
    // not replaced.
    if (record_.is_object())
        if (auto g = record_.find("groups"); g != record_.end()) groups = &*g;
    std::vector<ChatLogRecord> records = chat_log_im_records(line, ChatLogNames{&names_, groups, &people_}, by_id, unnamed, title);
    const std::string person = person_of(line);
    // A record named by the bare id is the fallback, not a log name; remembering it would make
    // later lines look named.
    if (!records.empty() && records.front().kind == "avatars" && !person.empty() && records.front().name != person) {
        // The map is sorted by id, so a full one gives up its lowest id, whatever its age.
        if (!people_.contains(person) && people_.size() >= kMaxNames) people_.erase(people_.begin());
        people_[person] = records.front().name;
    }
    return records;
}

// Gives the keeper one line's records, with a heading put in front when a group's log has not had
// that title this session.
void SessionJournal::log_im(const std::string& account, const Json& line, bool by_id, bool* unnamed) {
    std::string title;
    std::vector<ChatLogRecord> records = records_for(line, by_id, unnamed, &title);
    if (records.empty()) return;
    // This refers into the vector that the insert below shifts. The heading record is built from
    // it beforehand; do not read `first` after the insert.
    const ChatLogRecord& first = records.front();
    // The title is part of the key, so a group that changes its title gets a new heading, while
    // further lines under the old one get none.
    if (first.kind == "groups" && first_heading(first.kind + "\n" + first.name + "\n" + kHeadingMark + title))
        records.insert(records.begin(), ChatLogRecord{first.kind, first.name, kHeadingMark + chat_log_safe_text(title), {}});
    if (keeper_) keeper_(account, records);
}

// Writes, in order, the waiting lines whose person now has a name; a line that waited since
// before `due_ms` (every line with `all`) goes under the agent's id, with the person's later ones.
void SessionJournal::settle_waiting(std::uint64_t due_ms, bool all) {
    // `by_id` holds people with a line already forced in this pass, whose later lines follow it
    // under the id. `still` holds people with a line kept back, whose later lines must stay behind
    // it.
    std::set<std::string> by_id, still;
    std::deque<Waiting> kept;
    for (Waiting& w : waiting_) {
        if (still.contains(w.person)) {
            kept.push_back(std::move(w));
            continue;
        }
        // Times are unsigned, so a due_ms of 0 forces nothing by age; callers pass it to write
        // just the lines that now have a name.
        const bool forced = all || by_id.contains(w.person) || w.since < due_ms;
        bool unnamed = false;
        log_im(w.account, w.line, forced, &unnamed);
        if (forced) by_id.insert(w.person);
        // The unnamed flag, not the forcing, decides whether a line leaves the queue.
        if (!unnamed) continue;
        still.insert(w.person);
        kept.push_back(std::move(w));
    }
    // The loop has moved the kept lines out of the old queue, so it is replaced as a whole once
    // the pass is over.
    waiting_ = std::move(kept);
}

// True the first time a key is seen. A key dropped at the bound, or by forget_lines, counts as new
// again.
bool SessionJournal::first_heading(const std::string& key) {
    if (headings_.size() >= kMaxHeadings && !headings_.contains(key)) headings_.erase(headings_.begin());
    return headings_.insert(key).second;
}

// Taking the lock means the keeper is not swapped in the middle of a call to it.
void SessionJournal::set_keeper(ChatLogKeeper keeper) {
    std::lock_guard lock(mutex_);
    keeper_ = std::move(keeper);
}

void SessionJournal::settle_chat_logs(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    // Besides skipping an empty queue, this keeps the unsigned subtraction below from wrapping
    // round to a huge limit that would force every line.
    if (waiting_.empty() || now_ms < kNameWaitMs) return;
    // The added 1 makes a wait of exactly kNameWaitMs long enough. At 5000 the limit is 4001, so a
    // line from 4000 is written and one from 4001 still waits.
    settle_waiting(now_ms - kNameWaitMs + 1, false);
}

void SessionJournal::flush_chat_logs() {
    std::lock_guard lock(mutex_);
    settle_waiting(0, true);
}

// The oldest settled entry goes first, so that a flood of notices never takes away a prompt that
// can still be answered; only a list of open prompts loses its oldest one.
void SessionJournal::push_event(Json entry) {
    events_.push_back(std::move(entry));
    if (events_.size() <= kMaxEvents) return;
    // The new entry is already in the list, so a notice that comes when 300 open prompts are held
    // is itself the one dropped.
    auto drop = std::find_if(events_.begin(), events_.end(), settled);
    events_.erase(drop != events_.end() ? drop : events_.begin());
    trimmed_ = true;
}

// Must run while record_ still holds the old session, because the last waiting lines look up its
// groups, and before the names and headings are cleared. payments_ is left alone, so payment
// numbers do not repeat in the next session.
void SessionJournal::forget_lines() {
    // The lines still waiting for a name are written as the session goes.
    settle_waiting(0, true);
    people_.clear();
    headings_.clear();
    chat_.clear();
    im_.clear();
    names_.clear();
    events_.clear();
    sessions_.clear();
    asks_.clear();
    trimmed_ = false;
}

void SessionJournal::set_online(const Json& ids, bool online) {
    // Presence is kept on the friends in the record; ids that match no friend are ignored.
    if (!ids.is_array() || !record_.is_object()) return;
    auto it = record_.find("buddies");
    if (it == record_.end() || !it->is_array()) return;
    // One pass over the friends whatever the number of ids: a notice names up to a few hundred
    // friends of a list that may hold thousands.
    std::unordered_set<std::string> keys;
    for (const Json& id : ids)
        if (std::string key = id_key(id); !key.empty()) keys.insert(std::move(key));
    if (keys.empty()) return;
    for (Json& b : *it) {
        if (!b.is_object()) continue;
        auto id = b.find("id");
        if (id != b.end() && keys.contains(id_key(*id))) b["online"] = online;
    }
}

void SessionJournal::record(std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    record_locked(name, payload);
}

// Applies one event; the caller holds mutex_, which is not recursive, so nothing here may call
// record. "connected" and "disconnected" are handled first because they work without a record.
void SessionJournal::record_locked(std::string_view name, const Json& payload) {
    if (name == "connected") {
        if (!payload.is_object()) return;
        // An automatic reconnection of the same resident keeps the lines; a new login starts anew.
        const bool same = record_.is_object() && !lost_.empty() &&
                          id_key(record_.value("agent", Json::object()).value("id", Json())) ==
                              id_key(payload.value("agent", Json::object()).value("id", Json()));
        Json kept = Json::object();
        if (same) {
            // Just these two members pass from the old record into the new one, so the login time
            // stays that of the first login and a known balance is not lost.
            for (const char* key : {"balance", "connectedAt"})
                if (auto it = record_.find(key); it != record_.end()) kept[key] = *it;
        } else {
            forget_lines();
        }
        record_ = payload;
        // Merged after the payload, so the kept values win over any it brings.
        merge_into(record_, kept);
        if (!record_.contains("connectedAt")) record_["connectedAt"] = unix_time_ms();
        lost_.clear();
        return;
    }
    if (name == "disconnected") {
        // Comes before the record is set to null, since writing the waiting lines still uses it.
        forget_lines();
        record_ = nullptr;
        lost_.clear();
        return;
    }
    if (!record_.is_object()) return;
    if (name == "session-lost") {
        const std::string reason = text_of(payload, "reason");
        // The circuit watchdog's delay keeps the session.
        if (ascii_lower(reason).find("no response") != std::string::npos) return;
        lost_ = reason.empty() ? "Lost connection to the region." : reason;
        lost_kind_ = text_of(payload, "kind");
    } else if (name == "chat") {
        if (payload.is_object()) push_line(chat_, payload, kMaxChat);
    } else if (name == "im") {
        if (payload.is_object() && payload.value("message", Json()).is_object()) push_line(im_, payload, kMaxIm);
    } else if (name == "im-session-force-close") {
        const std::string sid = id_key(payload.value("sessionId", Json()));
        if (!sid.empty()) {
            // This drops the session's lines for the page. A line waiting for a name has its own
            // copy in waiting_ and is still logged.
            std::erase_if(im_, [&](const Json& e) { return id_key(e.value("sessionId", Json())) == sid; });
            sessions_.erase(sid);
        }
    } else if (name == "event") {
        // An entry without a string id could not be found again by note_event, so it is not taken.
        if (payload.is_object() && payload.value("id", Json()).is_string()) push_event(payload);
    } else if (name == "money-balance") {
        if (!payload.is_object()) return;
        auto balance = payload.find("balance");
        if (balance == payload.end() || !balance->is_number()) return;
        // The balance is stored even when the report has no description; a description is needed
        // just for the entry in the events list.
        record_["balance"] = *balance;
        const std::string description = text_of(payload, "description");
        if (trim_ws(description).empty()) return;
        // The page names the entry alike from the same report, so that an answer noted by one page
        // finds it; a report without a transaction gets a number of its own.
        const std::string transaction = text_of(payload, "transactionId");
        // A transaction "AB-12" gives "pay:ab-12"; with an empty or nil one, the first such report
        // gives "pay:1" and the next "pay:2".
        const std::string id = !transaction.empty() && !is_nil_id_text(transaction) ? "pay:" + ascii_lower(transaction)
                                                                                    : "pay:" + std::to_string(++payments_);
        push_event(Json{{"id", id},
                        {"kind", "payment"},
                        {"text", std::string(trim_ws(description))},
                        {"timestamp", unix_time_ms()},
                        {"payment",
                         {{"balance", *balance},
                          {"transactionType", payload.value("transactionType", Json())},
                          {"description", description}}}});
    } else if (name == "im-roster") {
        const std::string sid = id_key(payload.value("sessionId", Json()));
        if (sid.empty()) return;
        // At the bound a new session is refused rather than an old one dropped; sessions already
        // held are still updated.
        if (!sessions_.contains(sid) && sessions_.size() >= kMaxSessions) return;
        sessions_[sid] = payload;
    } else if (name == "im-session-remap") {
        const std::string from = id_key(payload.value("tempId", Json()));
        const std::string to = id_key(payload.value("sessionId", Json()));
        auto it = sessions_.find(from);
        if (from.empty() || to.empty() || from == to || it == sessions_.end()) return;
        // Moved out before the erase, which destroys the held value and ends the iterator.
        Json moved = std::move(it->second);
        sessions_.erase(it);
        // at() would throw on a missing member, but a non-empty `to` proves that sessionId is
        // there as a string.
        moved["sessionId"] = payload.at("sessionId");
        sessions_[to] = std::move(moved);
    } else if (name == "teleport-offer" || name == "teleport-request" || name == "voice-call-invite") {
        if (!payload.is_object()) return;
        asks_.push_back(Json{{"kind", name}, {"fromName", text_of(payload, "fromName")}, {"at", unix_time_ms()}});
        if (asks_.size() > kMaxAsks) asks_.erase(asks_.begin());
    } else if (name == "group-membership" || name == "active-group") {
        // The core tells a list once per change: the latest is what a page that comes back needs.
        if (payload.is_object()) record_[name == "group-membership" ? "groups" : "activeGroup"] = payload;
    } else if (name == "region") {
        merge_into(record_["region"], payload);
    } else if (name == "teleport-started" || name == "teleport-progress") {
        // A teleport under way: a page that comes back shows it, with its Cancel.
        const std::string stage = name == "teleport-started" ? "starting" : text_of(payload, "message");
        // Each progress report replaces the stage and its time. The member goes when the teleport
        // finishes, fails or is cancelled.
        record_["teleport"] = Json{{"stage", stage.substr(0, 200)}, {"at", unix_time_ms()}};
    } else if (name == "teleport-failed" || name == "teleport-cancelled") {
        record_.erase("teleport");
    } else if (name == "position" || name == "teleport-finish") {
        if (name == "teleport-finish") record_.erase("teleport");
        if (!payload.is_object()) return;
        if (auto p = payload.find("position"); p != payload.end() && p->is_object()) record_["position"] = *p;
        if (auto r = payload.find("region"); r != payload.end() && r->is_object()) {
            Json region = *r;
            // The name may come under either member. Both are taken out before the merge and the
            // result is put back as "name", so an empty or placeholder name cannot overwrite a
            // known one.
            std::string rname = text_of(region, "name");
            if (rname.empty()) rname = text_of(region, "regionName");
            region.erase("name");
            region.erase("regionName");
            merge_into(record_["region"], region);
            // A teleport-finish naming "Home" leaves the held name as it is, while a position
            // event with that name would store it.
            if (name == "position" || !placeholder_name(rname))
                if (!rname.empty()) record_["region"]["name"] = rname;
        }
    } else if (name == "buddy-online" || name == "buddy-offline") {
        if (payload.is_object()) set_online(payload.value("ids", Json()), name == "buddy-online");
    } else if (name == "buddy-added") {
        const std::string key = id_key(payload.value("id", Json()));
        if (key.empty()) return;
        Json& list = record_["buddies"];
        if (!list.is_array()) list = Json::array();
        for (const Json& b : list)
            if (b.is_object() && id_key(b.value("id", Json())) == key) return;
        if (list.size() >= kMaxBuddies) return;
        const std::string given = text_of(payload, "name");
        // A friend starts offline until a buddy-online event names it. Without a given name the id
        // fills "name" and "displayName" stays empty.
        list.push_back(Json{{"id", key}, {"name", given.empty() ? key : given}, {"displayName", given}, {"online", false}});
    } else if (name == "buddy-removed") {
        const std::string key = id_key(payload.value("id", Json()));
        auto it = record_.find("buddies");
        if (key.empty() || it == record_.end() || !it->is_array()) return;
        Json kept = Json::array();
        for (Json& b : *it)
            if (!(b.is_object() && id_key(b.value("id", Json())) == key)) kept.push_back(std::move(b));
        *it = std::move(kept);
    } else if (name == "names-updated") {
        if (!payload.is_object()) return;
        auto list = payload.find("names");
        if (list == payload.end() || !list->is_array()) return;
        for (const Json& n : *list) {
            const std::string key = n.is_object() ? id_key(n.value("id", Json())) : std::string();
            if (key.empty()) continue;
            // As with people_, the lowest id makes room, not the oldest entry; updating an id
            // already held drops nothing.
            if (!names_.contains(key) && names_.size() >= kMaxNames) names_.erase(names_.begin());
            names_[key] = n;
        }
        // The lines that waited for these names go now.
        if (!waiting_.empty()) settle_waiting(0, false);
    }
}

std::string SessionJournal::note_im(const Json& entry) {
    if (!entry.is_object() || !entry.value("sessionId", Json()).is_string() || !entry.value("message", Json()).is_object())
        return "a line needs a sessionId and a message";
    // The size is that of the whole entry, including members not kept. The replace handler is
    // needed because a plain dump throws on invalid UTF-8.
    if (entry.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxNoteBytes) return "the line is too long";
    Json kept = Json::object();
    for (const char* key : {"sessionId", "message", "participant", "session"})
        if (auto it = entry.find(key); it != entry.end() && !it->is_null()) kept[key] = *it;
    std::lock_guard lock(mutex_);
    // A lost session still has its record, so both tests are needed to refuse notes until the
    // reconnection.
    if (!record_.is_object() || !lost_.empty()) return "no live session";
    // Goes the same way as a received line, so the page's own messages reach the chat log too.
    push_line(im_, std::move(kept), kMaxIm);
    return {};
}

std::string SessionJournal::note_event(const Json& entry) {
    const std::string id = entry.is_object() ? text_of(entry, "eventId") : std::string();
    const Json changes = entry.is_object() ? entry.value("changes", Json()) : Json();
    if (id.empty() || !changes.is_object()) return "an answer needs an eventId and its changes";
    std::lock_guard lock(mutex_);
    if (!record_.is_object() || !lost_.empty()) return "no live session";
    // The match is exact, letter case included, so the page must send the id as the entry holds
    // it.
    auto it = std::find_if(events_.begin(), events_.end(), [&](const Json& e) { return text_of(e, "id") == id; });
    if (it == events_.end()) return "no such entry";
    // Only what an answer changes: whether it was answered, with what words, and whether it was seen.
    for (const char* key : {"dialog", "permission", "prompt", "payment"}) {
        auto part = changes.find(key);
        auto held = it->find(key);
        // The part must be in both the answer and the held entry; an answer cannot add a part the
        // entry never had.
        if (part == changes.end() || !part->is_object() || held == it->end() || !held->is_object()) continue;
        for (const char* field : {"resolved", "seen"})
            if (auto v = part->find(field); v != part->end() && v->is_boolean()) (*held)[field] = *v;
        if (auto v = part->find("response"); v != part->end() && v->is_string() && v->get<std::string>().size() <= kMaxAnswerBytes)
            (*held)["response"] = *v;
    }
    return {};
}

std::string SessionJournal::note_voice(const Json& entry) {
    const Json voice = entry.is_object() ? entry.value("voice", Json()) : Json();
    const std::string call = text_of(voice, "call");
    // text_of gives "" for a missing title as well as an empty one. Just the empty string means
    // the call has ended, so a missing one is refused here.
    if (!voice.is_object() || !voice.value("call", Json()).is_string()) return "a voice note needs the call's title";
    if (call.size() > 256) return "the title is too long";
    std::lock_guard lock(mutex_);
    if (!record_.is_object() || !lost_.empty()) return "no live session";
    if (call.empty()) record_.erase("voice");
    else record_["voice"] = Json{{"call", call}};
    return {};
}

std::string SessionJournal::note_reading(const Json& entry) {
    constexpr std::size_t kMaxIdChars = 64;
    const Json reading = entry.is_object() ? entry.value("reading", Json()) : Json();
    if (!reading.is_object()) return "a reading note needs what was read or shown";
    const Json shown = reading.value("shown", Json());
    const Json read = reading.value("read", Json());
    // An empty string passes: it says that no conversation is shown. Null or absent leaves the
    // earlier value in place.
    if (!shown.is_null() && (!shown.is_string() || shown.get_ref<const std::string&>().size() > kMaxIdChars))
        return "the conversation shown must be a session id";
    std::string sid;
    double at = 0;
    if (!read.is_null()) {
        const Json id = read.is_object() ? read.value("sessionId", Json()) : Json();
        const Json when = read.is_object() ? read.value("at", Json()) : Json();
        if (!id.is_string() || id.get_ref<const std::string&>().empty() || id.get_ref<const std::string&>().size() > kMaxIdChars ||
            !when.is_number() || !std::isfinite(when.get<double>()) || when.get<double>() < 0)
            return "what was read needs a session id and a time";
        sid = id.get<std::string>();
        at = when.get<double>();
    }
    std::lock_guard lock(mutex_);
    if (!record_.is_object() || !lost_.empty()) return "no live session";
    Json& kept = record_["reading"];
    // Gives the member its full shape on the first note, so the code below can rely on `read`
    // being an object.
    if (!kept.is_object()) kept = Json{{"shown", ""}, {"read", Json::object()}};
    if (shown.is_string()) kept["shown"] = shown;
    if (!sid.empty()) {
        // `shown` is stored by now, so the early return for an older mark does not lose it. With a
        // mark at 100, a note at 90 changes nothing here and still returns "".
        Json& marks = kept["read"];
        // A mark never goes back; beyond the bound the oldest mark goes first.
        if (auto it = marks.find(sid); it != marks.end() && it->is_number() && it->get<double>() >= at) return {};
        if (!marks.contains(sid) && marks.size() >= kMaxSessions) {
            // Marks are sorted by session id, not by time, so finding the oldest takes a full
            // pass.
            auto oldest = marks.begin();
            for (auto it = marks.begin(); it != marks.end(); ++it)
                if (it->get<double>() < oldest->get<double>()) oldest = it;
            marks.erase(oldest);
        }
        marks[sid] = at;
    }
    return {};
}

Json SessionJournal::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!record_.is_object()) return Json{{"live", false}};
    Json names = Json::array();
    for (const auto& [k, v] : names_) names.push_back(v);
    Json sessions = Json::array();
    for (const auto& [k, v] : sessions_) sessions.push_back(v);
    // After a loss "live" is false but the record and lines are still given, unlike the bare
    // answer above for no session.
    Json snap{{"live", lost_.empty()}, {"connected", record_}, {"chat", chat_},     {"im", im_},
              {"names", names},        {"events", events_},   {"sessions", sessions}, {"asks", asks_},
              {"trimmed", trimmed_}};
    if (!lost_.empty()) {
        snap["lost"] = lost_;
        snap["lostKind"] = lost_kind_.empty() ? std::string(kSessionConnectionLost) : lost_kind_;
    }
    return snap;
}

void SessionJournal::clear() { record("disconnected", Json::object()); }

SessionJournal& session_journal() {
    static SessionJournal* journal = new SessionJournal();  // events may come until the very end
    return *journal;
}

void install_session_journal() {
    static std::once_flag once;
    // A second set of listeners would store and log every chat line twice.
    std::call_once(once, [] {
        for (const std::string& name : SessionJournal::followed())
            listen_native(std::string(kEventPrefix) + name,
                          [name](const Json& payload) { session_journal().record(name, payload); });
    });
}

}  // namespace zoph
