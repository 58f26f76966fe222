/*
 * Builds the input for the object tests and reads back their outcome. Byte helpers assemble motion
 * blocks, which are base64-encoded into instances and wrapped as messages in the shape the
 * dispatcher takes. A test can instead place entries straight into the session's table, or decode
 * a recorded message from the fixture directory. The resulting effects are reduced to short
 * labels, so that their kind and order can be compared in one step.
 */
#pragma once
// Building object-update messages and table entries for the objects room's tests.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/objects/objects.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"

namespace zoph::testing {

inline constexpr const char* kMe = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

inline CircuitState agent_state() {
    CircuitState s;
    s.agent_id = kMe;
    s.session_id = kSession;
    s.dispatch_ms = 1'000'000;
    return s;
}

inline Json message(const char* name, Json blocks) { return Json{{"name", name}, {"blocks", std::move(blocks)}}; }

// A test UUID whose last digits are `n`.
inline std::string uuid(std::uint32_t n) {
    // The text has 36 characters and a NUL, so 40 bytes are enough. A 32-bit number has at most 10
    // decimal digits and fits the 12 places: 10 gives an id ending in 000000000010.
    char buf[40];
    std::snprintf(buf, sizeof buf, "0b1ec700-0000-4000-8000-%012u", n);
    return buf;
}

// Copies the float in the host's byte order, whereas put_u32 writes the low byte first on any
// host. The two agree on a little-endian machine.
inline void put_f32(std::string& out, float v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A motion block of `length` bytes (60 or 76) with the position (and rotation x, y, z).
inline std::string motion(float x, float y, float z, std::size_t length = 60, std::array<float, 3> rot = {0, 0, 0}) {
    std::string b(length, '\0');
    // The two longer forms carry 16 extra bytes in front, so the position starts at byte 16
    // instead of 0.
    const std::size_t at = (length == 76 || length == 140) ? 16 : 0;
    const float v[3] = {x, y, z};
    std::memcpy(&b[at], v, 12);
    // The rotation starts 36 bytes after the position and takes 12, so a block needs at least 48
    // bytes, or 64 with the 16 in front. Shorter lengths would write past the string.
    std::memcpy(&b[at + 36], rot.data(), 12);
    return b;
}

inline Json b64(const std::string& bytes) { return base64_encode(bytes); }

// One ObjectUpdate ObjectData instance.
inline Json full_instance(std::uint32_t local, const std::string& full_id, int pcode, const std::string& motion_bytes,
                          std::uint32_t parent = 0, std::uint32_t flags = 0, int click = 0, int state = 0) {
    return Json{{"ID", local},          {"FullID", full_id},     {"PCode", pcode},       {"ParentID", parent},
                {"UpdateFlags", flags}, {"ClickAction", click},  {"State", state},       {"ObjectData", b64(motion_bytes)}};
}

inline Json object_update(std::vector<Json> instances) {
    return message("ObjectUpdate", Json{{"ObjectData", Json(std::move(instances))}});
}

// Puts an entry straight into the table.
inline ObjectEntry& put(CircuitState& s, std::uint32_t local, std::uint32_t parent, ObjectPos pos, std::uint8_t pcode = kPcodePrim,
                        const std::string& id = "") {
    ObjectEntry e;
    e.id = parse_uuid_bytes(id.empty() ? uuid(local) : id);
    e.local_id = local;
    e.parent_id = parent;
    e.position = pos;
    e.pcode = pcode;
    // Replaces an entry already stored under this local id. Nothing else in the table is touched,
    // so cached_ids does not learn of the object.
    s.objects.table.objects[local] = e;
    return s.objects.table.objects[local];
}

inline std::vector<std::uint8_t> read_fixture(const std::string& path) {
    // A file that cannot be opened gives an empty vector and no error of its own.
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Json decode_fixture(const std::string& path) {
    auto bytes = read_fixture(path);
    auto msg = decode_message(*embedded_message_template(), std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    // A message that does not decode becomes null, which a test can tell apart with is_object().
    return msg ? *msg : Json();
}

inline std::vector<std::string> effect_kinds(const Effects& out) {
    std::vector<std::string> k;
    for (const Effect& e : out) {
        if (e.is<Effect::Emit>()) k.push_back("emit " + e.as<Effect::Emit>().name);
        else if (e.is<Effect::Send>()) k.push_back("send " + e.as<Effect::Send>().name);
        else if (e.is<Effect::ResolveNames>()) k.push_back("names");
        else k.push_back("other");
    }
    return k;
}

}  // namespace zoph::testing
