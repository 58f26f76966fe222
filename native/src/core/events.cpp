#include "core/events.hpp"

#include "core/json_text.hpp"

#include <sodium.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zoph {

namespace {

// A registered callback. Calls run outside the registry's lock under `calls` (shared), so a
// removal can wait (exclusive) until no call of it is still running on another thread: whatever
// the callback points at may be destroyed as soon as the removal returns.
template <class F>
struct Entry {
    explicit Entry(F f) : fn(std::move(f)) {}
    F fn;
    std::shared_mutex calls;
    bool removed = false;
};

// The entry whose callback this thread is running: removing it from inside itself must not wait.
thread_local const void* running_entry = nullptr;

template <class F, class... Args>
void call_entry(Entry<F>& e, Args&&... args) {
    std::shared_lock lock(e.calls);
    if (e.removed) return;
    const void* outer = running_entry;
    running_entry = &e;
    try {
        e.fn(std::forward<Args>(args)...);
    } catch (...) {
        running_entry = outer;
        throw;
    }
    running_entry = outer;
}

template <class F>
void retire_entry(const std::shared_ptr<Entry<F>>& e) {
    if (!e) return;
    if (running_entry == e.get()) {
        e->removed = true;  // written under our own shared lock: only this thread calls it now
        return;
    }
    std::unique_lock lock(e->calls);
    e->removed = true;
}

using SinkEntry = Entry<EventSink>;
using ListenerEntry = Entry<NativeListener>;

struct Registry {
    std::mutex mutex;
    int next_id = 1;
    std::map<int, std::shared_ptr<SinkEntry>> sinks;
    std::map<int, std::pair<std::string, std::shared_ptr<ListenerEntry>>> listeners;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Decodes one UTF-8 code point; returns its length or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// Non-ASCII letters and digits; rejects the spaces, punctuation and symbols that text commonly holds.
bool non_ascii_alnum(char32_t cp) {
    if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows, box drawing
    if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
    if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
    if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if (cp >= 0x1F000) return false;                 // emoji and other symbols
    return true;
}

}  // namespace

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(name, i, cp);
        if (len == 0) return false;
        bool ok = cp < 0x80 ? (std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '/' || cp == ':' || cp == '_')
                            : non_ascii_alnum(cp);
        if (!ok) return false;
        i += len;
    }
    return true;
}

bool emit_event(std::string_view full_name, const Json& payload) {
    if (!valid_event_name(full_name)) return false;
    std::string text;
    try {
        if (!append_json_text(payload, text)) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::string name(full_name);
    std::vector<std::shared_ptr<SinkEntry>> sinks;
    std::vector<std::shared_ptr<ListenerEntry>> listeners;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (auto& [id, sink] : r.sinks) sinks.push_back(sink);
        for (auto& [id, entry] : r.listeners)
            if (entry.first == name) listeners.push_back(entry.second);
    }
    for (auto& sink : sinks) call_entry(*sink, name, text);
    for (auto& l : listeners) call_entry(*l, payload);
    return true;
}

int add_event_sink(EventSink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int id = r.next_id++;
    r.sinks.emplace(id, std::make_shared<SinkEntry>(std::move(sink)));
    return id;
}

void remove_event_sink(int id) {
    auto& r = registry();
    std::shared_ptr<SinkEntry> entry;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.sinks.find(id);
        if (it == r.sinks.end()) return;
        entry = std::move(it->second);
        r.sinks.erase(it);
    }
    retire_entry(entry);
}

int listen_native(std::string name, NativeListener listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int id = r.next_id++;
    r.listeners.emplace(id, std::make_pair(std::move(name), std::make_shared<ListenerEntry>(std::move(listener))));
    return id;
}

void unlisten_native(int id) {
    auto& r = registry();
    std::shared_ptr<ListenerEntry> entry;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.listeners.find(id);
        if (it == r.listeners.end()) return;
        entry = std::move(it->second.second);
        r.listeners.erase(it);
    }
    retire_entry(entry);
}

Json nul_terminated_base64(std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\0');
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the encoder's own terminating zero
    return out;
}

}  // namespace zoph
