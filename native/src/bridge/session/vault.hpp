#pragma once
// The credential vault (the last accepted login payload, sealed in memory under a key that
// exists only in this process, for relogin) and the multi-factor record the front end keeps.
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

class CredentialVault {
public:
    CredentialVault() = default;
    ~CredentialVault();
    CredentialVault(const CredentialVault&) = delete;
    CredentialVault& operator=(const CredentialVault&) = delete;

    // Draws the per-process key from the system's random source. Called once at set-up;
    // a vault used before that draws its key on first use.
    void draw_key();

    // Seals the payload's compact JSON text and replaces what the vault held.
    void store(const Json& payload);

    // Stores the payload only while `generation` still equals `expected` (no expectation:
    // always), checked and stored in one critical section so that a logout racing a relogin
    // cannot leave the credentials behind. `also` runs inside the same section after a store.
    bool store_unless_logged_out(const Json& payload, const std::atomic<std::uint64_t>& generation,
                                 std::optional<std::uint64_t> expected, const std::function<void()>& also = {});

    // Opens the sealed payload; none when empty or when it does not open to JSON.
    std::optional<Json> open() const;

    // Overwrites the sealed bytes with zeros and empties the vault.
    void clear();

    // Logout: increments the generation and clears the vault in one critical section.
    void clear_for_logout(std::atomic<std::uint64_t>& generation);

    bool empty() const;

private:
    void ensure_key_locked();
    void wipe_locked();
    std::vector<unsigned char> seal_locked(std::string& text);

    mutable std::mutex mutex_;
    std::array<unsigned char, crypto_secretbox_KEYBYTES> key_{};
    bool has_key_ = false;
    std::vector<unsigned char> sealed_;  // nonce, then the sealed box
};

// Overwrites a text's bytes with zeros and empties it.
void wipe_text(std::string& text);
// Wipes the "password" member of a login payload (and its copy in "passwd", if any).
void wipe_login_secrets(Json& payload);

// The multi-factor record: base64 of 0x01, a 16-byte salt, a 32-byte tag and the ciphertext.
inline constexpr int MFA_RECORD_PBKDF2_ITERATIONS = 600000;
std::optional<std::string> seal_mfa_record(std::string_view password, std::string_view mfa_hash);
std::optional<std::string> open_mfa_record(std::string_view password, std::string_view record);

struct MfaRecordKeys {
    std::array<unsigned char, 32> encryption{};
    std::array<unsigned char, 32> authentication{};
};
MfaRecordKeys derive_mfa_record_keys(std::string_view password, const unsigned char* salt16);

std::array<unsigned char, 32> hmac_sha256(const unsigned char* key, std::size_t key_len,
                                          std::initializer_list<std::string_view> parts);

}  // namespace zoph
