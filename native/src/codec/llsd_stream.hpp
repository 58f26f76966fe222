#pragma once
// An LLSD response body read as it arrives. The elements of chosen arrays (the items of a large
// inventory folder, say) are read straight from the XML as it streams and handed over one at a
// time as JSON as soon as each is complete; only the rest of the document is kept and decoded at
// the end. Nothing of the body is held twice, no tree of the whole document is ever built, and
// an array's elements can be read down to the members their reader needs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/llsd.hpp"

namespace zoph {

class LlsdArrayStream {
public:
    // A pattern is the path from the top value to an array: map keys, and "*" for any element
    // of an array. An element of a matching array goes to `on_element` with the pattern's
    // position in the list and the index of the array element at the first "*" (0 without one).
    using Pattern = std::vector<std::string>;
    using Sink = std::function<void(std::size_t pattern, std::size_t outer, Json&& element)>;

    // `max_bytes` bounds the whole body; `max_kept_bytes` what is held of it at once (a JSON
    // body, which is decoded whole, the document around the arrays, or one text of an element).
    LlsdArrayStream(std::vector<Pattern> patterns, Sink on_element, std::uint64_t max_bytes,
                    std::uint64_t max_kept_bytes);

    // The elements of the pattern's array that are maps come with only these members (their
    // other members are skipped unread); the elements are as they are without a call.
    void keep_members(std::size_t pattern, std::vector<std::string> keys);
    // The body's content type, before the first bytes: one that mentions json reads the body as
    // JSON, as decode_response_body does.
    void set_content_type(std::string_view content_type);
    // Takes the next bytes; false once the body can no longer be read (the reason in error()).
    bool feed(std::string_view bytes);
    // The document without the handed-over elements (their arrays empty), as
    // decode_response_body would read it; a failure when the body was cut short or malformed.
    LlsdResult finish();

    const std::string& error() const { return error_; }
    std::uint64_t bytes_seen() const { return seen_; }

private:
    // An element of the document around the arrays.
    struct Frame {
        std::string name;
        std::vector<std::string> path;  // keys, "*" for array elements; empty for the top value
        bool top = false;               // inside the value tree (not the llsd wrapper)
        std::size_t outer = 0;
        bool has_outer = false;
        std::size_t elements = 0;  // of an array
        std::string key;           // of a map: the key read last
        int split = -1;            // the pattern an array matches
    };
    // An element open inside the element being read from an array.
    struct Node {
        enum class Role : std::uint8_t { Value, Key, Skip } role = Role::Skip;
        enum class Kind : std::uint8_t { Map, Array, Text } kind = Kind::Text;
        std::uint32_t name_at = 0, name_size = 0;  // in names_
        bool has_child = false;       // a text or element child seen (the text is the first child's)
        bool awaiting_value = false;  // a map whose key was read: its value comes next
        std::optional<std::string> encoding;
        Json* value = nullptr;  // where a Value goes
        std::string key;        // a map's key read last
    };

    bool fail(std::string text);
    bool scan(std::string_view bytes, std::size_t& used);
    bool check_kept();
    bool on_open(std::string_view tag, std::string_view name, bool empty);
    bool on_close(std::string_view tag, std::string_view name);
    void on_text(std::string_view text);

    // The element being read from an array.
    bool capture_open(std::string_view tag);
    bool capture_close(std::string_view tag);
    bool capture_markup(std::string_view whole, bool cdata);
    bool capture_end();
    bool end_text_run(bool before_close);
    bool collecting() const;

    std::vector<Pattern> patterns_;
    std::vector<std::vector<std::string>> members_;
    Sink sink_;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t max_kept_ = 0;
    std::uint64_t seen_ = 0;
    enum class Mode { Undecided, Xml, Json } mode_ = Mode::Undecided;
    bool json_type_ = false;
    bool failed_ = false;
    std::string error_;

    std::string pending_;   // bytes not yet scanned (a tag cut by the chunk's end)
    std::string skeleton_;  // the document without the split elements
    std::vector<Frame> frames_;
    bool root_seen_ = false;
    bool in_key_ = false;
    std::string key_text_;

    // The element being read: its open elements, their names end to end, the text run since the
    // last markup and the text of the innermost element, which is a value's text or a key.
    bool capturing_ = false;
    std::size_t capture_pattern_ = 0, capture_outer_ = 0;
    std::vector<Node> nodes_;
    std::string names_;
    std::string run_;
    bool in_run_ = false;
    std::string text_;
    Json element_;
};

}  // namespace zoph
