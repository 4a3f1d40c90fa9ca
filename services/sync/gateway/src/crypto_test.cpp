/*
 * Pins the text forms and digests of the crypto helpers with fixed vectors and small samples.
 * Encoded input is checked both ways: a table lists texts that decode or must be refused, and a
 * round trip covers the byte values 0 to 255. Random values have no fixed answer, so their form is
 * checked, and for codes also how rarely they repeat.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::sync {
namespace {

TEST(CryptoTest, Base64UrlReadsOnlyTheCanonicalForm) {
    // "AB" is 000000 000001 in bits: one byte takes the first eight, and the four left over are
    // not zero, so a second spelling of the same byte is refused. In "AAAAA" the fifth character
    // carries six bits, too few for a byte.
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
    // With a million possible codes, 200 draws rarely repeat; the bound still lets nine draws be
    // repeats.
    EXPECT_GT(codes.size(), 190u);
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(is_uuid_text(*uuid)) << *uuid;
    // In the 8-4-4-4-12 layout index 14 opens the third group, where a UUID keeps its version.
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_FALSE(is_uuid_text("5F0C1C52-8F0E-4D0C-9D5E-0D2A6B1F3C4E"));
    EXPECT_FALSE(is_uuid_text("5f0c1c528f0e4d0c9d5e0d2a6b1f3c4e"));
}

TEST(CryptoTest, DigestsMatchPublishedVectorsAndCompareInConstantTime) {
    // FIPS 180-2, appendix B.1 and B.2.
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room in a 64-byte block for the padding and length, so a second
    // block is hashed.
    EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // RFC 4231: a key shorter than the MAC (case 2), 50 bytes of data (case 3), a key longer than a
    // block (case 6).
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(hmac_sha256(std::string(20, '\xaa'), std::string(50, '\xdd'))),
              "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
    EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
}

}  // namespace
}  // namespace quorvel::sync
