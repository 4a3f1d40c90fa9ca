#include "crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::sync {
namespace {

TEST(CryptoTest, Base64UrlReadsOnlyTheCanonicalForm) {
    struct Case {
        const char* id;
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"empty", "", std::string()},
        {"one-byte", "AA", std::string(1, '\0')},
        {"url-alphabet", "-_8", std::string("\xfb\xff", 2)},
        {"whole-group", "YWJj", std::string("abc")},
        {"padding", "AA==", std::nullopt},
        {"standard-alphabet", "+/8", std::nullopt},
        {"trailing-bits-set", "AB", std::nullopt},
        {"one-character-left", "AAAAA", std::nullopt},
        {"white-space", "YW Jj", std::nullopt},
        {"other-character", "YW*j", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.id;
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(decode_base64url(base64url(all)), all);
}

TEST(CryptoTest, CodesAreSixDigitsAndUuidsTheirForm) {
    std::set<std::string> codes;
    for (int i = 0; i < 200; ++i) {
        auto code = random_code();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 6u);
        EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
        codes.insert(*code);
    }
    EXPECT_GT(codes.size(), 190u);
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(is_uuid_text(*uuid)) << *uuid;
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_FALSE(is_uuid_text("5F0C1C52-8F0E-4D0C-9D5E-0D2A6B1F3C4E"));
    EXPECT_FALSE(is_uuid_text("5f0c1c528f0e4d0c9d5e0d2a6b1f3c4e"));
}

TEST(CryptoTest, HmacMatchesTheRfc4231Vector) {
    // RFC 4231, test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
}

}  // namespace
}  // namespace quorvel::sync
