/*
 * Reads a response body in chunks and passes the elements of chosen arrays to a sink one by one,
 * so that an XML body's large arrays need not be held whole. The first text that is not blank
 * settles whether the body is JSON or XML. XML is scanned token by token: what lies outside the
 * chosen arrays is copied to skeleton_, while each element inside them is built in element_ and
 * handed over when it closes. JSON is buffered and split when the body ends. finish then decodes
 * what is left, so the returned value has the chosen arrays empty. The first error sticks, and
 * later chunks are refused.
 */
#include "codec/llsd_stream.hpp"

#include <algorithm>
#include <cstring>

#include "codec/text.hpp"

namespace zoph {

namespace {

// A single tag (or comment) longer than this is not LLSD.
constexpr std::size_t kMaxTagBytes = 1024 * 1024;

// The same words as decode_response_body uses, so a caller sees one error text whichever reader
// found the fault.
constexpr std::string_view kInvalid = "Invalid LLSD XML";
constexpr std::string_view kTooDeep = "LLSD XML nested too deeply";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are accepted unchecked, which lets names with non-ASCII letters through
// without decoding them.
bool name_start(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The name of an opening or closing tag's element.
std::string_view tag_name(std::string_view tag, bool closing) {
    // Steps over "<" or "</". The name also ends at "/", so "<array/>" gives "array".
    std::size_t i = closing ? 2 : 1;
    std::size_t end = i;
    while (end < tag.size() && !is_space(tag[end]) && tag[end] != '/' && tag[end] != '>') ++end;
    return tag.substr(i, end - i);
}

// Appends text as the document's reader gives it: line ends as "\n", and with `references` the
// predefined and numeric character references resolved (any other "&" stays as it is).
void append_xml_text(std::string& out, std::string_view text, bool references) {
    // Text with nothing to change is copied in one go; the loop below runs only when there is a CR
    // or a possible reference.
    if (!std::memchr(text.data(), '\r', text.size()) && (!references || !std::memchr(text.data(), '&', text.size()))) {
        out.append(text);
        return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += '\n';
            // CR LF counts as one line end: "a\r\nb" becomes "a\nb", and a lone CR also becomes
            // "\n".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        if (c != '&' || !references) {
            out += c;
            continue;
        }
        // Without a ";" the name stays empty, matches nothing below, and the "&" is kept as plain
        // text.
        const std::size_t semi = text.find(';', i);
        const std::string_view name = semi == std::string_view::npos ? std::string_view() : text.substr(i + 1, semi - i - 1);
        std::optional<char32_t> cp;
        if (name == "amp") cp = '&';
        else if (name == "lt") cp = '<';
        else if (name == "gt") cp = '>';
        else if (name == "quot") cp = '"';
        else if (name == "apos") cp = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            char32_t v = 0;
            bool ok = !digits.empty();
            for (char d : digits) {
                const int n = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                                   : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                                                : -1;
                if (n < 0) ok = false;
                if (!ok) break;
                // Capped just past the last code point, so a long run of digits cannot overflow:
                // 0x110000 times 16 still fits 32 bits. "&#x41;" goes 4, then 4 * 16 + 1 = 65,
                // which is "A".
                v = std::min<char32_t>(v * (hex ? 16 : 10) + static_cast<char32_t>(n), 0x110000);
            }
            if (ok) cp = v > 0x10FFFF ? 0xFFFD : v;
        }
        if (!cp) {
            // Only the "&" is written; the characters after it are read again as ordinary text.
            out += c;
            continue;
        }
        codec_text::append_utf8(out, *cp);
        // Leaves i on the ";", which the loop's own step then passes.
        i = semi;
    }
}

// An opening tag, "<name attr='value' ...>" or "<name .../>": its name, whether it is empty and
// its encoding attribute; false when it is not well formed.
bool read_open_tag(std::string_view tag, std::string_view& name, bool& empty, std::optional<std::string>& encoding) {
    // The caller passes a whole tag, so the last character is the ">" and the scan below stops
    // before it.
    const std::size_t end = tag.size() - 1;  // the ">"
    std::size_t i = 1;
    if (i >= end || !name_start(tag[i])) return false;
    while (i < end && name_char(tag[i])) ++i;
    name = tag.substr(1, i - 1);
    empty = false;
    for (;;) {
        bool spaced = false;
        for (; i < end && is_space(tag[i]); ++i) spaced = true;
        if (i == end) return true;
        if (tag[i] == '/') {
            empty = true;
            // The "/" has to stand directly before the ">": "<a/>" and "<a />" pass, "<a / >" does
            // not.
            return i + 1 == end;
        }
        // Attributes need white space before them, so a name glued to the previous closing quote
        // is refused.
        if (!spaced || !name_start(tag[i])) return false;
        const std::size_t at = i;
        while (i < end && name_char(tag[i])) ++i;
        const std::string_view attribute = tag.substr(at, i - at);
        while (i < end && is_space(tag[i])) ++i;
        if (i == end || tag[i] != '=') return false;
        for (++i; i < end && is_space(tag[i]); ++i) {
        }
        if (i == end || (tag[i] != '"' && tag[i] != '\'')) return false;
        // Only the same kind of quote closes the value, so the other kind may appear inside it.
        const std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos || close >= end) return false;
        // The first encoding attribute counts. emplace makes an empty value differ from a missing
        // attribute, which matters when binary text is read.
        if (attribute == "encoding" && !encoding) {
            encoding.emplace();
            append_xml_text(*encoding, tag.substr(i + 1, close - i - 1), true);
        }
        i = close + 1;
    }
}

// A closing tag, "</name>": its name; false when it is not well formed.
bool read_close_tag(std::string_view tag, std::string_view& name) {
    const std::size_t end = tag.size() - 1;
    std::size_t i = 2;
    if (i >= end || !name_start(tag[i])) return false;
    while (i < end && name_char(tag[i])) ++i;
    name = tag.substr(2, i - 2);
    while (i < end && is_space(tag[i])) ++i;
    // White space is allowed after the name but not before it: "</map >" passes, "</ map>" does
    // not.
    return i == end;
}

// The text made valid UTF-8, as the whole-body reader makes it, into `out`.
void assign_utf8(std::string& out, std::string_view text) {
    // Plain ASCII is valid UTF-8 already, so the usual case skips the conversion.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.assign(text);
    } else {
        out = lossy_utf8(text);
    }
}

// An empty list means that every member is wanted.
bool picked(const std::vector<std::string>& members, std::string_view key) {
    return members.empty() || std::find(members.begin(), members.end(), key) != members.end();
}

// Moves the elements of every array of `value` that the pattern names to the sink, from step `at`.
void split_json(Json& value, const LlsdArrayStream::Pattern& pattern, const std::vector<std::string>& members,
                std::size_t at, std::size_t index, std::size_t outer, bool has_outer, const LlsdArrayStream::Sink& sink) {
    // The pattern is used up, so this value is the chosen array. Elements leave in document order,
    // and elements that are objects first lose the members not asked for; anything nested deeper
    // stays whole.
    if (at == pattern.size()) {
        if (!value.is_array()) return;
        for (auto& e : value) {
            if (e.is_object() && !members.empty()) {
                for (auto it = e.begin(); it != e.end();) it = picked(members, it.key()) ? std::next(it) : e.erase(it);
            }
            sink(index, has_outer ? outer : 0, std::move(e));
        }
        // Leaves an empty array where the moved elements were, as the XML path does. A later
        // pattern naming the same array then finds nothing, so no element is delivered twice.
        value = Json::array();
        return;
    }
    if (pattern[at] == "*") {
        if (!value.is_array()) return;
        // The outermost "*" fixes the outer index and deeper ones keep it. With pattern a, *, b
        // and {"a":[{"b":[1,2]},{"b":[3]}]}, the sink gets 1 and 2 with outer 0, and 3 with outer
        // 1.
        for (std::size_t i = 0; i < value.size(); ++i)
            split_json(value[i], pattern, members, at + 1, index, has_outer ? outer : i, true, sink);
        return;
    }
    if (!value.is_object()) return;
    auto it = value.find(pattern[at]);
    if (it != value.end()) split_json(*it, pattern, members, at + 1, index, outer, has_outer, sink);
}

}  // namespace

// max_bytes limits everything fed in; max_kept_bytes limits separately the buffered JSON, the
// skeleton and a single run of text. members_ takes its size from patterns_, so patterns_ has to
// be initialised first.
LlsdArrayStream::LlsdArrayStream(std::vector<Pattern> patterns, Sink on_element, std::uint64_t max_bytes,
                                 std::uint64_t max_kept_bytes)
    : patterns_(std::move(patterns)),
      members_(patterns_.size()),
      sink_(std::move(on_element)),
      max_bytes_(max_bytes),
      max_kept_(max_kept_bytes) {}

// An index without a pattern is ignored. The list is looked up as each member of a streamed
// element opens, so it must be set before the elements arrive.
void LlsdArrayStream::keep_members(std::size_t pattern, std::vector<std::string> keys) {
    if (pattern < members_.size()) members_[pattern] = std::move(keys);
}

// Has to be called before the first chunk that is not blank, because feed settles on JSON or XML
// there and does not go back on it.
void LlsdArrayStream::set_content_type(std::string_view content_type) {
    json_type_ = ascii_lower(content_type).find("json") != std::string::npos;
}

// Returns false so that callers can pass the failure straight up. A second failure leaves the
// first error text in place.
bool LlsdArrayStream::fail(std::string text) {
    if (!failed_) error_ = std::move(text);
    failed_ = true;
    return false;
}

bool LlsdArrayStream::feed(std::string_view bytes) {
    if (failed_) return false;
    // Counted over all chunks and before any work on this one, so a chunk that crosses the limit
    // delivers no elements.
    seen_ += bytes.size();
    if (seen_ > max_bytes_) return fail("Response too large (over " + std::to_string(max_bytes_) + " bytes)");
    if (mode_ == Mode::Xml && pending_.empty()) {
        // Read in place; only a tag cut by the chunk's end is kept for the next.
        std::size_t used = 0;
        if (!scan(bytes, used)) return false;
        // What scan did not use is the start of a token cut by the chunk's end; the next call goes
        // through the buffer below.
        pending_.assign(bytes.substr(used));
        return check_kept();
    }
    pending_.append(bytes);
    if (mode_ == Mode::Undecided) {
        const std::string_view text = codec_text::trim_unicode(pending_);
        if (text.empty()) {
            // Blank text decides nothing, so it is kept and waited on, but not without limit.
            if (pending_.size() > kMaxTagBytes) return fail(std::string(kInvalid));
            return true;
        }
        // The same test as decode_response_body makes, so both readers take a given body for the
        // same format.
        mode_ = json_type_ || text.front() == '{' || text.front() == '[' ? Mode::Json : Mode::Xml;
    }
    if (mode_ == Mode::Json) {
        if (pending_.size() > max_kept_) return fail("Response too large (over " + std::to_string(max_kept_) + " bytes)");
        return true;
    }
    std::size_t used = 0;
    if (!scan(pending_, used)) return false;
    // Erased only after scan returns, because the views it works on point into pending_.
    pending_.erase(0, used);
    return check_kept();
}

bool LlsdArrayStream::check_kept() {
    // Text is consumed right up to the chunk's end, so what remains is one unfinished tag, comment
    // or CDATA section, and this limits its size rather than the chunk's.
    if (pending_.size() > kMaxTagBytes) return fail(std::string(kInvalid));
    if (skeleton_.size() > max_kept_) return fail("Response too large (over " + std::to_string(max_kept_) + " bytes)");
    return true;
}

// True while the innermost open element is a key or a value made of text. Maps, arrays and skipped
// elements gather nothing.
bool LlsdArrayStream::collecting() const {
    if (nodes_.empty()) return false;
    const Node& n = nodes_.back();
    return n.role == Node::Role::Key || (n.role == Node::Role::Value && n.kind == Node::Kind::Text);
}

void LlsdArrayStream::on_text(std::string_view text) {
    if (capturing_) {
        // Only the text of a value or a key is read; text between elements means nothing.
        if (collecting()) {
            // Kept raw until the run ends, because a chunk may cut a reference or a character in
            // two: "&am" and "p;" only make sense once joined.
            run_ += text;
            in_run_ = true;
        }
        return;
    }
    skeleton_ += text;
    // The key's text goes to the skeleton for the final decode and is gathered here as well, to
    // name the path of the value after it.
    if (in_key_) key_text_ += text;
}

// Takes whole tokens from p and stops before one that is cut off; used tells the caller how much
// is done and is set only on success. Plain text need not be whole and is passed on in pieces.
bool LlsdArrayStream::scan(std::string_view p, std::size_t& used) {
    std::size_t i = 0;
    while (i < p.size()) {
        if (p[i] != '<') {
            const void* lt = std::memchr(p.data() + i, '<', p.size() - i);
            const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - p.data()) : p.size();
            on_text(p.substr(i, end - i));
            // Checked here because run_ grows across chunks and is not part of what check_kept
            // measures.
            if (run_.size() > max_kept_) return fail("Response too large (over " + std::to_string(max_kept_) + " bytes)");
            i = end;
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
            // The closing mark has not arrived yet, so the whole piece is kept and searched again
            // with the next chunk.
            if (end == std::string_view::npos) break;
            const std::string_view whole = rest.substr(0, end + closer.size());
            if (capturing_) {
                if (!capture_markup(whole, closer == "]]>")) return false;
            } else if (closer == "]]>") {
                on_text(whole);
            } else {
                skeleton_ += whole;
            }
            i += whole.size();
            continue;
        }
        // An element tag: up to the ">" outside quotes.
        std::size_t j = 1;
        while (j < rest.size() && rest[j] != '>' && rest[j] != '"' && rest[j] != '\'') ++j;
        if (j == rest.size()) break;
        // A quote came before any ">", so the tag is walked again with quotes tracked: in <a
        // b="x>y"> the first ">" belongs to the value. Tags without quotes skip this.
        if (rest[j] != '>') {
            char quote = 0;
            for (j = 1; j < rest.size(); ++j) {
                const char c = rest[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // No end outside quotes yet; the next call starts again at the "<".
            if (j == rest.size()) break;
        }
        const std::string_view tag = rest.substr(0, j + 1);
        const bool closing = tag.size() > 1 && tag[1] == '/';
        bool ok;
        // capturing_ is looked at anew for each tag, because on_open turns it on and capture_end
        // turns it off while this loop runs.
        if (capturing_) ok = closing ? capture_close(tag) : capture_open(tag);
        else ok = closing ? on_close(tag, tag_name(tag, true))
                          : on_open(tag, tag_name(tag, false), tag.size() >= 3 && tag[tag.size() - 2] == '/');
        if (!ok) return false;
        i += tag.size();
    }
    used = i;
    return true;
}

// Keeps one frame for each open element outside the chosen arrays. A frame marked top is a value
// reached from the document's value through maps and arrays alone, and its path lists the keys and
// "*" steps that lead there. Once an array matches a pattern, its child elements go to the capture
// methods instead.
bool LlsdArrayStream::on_open(std::string_view tag, std::string_view name, bool empty) {
    Frame f;
    f.name = std::string(name);
    if (!root_seen_) {
        root_seen_ = true;
        // Without an "llsd" wrapper the root itself is the document's value and starts with an
        // empty path.
        f.top = name != "llsd";
    } else if (!frames_.empty()) {
        Frame& parent = frames_.back();
        if (parent.top && parent.name == "map") {
            if (name == "key") {
                skeleton_ += tag;
                if (empty) {
                    // An empty key element has no closing tag to set the key, so it is done here.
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
            // The key read last in this map becomes the final step of the value's path.
            f.path.push_back(parent.key);
            f.outer = parent.outer;
            f.has_outer = parent.has_outer;
        } else if (parent.top && parent.name == "array") {
            if (parent.split >= 0) {
                // An element of a chosen array: read from here on as it streams.
                capture_pattern_ = static_cast<std::size_t>(parent.split);
                capture_outer_ = parent.has_outer ? parent.outer : 0;
                ++parent.elements;
                capturing_ = true;
                nodes_.clear();
                names_.clear();
                element_ = Json();
                // The same tag opens the captured element. Its markup does not reach skeleton_,
                // which is why the array is empty in the final value.
                return capture_open(tag);
            }
            f.top = true;
            f.path = parent.path;
            f.path.push_back("*");
            // Below the first array this is the element's index there, taken before the count goes
            // up; deeper arrays pass it on unchanged.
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
            // A match needs the same length and the same steps. In {"a":[{"b":[]}]} the inner
            // array has the path a, *, b. The first matching pattern wins.
            bool match = pat.size() == f.path.size();
            for (std::size_t s = 0; match && s < pat.size(); ++s) match = pat[s] == f.path[s];
            if (match) {
                f.split = static_cast<int>(k);
                break;
            }
        }
    }
    skeleton_ += tag;
    // An element written as "<x/>" gets no frame, since no closing tag will come to remove it.
    if (!empty) {
        frames_.push_back(std::move(f));
        if (frames_.size() > static_cast<std::size_t>(LLSD_MAX_DEPTH)) return fail(std::string(kTooDeep));
    }
    return true;
}

bool LlsdArrayStream::on_close(std::string_view tag, std::string_view name) {
    skeleton_ += tag;
    // Closing tags must match the innermost open element; this also catches one with nothing open.
    if (frames_.empty() || frames_.back().name != name) return fail(std::string(kInvalid));
    frames_.pop_back();
    if (name == "key" && in_key_ && !frames_.empty()) {
        in_key_ = false;
        std::string key;
        // References are resolved and the ends trimmed as the whole-body reader does, so patterns
        // are compared with the same key that appears in the result.
        append_xml_text(key, key_text_, true);
        frames_.back().key = std::string(codec_text::trim_unicode(key));
    }
    return true;
}

// The element read from an array becomes JSON as the whole-body reader makes it: a map's
// members are its key elements each with the element after it (other elements where a key
// belongs, and a key without a value, count for nothing), an array's members are its elements,
// and any other element is a value of its text, which is its first child when that is text
// (white space alone only when it is the element's only content).
bool LlsdArrayStream::end_text_run(bool before_close) {
    // Text sets in_run_ only while an element is collecting, and tags, comments and CDATA sections
    // all end the run first, so the innermost node is still the one the text belongs to.
    if (!in_run_) return true;
    in_run_ = false;
    Node& n = nodes_.back();
    const bool blank = std::all_of(run_.begin(), run_.end(), is_space);
    // Blank text counts only as sole content: "<string> </string>" gives one space, while in
    // "<string> <!--c-->x</string>" the space is dropped and "x" becomes the text.
    if (!blank || (before_close && !n.has_child)) {
        // Later text is ignored once there is a child: "a<b/>c" gives "a".
        if (!n.has_child) {
            text_.clear();
            append_xml_text(text_, run_, true);
        }
        n.has_child = true;
    }
    run_.clear();
    return true;
}

bool LlsdArrayStream::capture_markup(std::string_view whole, bool cdata) {
    if (!end_text_run(false)) return false;
    // Comments and processing instructions end a run of text but do not count as a child.
    if (!cdata || nodes_.empty()) return true;
    if (collecting() && !nodes_.back().has_child) {
        text_.clear();
        // Cuts off the 9 characters of "<![CDATA[" and the 3 of "]]>": for "<![CDATA[ab]]>", 14
        // long, 2 characters from position 9. References are not resolved inside CDATA.
        append_xml_text(text_, whole.substr(9, whole.size() - 12), false);
    }
    nodes_.back().has_child = true;
    return true;
}

// Adds a node for the element and decides from its parent whether it is a value, a key or skipped.
// Skipped elements still go through the tag checks, so malformed markup within them fails the
// body.
bool LlsdArrayStream::capture_open(std::string_view tag) {
    std::string_view name;
    bool empty = false;
    std::optional<std::string> encoding;
    if (!read_open_tag(tag, name, empty, encoding)) return fail(std::string(kInvalid));
    if (!end_text_run(false)) return false;
    Node n;
    // The names of open nodes stand end to end in names_, and each node remembers its own piece;
    // this saves a string for every element.
    n.name_at = static_cast<std::uint32_t>(names_.size());
    n.name_size = static_cast<std::uint32_t>(name.size());
    if (nodes_.empty()) {
        n.role = Node::Role::Value;
        n.value = &element_;
    } else {
        Node& parent = nodes_.back();
        parent.has_child = true;
        // Whatever lies inside a skipped element, a key or a text value is not part of the result.
        if (parent.role != Node::Role::Value || parent.kind == Node::Kind::Text) {
            n.role = Node::Role::Skip;
        } else if (parent.kind == Node::Kind::Array) {
            n.role = Node::Role::Value;
            parent.value->push_back(nullptr);
            // The pointer stays good because nothing more is added to this array until the child
            // has closed.
            n.value = &parent.value->back();
        } else if (!parent.awaiting_value) {
            // A map expects a key here, so any other element is passed over.
            n.role = name == "key" ? Node::Role::Key : Node::Role::Skip;
        } else {
            parent.awaiting_value = false;
            // The members of the element itself may be chosen; what lies deeper is read whole.
            if (nodes_.size() == 1 && !picked(members_[capture_pattern_], parent.key)) {
                n.role = Node::Role::Skip;
            } else {
                n.role = Node::Role::Value;
                n.value = &(*parent.value)[parent.key];
            }
        }
    }
    if (n.role == Node::Role::Value) {
        if (name == "map") {
            n.kind = Node::Kind::Map;
            *n.value = Json::object();
        } else if (name == "array") {
            n.kind = Node::Kind::Array;
            *n.value = Json::array();
        } else {
            n.encoding = std::move(encoding);
        }
    }
    names_ += name;
    nodes_.push_back(std::move(n));
    // One text buffer is enough, since children of a collecting element are skipped. They must not
    // clear it: in "a<b/>c" the "a" is still needed at the end.
    if (collecting()) text_.clear();
    if (empty) return capture_end();
    // Levels outside and inside the captured element count together, so streaming does not allow
    // deeper nesting than LLSD_MAX_DEPTH.
    if (frames_.size() + nodes_.size() > static_cast<std::size_t>(LLSD_MAX_DEPTH)) return fail(std::string(kTooDeep));
    return true;
}

bool LlsdArrayStream::capture_close(std::string_view tag) {
    std::string_view name;
    if (!read_close_tag(tag, name)) return fail(std::string(kInvalid));
    // Ends the run with before_close set, the one case where blank text may become the value.
    if (!end_text_run(true)) return false;
    const Node& n = nodes_.back();
    if (std::string_view(names_).substr(n.name_at, n.name_size) != name) return fail(std::string(kInvalid));
    return capture_end();
}

// Finishes the innermost node, for closing tags and empty elements alike. Text is converted by the
// function the whole-body reader uses, so both give the same JSON.
bool LlsdArrayStream::capture_end() {
    Node& n = nodes_.back();
    const std::string_view name = std::string_view(names_).substr(n.name_at, n.name_size);
    const bool has_text = n.has_child && collecting();
    if (n.role == Node::Role::Value && n.kind == Node::Kind::Text) {
        *n.value = llsd_scalar_to_json(name, has_text ? std::string_view(text_) : std::string_view(), n.encoding);
    } else if (n.role == Node::Role::Key) {
        // The key role is given only to children of a map value, so the node below is that map; it
        // now takes the next element as the value for this key.
        Node& map = nodes_[nodes_.size() - 2];
        assign_utf8(map.key, codec_text::trim_unicode(has_text ? std::string_view(text_) : std::string_view()));
        map.awaiting_value = true;
    }
    // Cut back before pop_back, which ends the life of the node n refers to.
    names_.resize(n.name_at);
    nodes_.pop_back();
    if (!nodes_.empty()) return true;
    capturing_ = false;
    // The last node is gone, so the element is complete; it is moved to the sink, and element_ is
    // reset for the next one.
    sink_(capture_pattern_, capture_outer_, std::move(element_));
    element_ = Json();
    return true;
}

// Call once after the last chunk. An XML body has delivered its elements by now, while a JSON body
// delivers them here, and only if it parses as a whole.
LlsdResult LlsdArrayStream::finish() {
    if (failed_) return LlsdResult::fail(error_);
    if (mode_ == Mode::Json) {
        LlsdResult r = decode_response_body(lossy_utf8(pending_), json_type_ ? "application/json" : "");
        pending_.clear();
        if (!r.ok) return r;
        for (std::size_t k = 0; k < patterns_.size(); ++k)
            split_json(r.value, patterns_[k], members_[k], 0, k, 0, false, sink_);
        return r;
    }
    // Nothing but blanks came in, which gives {} as for an empty body.
    if (mode_ == Mode::Undecided) return decode_response_body("", "");
    // An unfinished tag or captured element means the body was cut short. Elements left open
    // outside the chosen arrays show up when the skeleton is parsed.
    if (!pending_.empty() || capturing_) return LlsdResult::fail(std::string(kInvalid));
    LlsdResult r = decode_response_body(lossy_utf8(skeleton_), "application/llsd+xml");
    skeleton_.clear();
    return r;
}

}  // namespace zoph
