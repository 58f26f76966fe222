/*
 * Checks the vault that keeps login details in memory and the sealed record that keeps an MFA hash
 * under a password. The vault tests also cover a logout that overtakes a relogin, told apart by a
 * generation counter the caller owns.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "bridge/session/vault.hpp"

using namespace zoph;

TEST(CredentialVault, StoreOpenClear) {
    CredentialVault vault;
    vault.draw_key();
    EXPECT_FALSE(vault.open());
    vault.store(Json{{"username", "a b"}, {"password", "pw"}});
    EXPECT_EQ(*vault.open(), (Json{{"username", "a b"}, {"password", "pw"}}));
    // A second store replaces the first as a whole; nothing is merged.
    vault.store(Json{{"n", 2}});
    EXPECT_EQ(*vault.open(), (Json{{"n", 2}}));
    vault.clear();
    EXPECT_TRUE(vault.empty());
    EXPECT_FALSE(vault.open());
}

TEST(CredentialVault, LogoutRacingRelogin) {
    CredentialVault vault;
    std::atomic<std::uint64_t> generation{4};
    // The key was not drawn by hand here, and storing works all the same.
    vault.store(Json{{"first", 1}});
    vault.clear_for_logout(generation);
    EXPECT_EQ(generation.load(), 5u);
    bool also_ran = false;
    // A relogin that read generation 4 before the logout stores nothing.
    EXPECT_FALSE(vault.store_unless_logged_out(Json{{"password", "pw"}}, generation, 4, [&] { also_ran = true; }));
    EXPECT_TRUE(vault.empty());
    EXPECT_FALSE(also_ran);
    // The relogin that read 5, the value after the logout, may store, and its callback runs.
    EXPECT_TRUE(vault.store_unless_logged_out(Json{{"password", "pw"}}, generation, 5, [&] { also_ran = true; }));
    EXPECT_TRUE(also_ran);
    // Without an expected generation the check is skipped, and the callback may be left out.
    EXPECT_TRUE(vault.store_unless_logged_out(Json{{"k", 1}}, generation, std::nullopt));
    EXPECT_EQ(*vault.open(), (Json{{"k", 1}}));
}

TEST(CredentialVault, WipesLoginSecrets) {
    Json p{{"password", "hunter2"}, {"username", "u"}};
    wipe_login_secrets(p);
    // The member stays, as an empty string, so later reads still find it.
    EXPECT_EQ(p["password"], "");
    EXPECT_EQ(p["username"], "u");
}

TEST(MfaRecord, SealAndOpen) {
    auto a = seal_mfa_record("pw", "hash-123");
    auto b = seal_mfa_record("pw", "hash-123");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // a new salt every time
    // Spaces and line ends around a record, as a file may add them, are ignored.
    EXPECT_EQ(open_mfa_record("pw", "  " + *a + "\r\n"), "hash-123");
    EXPECT_FALSE(open_mfa_record("other", *a));
    EXPECT_FALSE(open_mfa_record("", *a));
    EXPECT_FALSE(seal_mfa_record("", "h"));
    EXPECT_FALSE(seal_mfa_record("pw", ""));
}

TEST(MfaRecord, RefusedRecords) {
    auto encode = [](const std::string& raw) {
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The length sodium gives includes the closing zero byte, which must not stay in the
        // record.
        out.resize(std::strlen(out.c_str()));
        return out;
    };
    std::string short49(49, '\x01');
    std::string version2 = std::string(1, '\x02') + std::string(60, 'x');
    const std::string rows[] = {encode(short49), encode(version2), std::string(4097, 'A'), "!!not base64!!", ""};
    // Wrong length, wrong first byte, too much text, bad base64 and no text all give an empty
    // result, with no exception.
    for (const auto& r : rows) EXPECT_FALSE(open_mfa_record("pw", r)) << r.substr(0, 20);
}
