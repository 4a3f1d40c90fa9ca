/*
 * Checks the keyed fingerprint against fixed answers, for separation of its parts, and for its
 * textual form.
 */
#include "quorvel/model/dedup_fingerprint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "quorvel/config/cloud_constants.hpp"

namespace quorvel {
namespace {

std::array<std::uint8_t, 32> recovery_key() {
    std::array<std::uint8_t, 32> key{};
    // Fills the key with the bytes 0, 1, 2 up to 31, which makes the known answer reproducible
    // elsewhere.
    std::iota(key.begin(), key.end(), 0);
    return key;
}

// The label enters each fingerprint, so changing it would change the results for the same key and
// parts.
TEST(DedupFingerprint, CloudWideConstantsHaveTheirByteLengths) {
    EXPECT_EQ(cloud_constants::dedup_label, "quorvel-dedup-v1-hmac256");
    // 24 counts the characters without a terminating NUL, which leaves the separator as the only
    // zero byte between label and environment.
    EXPECT_EQ(cloud_constants::dedup_label.size(), 24u);
    EXPECT_EQ(cloud_constants::environment.size(), 45u);
}

// Known answers, worked out independently of this code: HMAC-SHA-256 over
// label \0 environment \0 owner \0 fingerprint.
TEST(DedupFingerprint, MatchesKnownAnswers) {
    auto key = recovery_key();
    EXPECT_EQ(dedup_fingerprint(key, cloud_constants::environment, "acct-1",
                                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
              "1c54a8aadad9005abc2559447d68a9443f17e21518aaac2f0dbf3d5a2262ee71");
    // A key longer than the 64-byte block is hashed first; empty parts keep their separators.
    std::array<std::uint8_t, 100> long_key{};
    std::iota(long_key.begin(), long_key.end(), 0);
    EXPECT_EQ(dedup_fingerprint(long_key, "", "", ""),
              "e445cae44b18cd426223d35ed9acc1808139ea1c7182f8b320f6bf3c12bb3ba7");
}

TEST(DedupFingerprint, SeparatesItsPartsAndIsLowercaseHex) {
    auto key = recovery_key();
    std::string ab_c = dedup_fingerprint(key, "env", "ab", "c");
    // Without separators both calls would hash "abc" after "env".
    EXPECT_NE(ab_c, dedup_fingerprint(key, "env", "a", "bc"));
    EXPECT_NE(dedup_fingerprint(key, "", "", ""), dedup_fingerprint(key, "", "", "x"));
    for (const std::string& value : {ab_c, dedup_fingerprint(key, "", "", "")}) {
        // A SHA-256 digest has 32 bytes, at two hex digits each.
        EXPECT_EQ(value.size(), 64u);
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    }
}

}  // namespace
}  // namespace quorvel
