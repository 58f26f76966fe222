/*
 * Derives two stable digests from facts about the machine. read_machine_facts gathers the raw
 * values, each left empty when it cannot be had, and compute_machine_identifiers picks among them
 * and hashes the choice with md5_hex. The second step reads nothing from the system, so it can be
 * run on made-up facts. machine_identifiers joins both steps and keeps the result for the life of
 * the process.
 */
#include "platform/machine_id.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace zoph::platform {

namespace {

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// A file that is missing, unreadable or blank on its first line gives nullopt, so callers need not
// tell these cases apart.
std::optional<std::string> read_first_line(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::string t(trim(line));
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::array<std::uint8_t, 6>> first_hardware_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::array<std::uint8_t, 6>> found;
    // The loop ends through its condition, not a return, so the list is freed on every path. The
    // first match in the system's order wins.
    for (auto* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Shorter link-layer addresses could not fill the six bytes; of longer ones only the first
        // six are used.
        if (ll->sll_halen < 6) continue;
        std::array<std::uint8_t, 6> node{};
        bool nonzero = false;
        for (int i = 0; i < 6; ++i) {
            node[i] = ll->sll_addr[i];
            nonzero = nonzero || node[i] != 0;
        }
        if (nonzero) found = node;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest gives the same 32 zeros as a fact that could not be read.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
        return std::string(kZeroIdentifier);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned i = 0; i < len; ++i) {
        // High half first, so byte 0x3F becomes "3f".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

bool usable_hardware_uuid(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return false;
    // Catches the all-zero UUID with or without its dashes.
    if (t.find_first_not_of("0-") == std::string_view::npos) return false;
    if (t.size() == 36) {
        static constexpr std::string_view kAllF = "ffffffff-ffff-ffff-ffff-ffffffffffff";
        bool all_f = true;
        for (std::size_t i = 0; i < 36; ++i) {
            // Lower-casing the input makes the test match upper-case F as well; the dashes must
            // stand in their usual places.
            if (std::tolower(static_cast<unsigned char>(t[i])) != kAllF[i]) all_f = false;
        }
        if (all_f) return false;
    }
    return true;
}

std::array<std::uint8_t, 6> node_value_from_text(std::string_view text) {
    std::array<std::uint8_t, 6> node{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<std::uint8_t>(text[i]);
        if (b == 0) break;
        // Slots wrap modulo 256. For "abcdefg", the seventh byte returns to slot 0, giving 97 +
        // 103 = 200, while slots 1 to 5 hold 98 to 102.
        node[i % 6] = static_cast<std::uint8_t>(node[i % 6] + b);
    }
    return node;
}

MachineFacts read_machine_facts() {
    MachineFacts f;
    f.hardware_uuid = read_first_line("/sys/class/dmi/id/product_uuid");
    f.os_machine_id = read_first_line("/etc/machine-id");
    f.hardware_address = first_hardware_address();
    struct statvfs sv {};
    // A file system id of 0 counts as unknown; otherwise its low 32 bits are kept.
    if (statvfs("/", &sv) == 0 && sv.f_fsid != 0) f.volume_number = static_cast<std::uint32_t>(sv.f_fsid);
    return f;
}

MachineIdentifiers compute_machine_identifiers(const MachineFacts& facts) {
    std::optional<std::array<std::uint8_t, 6>> node;
    // Order of preference: usable hardware UUID, then the system's machine id, then a network
    // address. Changing this order or the trimming changes the mac value a machine reports.
    if (facts.hardware_uuid && usable_hardware_uuid(*facts.hardware_uuid)) {
        node = node_value_from_text(trim(*facts.hardware_uuid));
    } else if (facts.os_machine_id && !facts.os_machine_id->empty()) {
        node = node_value_from_text(*facts.os_machine_id);
    } else {
        node = facts.hardware_address;
    }
    MachineIdentifiers ids;
    // The length is given explicitly, so zero bytes within the node are hashed too.
    ids.mac = node ? md5_hex(std::string_view(reinterpret_cast<const char*>(node->data()), 6))
                   : std::string(kZeroIdentifier);
    if (facts.volume_number) {
        std::uint32_t v = *facts.volume_number;
        // Lowest byte first whatever the processor's byte order: 0x12345678 is hashed as 78 56 34
        // 12.
        char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
        ids.id0 = md5_hex(std::string_view(b, 4));
    } else {
        ids.id0 = std::string(kZeroIdentifier);
    }
    return ids;
}

const MachineIdentifiers& machine_identifiers() {
    // Initialisation of a local static is thread-safe, so simultaneous first callers get one
    // result.
    static const MachineIdentifiers ids = compute_machine_identifiers(read_machine_facts());
    return ids;
}

}  // namespace zoph::platform
