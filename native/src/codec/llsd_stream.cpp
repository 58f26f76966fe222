#include "codec/llsd_stream.hpp"

#include <pugixml.hpp>

#include "codec/text.hpp"

namespace zoph {

namespace {

// Captured elements are decoded together once this many bytes of them are waiting.
constexpr std::size_t kBatchBytes = 256 * 1024;
// A single tag (or comment) longer than this is not LLSD.
constexpr std::size_t kMaxTagBytes = 1024 * 1024;

constexpr std::string_view kInvalid = "Invalid LLSD XML";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name of an opening or closing tag's element.
std::string_view tag_name(std::string_view tag, bool closing) {
    std::size_t i = closing ? 2 : 1;
    std::size_t end = i;
    while (end < tag.size() && !is_space(tag[end]) && tag[end] != '/' && tag[end] != '>') ++end;
    return tag.substr(i, end - i);
}

// Key text as the document's reader sees it: the predefined and numeric entities resolved.
std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        const std::string_view name = text.substr(i + 1, semi - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            char32_t cp = 0;
            for (char c : name.substr(hex ? 2 : 1)) {
                const int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                           : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                        : -1;
                if (d < 0 || cp > 0x10FFFF) break;
                cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            codec_text::append_utf8(out, cp);
        } else {
            out += text.substr(i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

// Moves the elements of every array of `value` that the pattern names to the sink, from step `at`.
void split_json(Json& value, const LlsdArrayStream::Pattern& pattern, std::size_t at, std::size_t index,
                std::size_t outer, bool has_outer, const LlsdArrayStream::Sink& sink) {
    if (at == pattern.size()) {
        if (!value.is_array()) return;
        for (auto& e : value) sink(index, has_outer ? outer : 0, std::move(e));
        value = Json::array();
        return;
    }
    if (pattern[at] == "*") {
        if (!value.is_array()) return;
        for (std::size_t i = 0; i < value.size(); ++i)
            split_json(value[i], pattern, at + 1, index, has_outer ? outer : i, true, sink);
        return;
    }
    if (!value.is_object()) return;
    auto it = value.find(pattern[at]);
    if (it != value.end()) split_json(*it, pattern, at + 1, index, outer, has_outer, sink);
}

}  // namespace

LlsdArrayStream::LlsdArrayStream(std::vector<Pattern> patterns, Sink on_element, std::uint64_t max_bytes,
                                 std::uint64_t max_kept_bytes)
    : patterns_(std::move(patterns)), sink_(std::move(on_element)), max_bytes_(max_bytes), max_kept_(max_kept_bytes) {}

void LlsdArrayStream::set_content_type(std::string_view content_type) {
    json_type_ = ascii_lower(content_type).find("json") != std::string::npos;
}

bool LlsdArrayStream::fail(std::string text) {
    if (!failed_) error_ = std::move(text);
    failed_ = true;
    return false;
}

bool LlsdArrayStream::feed(std::string_view bytes) {
    if (failed_) return false;
    seen_ += bytes.size();
    if (seen_ > max_bytes_) return fail("Response too large (over " + std::to_string(max_bytes_) + " bytes)");
    pending_.append(bytes);
    if (mode_ == Mode::Undecided) {
        const std::string_view text = codec_text::trim_unicode(pending_);
        if (text.empty()) {
            if (pending_.size() > kMaxTagBytes) return fail(std::string(kInvalid));
            return true;
        }
        mode_ = json_type_ || text.front() == '{' || text.front() == '[' ? Mode::Json : Mode::Xml;
    }
    if (mode_ == Mode::Json) {
        if (pending_.size() > max_kept_) return fail("Response too large (over " + std::to_string(max_kept_) + " bytes)");
        return true;
    }
    return scan();
}

void LlsdArrayStream::on_text(std::string_view text) {
    if (capture_depth_ > 0) {
        batch_ += text;
        return;
    }
    skeleton_ += text;
    if (in_key_) key_text_ += text;
}

bool LlsdArrayStream::scan() {
    const std::string_view p = pending_;
    std::size_t i = 0;
    while (i < p.size()) {
        if (p[i] != '<') {
            std::size_t lt = p.find('<', i);
            if (lt == std::string_view::npos) lt = p.size();
            on_text(p.substr(i, lt - i));
            i = lt;
            continue;
        }
        const std::string_view rest = p.substr(i);
        if (rest.size() == 1) break;  // wait for the rest of the tag
        std::string_view closer;
        if (rest[1] == '!') {
            constexpr std::string_view kComment = "<!--", kCdata = "<![CDATA[";
            if (rest.starts_with(kComment)) closer = "-->";
            else if (rest.starts_with(kCdata)) closer = "]]>";
            else if (kComment.starts_with(rest) || kCdata.starts_with(rest)) break;
            else return fail(std::string(kInvalid));  // document type declarations are refused
        } else if (rest[1] == '?') {
            closer = "?>";
        }
        if (!closer.empty()) {
            const std::size_t end = rest.find(closer, 2);
            if (end == std::string_view::npos) break;
            const std::string_view whole = rest.substr(0, end + closer.size());
            if (closer == "]]>") {
                on_text(whole);
            } else if (capture_depth_ > 0) {
                batch_ += whole;
            } else {
                skeleton_ += whole;
            }
            i += whole.size();
            continue;
        }
        // An element tag: up to the ">" outside quotes.
        std::size_t j = 1;
        char quote = 0;
        for (; j < rest.size(); ++j) {
            const char c = rest[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (j == rest.size()) break;
        const std::string_view tag = rest.substr(0, j + 1);
        const bool closing = tag.size() > 1 && tag[1] == '/';
        const bool ok = closing ? on_close(tag, tag_name(tag, true))
                                : on_open(tag, tag_name(tag, false), tag.size() >= 3 && tag[tag.size() - 2] == '/');
        if (!ok) return false;
        i += tag.size();
    }
    pending_.erase(0, i);
    if (pending_.size() > kMaxTagBytes) return fail(std::string(kInvalid));
    if (skeleton_.size() > max_kept_) return fail("Response too large (over " + std::to_string(max_kept_) + " bytes)");
    if (batch_.size() >= kBatchBytes && capture_depth_ == 0) return flush_batch();
    return true;
}

bool LlsdArrayStream::on_open(std::string_view tag, std::string_view name, bool empty) {
    if (capture_depth_ > 0) {
        batch_ += tag;
        if (!empty && frames_.size() + static_cast<std::size_t>(++capture_depth_) > static_cast<std::size_t>(LLSD_MAX_DEPTH))
            return fail("LLSD XML nested too deeply");
        return true;
    }
    Frame f;
    f.name = std::string(name);
    if (!root_seen_) {
        root_seen_ = true;
        f.top = name != "llsd";
    } else if (!frames_.empty()) {
        Frame& parent = frames_.back();
        if (parent.top && parent.name == "map") {
            if (name == "key") {
                skeleton_ += tag;
                if (empty) {
                    parent.key.clear();
                } else {
                    in_key_ = true;
                    key_text_.clear();
                    frames_.push_back(std::move(f));
                }
                return true;
            }
            f.top = true;
            f.path = parent.path;
            f.path.push_back(parent.key);
            f.outer = parent.outer;
            f.has_outer = parent.has_outer;
        } else if (parent.top && parent.name == "array") {
            if (parent.split >= 0) {
                capture_pattern_ = static_cast<std::size_t>(parent.split);
                capture_outer_ = parent.has_outer ? parent.outer : 0;
                capture_level_ = parent.path.size() + 1;
                batch_meta_.push_back({capture_pattern_, capture_outer_, capture_level_});
                ++parent.elements;
                batch_ += tag;
                capture_depth_ = empty ? 0 : 1;
                return true;
            }
            f.top = true;
            f.path = parent.path;
            f.path.push_back("*");
            f.outer = parent.has_outer ? parent.outer : parent.elements;
            f.has_outer = true;
            ++parent.elements;
        } else if (!parent.top && parent.name == "llsd" && frames_.size() == 1 && parent.elements++ == 0) {
            f.top = true;  // the document's value
        }
    }
    if (f.top && f.name == "array") {
        for (std::size_t k = 0; k < patterns_.size(); ++k) {
            const Pattern& pat = patterns_[k];
            bool match = pat.size() == f.path.size();
            for (std::size_t s = 0; match && s < pat.size(); ++s) match = pat[s] == f.path[s];
            if (match) {
                f.split = static_cast<int>(k);
                break;
            }
        }
    }
    skeleton_ += tag;
    if (!empty) {
        frames_.push_back(std::move(f));
        if (frames_.size() > static_cast<std::size_t>(LLSD_MAX_DEPTH)) return fail("LLSD XML nested too deeply");
    }
    return true;
}

bool LlsdArrayStream::on_close(std::string_view tag, std::string_view name) {
    if (capture_depth_ > 0) {
        batch_ += tag;
        --capture_depth_;
        return true;
    }
    skeleton_ += tag;
    if (frames_.empty() || frames_.back().name != name) return fail(std::string(kInvalid));
    frames_.pop_back();
    if (name == "key" && in_key_ && !frames_.empty()) {
        in_key_ = false;
        frames_.back().key = std::string(codec_text::trim_unicode(decode_entities(key_text_)));
    }
    return true;
}

bool LlsdArrayStream::flush_batch() {
    if (batch_meta_.empty()) return true;
    std::string doc = "<b>" + lossy_utf8(batch_) + "</b>";
    batch_.clear();
    pugi::xml_document parsed;
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    if (!parsed.load_buffer_inplace(doc.data(), doc.size(), options, pugi::encoding_utf8))
        return fail(std::string(kInvalid));
    std::size_t n = 0;
    for (pugi::xml_node c = parsed.first_child().first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (n == batch_meta_.size()) return fail(std::string(kInvalid));
        const Captured& meta = batch_meta_[n++];
        sink_(meta.pattern, meta.outer, llsd_element_to_json(c, static_cast<int>(meta.level)));
    }
    if (n != batch_meta_.size()) return fail(std::string(kInvalid));
    batch_meta_.clear();
    return true;
}

LlsdResult LlsdArrayStream::finish() {
    if (failed_) return LlsdResult::fail(error_);
    if (mode_ == Mode::Json) {
        LlsdResult r = decode_response_body(lossy_utf8(pending_), json_type_ ? "application/json" : "");
        pending_.clear();
        if (!r.ok) return r;
        for (std::size_t k = 0; k < patterns_.size(); ++k) split_json(r.value, patterns_[k], 0, k, 0, false, sink_);
        return r;
    }
    if (mode_ == Mode::Undecided) return decode_response_body("", "");
    if (!pending_.empty() || capture_depth_ > 0 || !flush_batch()) return LlsdResult::fail(failed_ ? error_ : std::string(kInvalid));
    LlsdResult r = decode_response_body(lossy_utf8(skeleton_), "application/llsd+xml");
    skeleton_.clear();
    return r;
}

}  // namespace zoph
