#include "bridge/session/session_journal.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

std::string id_key(const Json& value) { return value.is_string() ? ascii_lower(value.get<std::string>()) : std::string(); }

std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges the members of `extra` into the object at `target` (made an object when it is not).
void merge_into(Json& target, const Json& extra) {
    if (!extra.is_object()) return;
    if (!target.is_object()) target = Json::object();
    for (const auto& [k, v] : extra.items()) target[k] = v;
}

// An entry of the events list that no longer waits for an answer: a notice, a payment, or a prompt
// that was answered.
bool settled(const Json& entry) {
    for (const char* key : {"dialog", "permission", "prompt"}) {
        auto it = entry.find(key);
        if (it != entry.end() && it->is_object()) return it->value("resolved", false) == true;
    }
    return true;
}

// A held line's message: the entry's "message" for an instant message, the line itself for chat.
const Json& message_of(const Json& line) {
    auto it = line.find("message");
    return it != line.end() && it->is_object() ? *it : line;
}

std::string line_id(const Json& line) { return text_of(message_of(line), "id"); }

std::uint64_t line_at(const Json& line) {
    const Json& m = message_of(line);
    auto it = m.find("timestamp");
    if (it == m.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

constexpr const char* kHeadingMark = "# ";

// A teleport's region names its destination ("home", "region") until the region itself tells.
bool placeholder_name(const std::string& name) {
    const std::string n = ascii_lower(std::string(trim_ws(name)));
    return n.empty() || n == "home" || n == "region";
}

}  // namespace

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

void SessionJournal::push_line(std::vector<Json>& list, Json line, std::size_t cap) {
    hold_line(line);
    list.push_back(std::move(line));
    if (list.size() > cap) {
        const auto drop = static_cast<std::ptrdiff_t>(list.size() - cap);
        for (auto it = list.begin(); it != list.begin() + drop; ++it) release_line(*it);
        list.erase(list.begin(), list.begin() + drop);
        trimmed_ = true;
    }
}

void SessionJournal::hold_line(const Json& line) {
    const std::string id = line_id(line);
    if (id.empty()) return;
    const bool early = early_.erase(id) > 0;
    bool& written = written_[id];
    written = written || early;
}

// A line leaves the journal: written now if no page wrote it, and settled for good.
void SessionJournal::release_line(const Json& line) {
    const std::string id = line_id(line);
    settled_ms_ = std::max(settled_ms_, line_at(line));
    auto it = id.empty() ? written_.end() : written_.find(id);
    if (it == written_.end()) return;
    const bool written = it->second;
    written_.erase(it);
    if (written || !record_.is_object()) return;
    const std::string account = id_key(record_.value("agent", Json::object()).value("id", Json()));
    if (to_keep_.empty() || to_keep_.back().account != account) to_keep_.push_back(Kept{account, {}});
    auto& out = to_keep_.back().records;
    if (!line.value("message", Json()).is_object()) {
        if (auto r = chat_log_local_record(line)) out.push_back(std::move(*r));
        return;
    }
    auto groups = record_.find("groups");
    const Json none;
    std::string title;
    auto r = chat_log_im_record(line, ChatLogNames{&names_, groups != record_.end() ? &*groups : &none}, &title);
    if (!r) return;
    if (r->kind == "groups" && first_heading(r->kind + "\n" + r->name + "\n" + kHeadingMark + title))
        out.push_back(ChatLogRecord{r->kind, r->name, kHeadingMark + title});
    out.push_back(std::move(*r));
}

bool SessionJournal::first_heading(const std::string& key) {
    if (headings_.size() >= kMaxHeadings && !headings_.contains(key)) headings_.erase(headings_.begin());
    return headings_.insert(key).second;
}

void SessionJournal::hand_over(std::vector<Kept>& kept) {
    if (kept.empty()) return;
    ChatLogKeeper keeper;
    {
        std::lock_guard lock(mutex_);
        keeper = keeper_;
    }
    if (!keeper) return;
    for (const Kept& k : kept)
        if (!k.records.empty()) keeper(k.account, k.records);
}

void SessionJournal::set_keeper(ChatLogKeeper keeper) {
    std::lock_guard lock(mutex_);
    keeper_ = std::move(keeper);
}

std::vector<bool> SessionJournal::admit(const std::vector<ChatLogWrite>& writes) {
    std::vector<bool> out;
    out.reserve(writes.size());
    std::lock_guard lock(mutex_);
    for (const ChatLogWrite& w : writes) {
        if (w.heading) {
            out.push_back(first_heading(w.record.kind + "\n" + w.record.name + "\n" + w.record.line));
            continue;
        }
        if (w.id.empty()) {
            out.push_back(true);
            continue;
        }
        if (auto it = written_.find(w.id); it != written_.end()) {
            out.push_back(!it->second);
            it->second = true;
            continue;
        }
        if ((w.at != 0 && w.at <= settled_ms_) || early_.contains(w.id)) {
            out.push_back(false);
            continue;
        }
        early_.insert(w.id);
        early_order_.push_back(w.id);
        while (early_order_.size() > kMaxEarly) {
            early_.erase(early_order_.front());
            early_order_.pop_front();
        }
        out.push_back(true);
    }
    return out;
}

void SessionJournal::keep_unwritten() {
    std::vector<Kept> kept;
    {
        std::lock_guard lock(mutex_);
        // Each unwritten line is handed over as it would be when it left, and stays held, written.
        for (const std::vector<Json>* list : {&chat_, &im_}) {
            for (const Json& line : *list) {
                const std::string id = line_id(line);
                auto it = id.empty() ? written_.end() : written_.find(id);
                if (it == written_.end() || it->second) continue;
                release_line(line);
                written_[id] = true;
            }
        }
        kept.swap(to_keep_);
    }
    hand_over(kept);
}

// The oldest settled entry goes first, so that a flood of notices never takes away a prompt that
// can still be answered; only a list of open prompts loses its oldest one.
void SessionJournal::push_event(Json entry) {
    events_.push_back(std::move(entry));
    if (events_.size() <= kMaxEvents) return;
    auto drop = std::find_if(events_.begin(), events_.end(), settled);
    events_.erase(drop != events_.end() ? drop : events_.begin());
    trimmed_ = true;
}

void SessionJournal::forget_lines() {
    // What no page wrote is written as the session's lines go.
    for (const std::vector<Json>* list : {&chat_, &im_})
        for (const Json& line : *list) release_line(line);
    written_.clear();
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
    std::vector<Kept> kept;
    {
        std::lock_guard lock(mutex_);
        record_locked(name, payload);
        kept.swap(to_keep_);
    }
    hand_over(kept);
}

void SessionJournal::record_locked(std::string_view name, const Json& payload) {
    if (name == "connected") {
        if (!payload.is_object()) return;
        // An automatic reconnection of the same resident keeps the lines; a new login starts anew.
        const bool same = record_.is_object() && !lost_.empty() &&
                          id_key(record_.value("agent", Json::object()).value("id", Json())) ==
                              id_key(payload.value("agent", Json::object()).value("id", Json()));
        Json kept = Json::object();
        if (same) {
            for (const char* key : {"balance", "connectedAt"})
                if (auto it = record_.find(key); it != record_.end()) kept[key] = *it;
        } else {
            forget_lines();
        }
        record_ = payload;
        merge_into(record_, kept);
        if (!record_.contains("connectedAt")) record_["connectedAt"] = unix_time_ms();
        lost_.clear();
        return;
    }
    if (name == "disconnected") {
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
            std::erase_if(im_, [&](const Json& e) {
                if (id_key(e.value("sessionId", Json())) != sid) return false;
                release_line(e);
                return true;
            });
            sessions_.erase(sid);
        }
    } else if (name == "event") {
        if (payload.is_object() && payload.value("id", Json()).is_string()) push_event(payload);
    } else if (name == "money-balance") {
        if (!payload.is_object()) return;
        auto balance = payload.find("balance");
        if (balance == payload.end() || !balance->is_number()) return;
        record_["balance"] = *balance;
        const std::string description = text_of(payload, "description");
        if (trim_ws(description).empty()) return;
        // The page names the entry alike from the same report, so that an answer noted by one page
        // finds it; a report without a transaction gets a number of its own.
        const std::string transaction = text_of(payload, "transactionId");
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
        if (!sessions_.contains(sid) && sessions_.size() >= kMaxSessions) return;
        sessions_[sid] = payload;
    } else if (name == "im-session-remap") {
        const std::string from = id_key(payload.value("tempId", Json()));
        const std::string to = id_key(payload.value("sessionId", Json()));
        auto it = sessions_.find(from);
        if (from.empty() || to.empty() || from == to || it == sessions_.end()) return;
        Json moved = std::move(it->second);
        sessions_.erase(it);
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
        record_["teleport"] = Json{{"stage", stage.substr(0, 200)}, {"at", unix_time_ms()}};
    } else if (name == "teleport-failed" || name == "teleport-cancelled") {
        record_.erase("teleport");
    } else if (name == "position" || name == "teleport-finish") {
        if (name == "teleport-finish") record_.erase("teleport");
        if (!payload.is_object()) return;
        if (auto p = payload.find("position"); p != payload.end() && p->is_object()) record_["position"] = *p;
        if (auto r = payload.find("region"); r != payload.end() && r->is_object()) {
            Json region = *r;
            std::string rname = text_of(region, "name");
            if (rname.empty()) rname = text_of(region, "regionName");
            region.erase("name");
            region.erase("regionName");
            merge_into(record_["region"], region);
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
            if (!names_.contains(key) && names_.size() >= kMaxNames) names_.erase(names_.begin());
            names_[key] = n;
        }
    }
}

std::string SessionJournal::note_im(const Json& entry) {
    if (!entry.is_object() || !entry.value("sessionId", Json()).is_string() || !entry.value("message", Json()).is_object())
        return "a line needs a sessionId and a message";
    if (entry.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxNoteBytes) return "the line is too long";
    Json kept = Json::object();
    for (const char* key : {"sessionId", "message", "participant", "session"})
        if (auto it = entry.find(key); it != entry.end() && !it->is_null()) kept[key] = *it;
    std::vector<Kept> handed;
    {
        std::lock_guard lock(mutex_);
        if (!record_.is_object() || !lost_.empty()) return "no live session";
        push_line(im_, std::move(kept), kMaxIm);
        handed.swap(to_keep_);
    }
    hand_over(handed);
    return {};
}

std::string SessionJournal::note_event(const Json& entry) {
    const std::string id = entry.is_object() ? text_of(entry, "eventId") : std::string();
    const Json changes = entry.is_object() ? entry.value("changes", Json()) : Json();
    if (id.empty() || !changes.is_object()) return "an answer needs an eventId and its changes";
    std::lock_guard lock(mutex_);
    if (!record_.is_object() || !lost_.empty()) return "no live session";
    auto it = std::find_if(events_.begin(), events_.end(), [&](const Json& e) { return text_of(e, "id") == id; });
    if (it == events_.end()) return "no such entry";
    // Only what an answer changes: whether it was answered, with what words, and whether it was seen.
    for (const char* key : {"dialog", "permission", "prompt", "payment"}) {
        auto part = changes.find(key);
        auto held = it->find(key);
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
    if (!kept.is_object()) kept = Json{{"shown", ""}, {"read", Json::object()}};
    if (shown.is_string()) kept["shown"] = shown;
    if (!sid.empty()) {
        Json& marks = kept["read"];
        // A mark never goes back; beyond the bound the oldest mark goes first.
        if (auto it = marks.find(sid); it != marks.end() && it->is_number() && it->get<double>() >= at) return {};
        if (!marks.contains(sid) && marks.size() >= kMaxSessions) {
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
    std::call_once(once, [] {
        for (const std::string& name : SessionJournal::followed())
            listen_native(std::string(kEventPrefix) + name,
                          [name](const Json& payload) { session_journal().record(name, payload); });
    });
}

}  // namespace zoph
