#pragma once
// The two machine identifiers every login carries: `mac` and `id0`, each the MD5 digest
// (lower-case hex) of a few bytes read from the machine, or 32 "0" when they cannot be read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoph::platform {

struct MachineIdentifiers {
    std::string mac;
    std::string id0;
};

// Computed once per process on first use; later calls answer the stored pair.
const MachineIdentifiers& machine_identifiers();

// The raw facts the pair is computed from (separate so that the rules can be tested).
struct MachineFacts {
    std::optional<std::string> hardware_uuid;         // DMI product UUID, when readable
    std::optional<std::string> os_machine_id;         // /etc/machine-id
    std::optional<std::array<std::uint8_t, 6>> hardware_address;  // first non-loopback, non-zero
    std::optional<std::uint32_t> volume_number;       // of the root file system
};
MachineFacts read_machine_facts();
MachineIdentifiers compute_machine_identifiers(const MachineFacts& facts);

std::string md5_hex(std::string_view bytes);
inline constexpr std::string_view kZeroIdentifier = "00000000000000000000000000000000";

// Whether a hardware UUID text is worth using (not blank, not all zeros, not all F).
bool usable_hardware_uuid(std::string_view text);
// The six node bytes of a text: its UTF-8 bytes added into six slots (up to the first NUL).
std::array<std::uint8_t, 6> node_value_from_text(std::string_view text);

}  // namespace zoph::platform
