#pragma once
// A received datagram read in place: its header, its appended acknowledgements and, for every
// block of its template message, the instances as byte spans of their fields. Nothing is
// converted until a reader asks for it, so the receive path pays only for the fields its arm
// reads; to_json() gives exactly the MessageJson that decode_message gives for the same bytes.
// Decoded with the rest of the codec (codec/mod.cpp): pure, no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/mod.hpp"
#include "codec/template.hpp"
#include "core/json.hpp"

namespace zoph {

class MessageView;

// One instance of a block: the fields that were read (every field of the block, or those before
// the point where the body ended). A field that was not read reads as absent.
class InstanceView {
public:
    InstanceView() = default;

    // The index of a field by name in the block (the last field of a repeated name, as in the
    // JSON form), or none when the block has no such field or it was not read. One probe of the
    // block's table of names (BlockDef::field_index).
    std::optional<std::size_t> index(std::string_view field) const {
        if (!block_) return std::nullopt;
        const std::uint16_t i = block_->field_index(field);
        if (i == kNoField || i >= read_ || !present(i)) return std::nullopt;
        return i;
    }
    bool has(std::string_view field) const { return index(field).has_value(); }
    const FieldDef& field_def(std::size_t i) const { return block_->fields[i]; }
    // The field's bytes as on the wire; for a Variable field its data without the length.
    std::span<const std::uint8_t> field_bytes(std::size_t i) const;

    // Integer fields (U8 to U64, S8 to S64, BOOL, IPPORT) as their value; none for other types or
    // an absent field. S fields are sign-extended, U64 keeps all its bits.
    std::optional<std::int64_t> integer(std::string_view field) const;
    // F32 and F64 as the decoder gives them (NaN and infinities are 0); none otherwise.
    std::optional<double> real(std::string_view field) const;
    // The 16 bytes of an LLUUID field.
    std::optional<std::span<const std::uint8_t, 16>> uuid(std::string_view field) const;
    // The data of a Fixed or Variable field.
    std::optional<std::span<const std::uint8_t>> data(std::string_view field) const;
    // The same readers by the index of a field that was read (from index()).
    std::optional<std::int64_t> integer_at(std::size_t i) const;
    std::optional<double> real_at(std::size_t i) const;
    std::optional<std::span<const std::uint8_t, 16>> uuid_at(std::size_t i) const;
    std::optional<std::span<const std::uint8_t>> data_at(std::size_t i) const;
    // The field's value in MessageJson form (null when absent).
    Json json(std::string_view field) const;
    Json field_json(std::size_t i) const;
    // The instance object of the JSON form.
    Json to_json() const;

private:
    friend class BlockView;
    bool present(std::size_t i) const { return spans_[2 * i + 1] != 0xFFFFFFFF; }
    const MessageView* message_ = nullptr;
    const BlockDef* block_ = nullptr;
    const std::uint32_t* spans_ = nullptr;  // offset and length of each field read, in pairs
    std::size_t read_ = 0;
};

// The instances of one block (none for a block the message lacks or that the body did not reach).
class BlockView {
public:
    BlockView() = default;
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    InstanceView operator[](std::size_t i) const;
    // The first instance, or an instance without fields.
    InstanceView first() const { return count_ ? (*this)[0] : InstanceView(); }

    class iterator {
    public:
        iterator(const BlockView* b, std::size_t i) : b_(b), i_(i) {}
        InstanceView operator*() const { return (*b_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }

    private:
        const BlockView* b_;
        std::size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

private:
    friend class MessageView;
    const MessageView* message_ = nullptr;
    const BlockDef* def_ = nullptr;
    std::size_t first_ = 0;  // index of the first instance
    std::size_t count_ = 0;
};

class MessageView {
public:
    std::uint8_t flags() const { return flags_; }
    std::uint32_t seq() const { return seq_; }
    bool reliable() const { return (flags_ & PACKET_FLAG_RELIABLE) != 0; }
    const std::vector<std::uint32_t>& acks() const { return acks_; }
    std::uint32_t id() const { return id_; }
    // The template entry, or null for a number the template lacks.
    const MessageDef* def() const { return def_; }
    // The message name; empty for an unknown number.
    std::string_view name() const;

    // A block by name (exact); empty when the template message has none of that name or the body
    // ended before it.
    BlockView block(std::string_view name) const;
    // Whether the block is in the decoded form at all (also when it has no instances).
    bool has_block(std::string_view name) const;

    // The MessageJson of decode_message.
    Json to_json() const;

    // The message bytes (header included, zero-coding undone, acknowledgements removed).
    std::span<const std::uint8_t> bytes() const {
        return zero_decoded_ ? std::span<const std::uint8_t>(decoded_) : outside_;
    }

private:
    friend class BlockView;
    friend class InstanceView;
    friend bool decode_view(const MessageTemplate&, std::span<const std::uint8_t>, MessageView&);
    friend bool view_of_json(const MessageTemplate&, const Json&, MessageView&);

    struct Instance {
        std::uint32_t span;  // index of its first offset/length pair in spans_
        std::uint32_t read;  // fields read (a field of a view made from JSON may be absent: kAbsent)
    };
    static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;  // the length of an absent field
    struct Block {
        std::uint32_t first;  // index of its first instance in instances_
        std::uint32_t count;
    };

    std::uint8_t flags_ = 0;
    std::uint32_t seq_ = 0;
    std::uint32_t id_ = 0;
    std::vector<std::uint32_t> acks_;
    const MessageDef* def_ = nullptr;
    bool zero_decoded_ = false;
    Bytes decoded_;                            // the zero-decoded copy
    std::span<const std::uint8_t> outside_;    // the caller's bytes when no copy was needed
    std::size_t blocks_present_ = 0;           // template blocks in the decoded form, in order
    std::vector<Block> blocks_;
    std::vector<Instance> instances_;
    std::vector<std::uint32_t> spans_;
};

// Reads a datagram into `view` (whose storage is reused), by the same rules as decode_datagram
// and decode_message; false where they give none (the datagram is dropped). A datagram without
// zero-coding is not copied: the view then refers to `datagram`, which must outlive its use.
bool decode_view(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram, MessageView& view);
std::optional<MessageView> decode_view(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram);

// The view of a message held only in its JSON form (a test's message, or one made by hand): the
// blocks and instances as given (an instance list that is not an array has no instances), each
// field present in an instance read by the encoder's rules for its type, and a field the instance
// lacks absent, as it is in the JSON form. False when the template has no message of its name.
bool view_of_json(const MessageTemplate& tmpl, const Json& message, MessageView& view);

}  // namespace zoph
