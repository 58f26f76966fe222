/*
 * Keeps login credentials sealed in memory and turns a multi-factor hash into a password-protected
 * text record and back. The vault seals JSON text with libsodium under a random process key; its
 * public methods take mutex_, and the helpers ending in _locked expect it to be held. The record
 * functions derive two keys from password and salt, encrypt with an HMAC keystream and
 * authenticate the result, and opening checks the tag before it decrypts. Plain text and keys are
 * overwritten as soon as they are used up.
 */
#include "bridge/session/vault.hpp"
#include "bridge/util.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zoph {

namespace {

// The two labels give independent keys from one master key. Changing either makes existing records
// fail to open.
constexpr std::string_view kEncryptionLabel = "zoph mfa record encryption v1";
constexpr std::string_view kAuthenticationLabel = "zoph mfa record authentication v1";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;
// 49 bytes: the version at 0, the salt at 1 and the tag at 17; the ciphertext starts at 49.
constexpr std::size_t kHeaderBytes = 1 + kSaltBytes + kTagBytes;
// Bounds the input before the decoding and the slow key derivation.
constexpr std::size_t kMaxRecordText = 4096;

std::string_view bytes_view(const unsigned char* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// Record keystream XOR: block i = HMAC(encryption key, salt || i as 32-bit big-endian).
void record_keystream_xor(const MfaRecordKeys& keys, const unsigned char* salt, std::string& data) {
    // XOR undoes itself, so one call encrypts and the same call decrypts. 40 bytes take all 32
    // bytes of block 0 and the first 8 of block 1.
    for (std::size_t off = 0, block = 0; off < data.size(); off += 32, ++block) {
        unsigned char counter[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        auto ks = hmac_sha256(keys.encryption.data(), 32, {bytes_view(salt, kSaltBytes), bytes_view(counter, 4)});
        for (std::size_t j = 0; j < 32 && off + j < data.size(); ++j) data[off + j] = static_cast<char>(data[off + j] ^ ks[j]);
        sodium_memzero(ks.data(), ks.size());
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
        // matches nothing and gives 0, which is refused.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        unsigned long cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, which
        // is below 0x80, so it fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

void wipe_text(std::string& text) {
    // Zeroed before clear(), which by itself only resets the length and leaves the characters in
    // the buffer.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipe_login_secrets(Json& payload) {
    if (!payload.is_object()) return;
    for (const char* key : {"password", "passwd"}) {
        auto it = payload.find(key);
        // get_ref reaches the string inside the payload; wiping a copy would leave the original in
        // place.
        if (it != payload.end() && it->is_string()) wipe_text(it->get_ref<std::string&>());
    }
}

CredentialVault::~CredentialVault() {
    std::lock_guard lock(mutex_);
    wipe_locked();
    sodium_memzero(key_.data(), key_.size());
}

void CredentialVault::draw_key() {
    std::lock_guard lock(mutex_);
    ensure_key_locked();
}

void CredentialVault::ensure_key_locked() {
    // The key is drawn once: a second draw would make what is already sealed impossible to open.
    if (has_key_) return;
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be sealed
    randombytes_buf(key_.data(), key_.size());
    has_key_ = true;
}

void CredentialVault::wipe_locked() {
    if (!sealed_.empty()) sodium_memzero(sealed_.data(), sealed_.size());
    sealed_.clear();
    sealed_.shrink_to_fit();
}

std::vector<unsigned char> CredentialVault::seal_locked(std::string& text) {
    ensure_key_locked();
    // Nonce, authentication code and ciphertext in one buffer: 24 + 16 + text, so 100 bytes of
    // text give 140.
    std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size());
    // A fresh nonce for each seal, because the key stays the same and a nonce must not repeat
    // under it.
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(text.data()),
                          text.size(), out.data(), key_.data());
    // The caller's text is empty after this; just the sealed copy remains.
    wipe_text(text);
    return out;
}

void CredentialVault::store(const Json& payload) {
    std::string text = payload.dump();
    std::lock_guard lock(mutex_);
    // Sealed into a local first, so the held payload is wiped only once its replacement is
    // complete.
    auto sealed = seal_locked(text);
    wipe_locked();
    sealed_ = std::move(sealed);
}

bool CredentialVault::store_unless_logged_out(const Json& payload, const std::atomic<std::uint64_t>& generation,
                                              std::optional<std::uint64_t> expected, const std::function<void()>& also) {
    std::string text = payload.dump();
    std::lock_guard lock(mutex_);
    // clear_for_logout counts up under this same mutex. Either the logout came first and the
    // numbers differ, say 4 against an expected 3, or it comes after the store and wipes what was
    // stored.
    if (expected && generation.load() != *expected) {
        wipe_text(text);
        return false;
    }
    auto sealed = seal_locked(text);
    wipe_locked();
    sealed_ = std::move(sealed);
    // Runs with mutex_ held, which is not recursive, so the callback must not call back into this
    // vault.
    if (also) also();
    return true;
}

std::optional<Json> CredentialVault::open() const {
    std::lock_guard lock(mutex_);
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Covers the empty vault too, and keeps the subtraction below from wrapping around.
    if (!has_key_ || sealed_.size() < overhead) return std::nullopt;
    std::string text(sealed_.size() - overhead, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(text.data()), sealed_.data() + crypto_secretbox_NONCEBYTES,
                                   sealed_.size() - crypto_secretbox_NONCEBYTES, sealed_.data(), key_.data()) != 0) {
        return std::nullopt;
    }
    // Parsing without exceptions lets the plain text be wiped below on failure as well. The
    // returned value still holds the secrets, so wiping them is up to the caller.
    Json value = Json::parse(text, nullptr, false);
    wipe_text(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void CredentialVault::clear() {
    std::lock_guard lock(mutex_);
    wipe_locked();
}

void CredentialVault::clear_for_logout(std::atomic<std::uint64_t>& generation) {
    std::lock_guard lock(mutex_);
    generation.fetch_add(1);
    wipe_locked();
}

bool CredentialVault::empty() const {
    std::lock_guard lock(mutex_);
    return sealed_.empty();
}

std::array<unsigned char, 32> hmac_sha256(const unsigned char* key, std::size_t key_len,
                                          std::initializer_list<std::string_view> parts) {
    std::array<unsigned char, 32> out{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // A writable array because the parameter constructor takes a non-const pointer; the length 0
    // makes it measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    std::size_t len = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key, key_len, params) == 1;
    // The parts are hashed as one run without separators, so {"ab", "c"} equals {"a", "bc"}.
    // Callers keep the boundaries clear by fixed lengths, with at most the last part variable.
    for (auto p : parts) {
        ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
    }
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 32;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) out.fill(0);
    return out;
}

// salt16 must point to 16 readable bytes. The slow PBKDF2 step runs once for the master key, and
// both record keys then cost one HMAC each.
MfaRecordKeys derive_mfa_record_keys(std::string_view password, const unsigned char* salt16) {
    unsigned char master[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt16, static_cast<int>(kSaltBytes),
                      MFA_RECORD_PBKDF2_ITERATIONS, EVP_sha256(), sizeof master, master);
    MfaRecordKeys keys;
    keys.encryption = hmac_sha256(master, sizeof master, {kEncryptionLabel});
    keys.authentication = hmac_sha256(master, sizeof master, {kAuthenticationLabel});
    sodium_memzero(master, sizeof master);
    return keys;
}

std::optional<std::string> seal_mfa_record(std::string_view password, std::string_view mfa_hash) {
    if (password.empty() || mfa_hash.empty()) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    unsigned char salt[kSaltBytes];
    randombytes_buf(salt, sizeof salt);
    auto keys = derive_mfa_record_keys(password, salt);
    std::string cipher(mfa_hash);
    record_keystream_xor(keys, salt, cipher);
    const unsigned char version = 0x01;
    // The tag covers version, salt and ciphertext, so a change to any of them is noticed on
    // opening.
    auto tag = hmac_sha256(keys.authentication.data(), 32,
                           {bytes_view(&version, 1), bytes_view(salt, kSaltBytes), cipher});
    sodium_memzero(&keys, sizeof keys);
    std::string raw;
    raw += static_cast<char>(version);
    raw.append(bytes_view(salt, kSaltBytes));
    raw.append(bytes_view(tag.data(), tag.size()));
    raw += cipher;
    // A 40-byte hash gives 49 + 40 = 89 raw bytes and 120 base64 characters.
    return base64_encode(raw);
}

std::optional<std::string> open_mfa_record(std::string_view password, std::string_view record) {
    if (password.empty()) return std::nullopt;
    auto b = record.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return std::nullopt;
    auto text = record.substr(b, record.find_last_not_of(" \t\r\n\v\f") - b + 1);
    if (text.empty() || text.size() > kMaxRecordText) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    auto decoded = base64_decode(text);
    if (!decoded) return std::nullopt;
    std::string raw = std::move(*decoded);
    // At least 50 bytes, the header and one byte of ciphertext, since sealing refuses an empty
    // hash.
    if (raw.size() < kHeaderBytes + 1 || static_cast<unsigned char>(raw[0]) != 0x01) return std::nullopt;
    // Points into raw, which must stay unchanged until the last use of the salt below.
    const auto* salt = reinterpret_cast<const unsigned char*>(raw.data() + 1);
    auto keys = derive_mfa_record_keys(password, salt);
    std::string cipher = raw.substr(kHeaderBytes);
    auto tag = hmac_sha256(keys.authentication.data(), 32,
                           {std::string_view(raw.data(), 1), bytes_view(salt, kSaltBytes), cipher});
    // Constant-time comparison, done before decrypting. A wrong password and an altered record
    // both end here with no value.
    if (sodium_memcmp(tag.data(), raw.data() + 1 + kSaltBytes, kTagBytes) != 0) {
        sodium_memzero(&keys, sizeof keys);
        return std::nullopt;
    }
    record_keystream_xor(keys, salt, cipher);
    sodium_memzero(&keys, sizeof keys);
    if (!valid_utf8(cipher)) return std::nullopt;
    return cipher;
}

}  // namespace zoph
