/*
 * Checks the blob format from outside, through sealing and opening alone, using fixed keys filled
 * with one repeated byte.
 */
#include "platform/linux/sealed_blob.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::linux_desktop {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key;
    key.fill(fill);
    return key;
}

TEST(SealedBlob, RoundTripsUnderItsKeyOnly) {
    auto key = key_of(7);
    Bytes plain = to_bytes("thirty-two bytes of database key");
    auto blob = seal_blob(key, plain, "Quorvel database");
    ASSERT_TRUE(blob);
    // Magic, length field, description, nonce, ciphertext and tag: 4 + 2 + 16 + 12 + 32 + 16 = 82
    // bytes. GCM adds no padding.
    EXPECT_EQ(blob->size(), 4 + 2 + 16 + 12 + plain.size() + 16);
    // search() returning the end means the plaintext appears nowhere in the blob.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());
    auto opened = open_sealed_blob(key, *blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // A fresh nonce every time.
    EXPECT_NE(*seal_blob(key, plain, "Quorvel database"), *blob);
    EXPECT_FALSE(open_sealed_blob(key_of(8), *blob));
    // Empty data with an empty description is still a valid blob.
    EXPECT_TRUE(open_sealed_blob(key, *seal_blob(key, {}, "")));
}

TEST(SealedBlob, AnyChangedOrCutByteFails) {
    auto key = key_of(1);
    auto blob = *seal_blob(key, to_bytes("secret"), "Quorvel database");
    // Flipping one bit per position covers each field; changes to the magic or length bytes are
    // refused before decryption.
    for (std::size_t at = 0; at < blob.size(); ++at) {
        Bytes changed = blob;
        changed[at] ^= 0x20;  // the description too: it is associated data
        EXPECT_FALSE(open_sealed_blob(key, changed)) << "byte " << at;
    }
    // Sizes 0 and 5 fail the first length check, while the blob short by one byte reaches the tag
    // check.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, blob.size() - 1}) {
        Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(open_sealed_blob(key, cut)) << size;
    }
    Bytes description_too_long = blob;
    // Claims 65535 description bytes in a 56-byte blob, which must be refused without reading past
    // its end.
    description_too_long[4] = 0xff;
    description_too_long[5] = 0xff;
    EXPECT_FALSE(open_sealed_blob(key, description_too_long));
}

}  // namespace
}  // namespace quorvel::linux_desktop
