#include "core/events.hpp"

#include <sodium.h>

#include <map>
#include <mutex>
#include <vector>

namespace zoph {

namespace {

struct Registry {
    std::mutex mutex;
    int next_id = 1;
    std::map<int, EventSink> sinks;
    std::map<int, std::pair<std::string, NativeListener>> listeners;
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
        text = payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return false;
    }
    std::string name(full_name);
    std::vector<EventSink> sinks;
    std::vector<NativeListener> listeners;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (auto& [id, sink] : r.sinks) sinks.push_back(sink);
        for (auto& [id, entry] : r.listeners)
            if (entry.first == name) listeners.push_back(entry.second);
    }
    for (auto& sink : sinks) sink(name, text);
    for (auto& l : listeners) l(payload);
    return true;
}

int add_event_sink(EventSink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int id = r.next_id++;
    r.sinks.emplace(id, std::move(sink));
    return id;
}

void remove_event_sink(int id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.erase(id);
}

int listen_native(std::string name, NativeListener listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int id = r.next_id++;
    r.listeners.emplace(id, std::make_pair(std::move(name), std::move(listener)));
    return id;
}

void unlisten_native(int id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.listeners.erase(id);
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
