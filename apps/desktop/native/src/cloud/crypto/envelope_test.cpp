/*
 * Checks the recovery key text and the envelopes sealed under it through the public functions
 * alone. The sealing tests go round through parse_envelope and open_envelope, once with real
 * random nonces and once with a counting source installed in their place. The refusal tests start
 * from one good envelope, change a single thing for most rows, and compare the error text, which
 * shows which check refused it.
 */
#include "cloud/crypto/envelope.hpp"

#include <gtest/gtest.h>

#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/random_source.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "quorvel/model/cloud_records.hpp"

namespace quorvel::crypto {
namespace {

// 32 bytes 0x00..0x1f.
constexpr std::string_view key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Well formed like the first key, so a refusal under it comes from the tag and not from
// parse_recovery_key.
constexpr std::string_view other_key = "HwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Copies the characters out, so the result may outlive a SecretBytes that is only a temporary, as
// in text_of(*open_envelope(...)).
std::string text_of(const SecretBytes& bytes) {
    return std::string(as_text(bytes.view()));
}

TEST(RecoveryKey, TextRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string_view error;  // empty: accepted
    };
    // 43 digits carry 258 bits and a key needs 256, so the last digit must end in two zero bits.
    // "A" is 0 and passes; the "h" of a later row is 33, binary 100001, and leaves 01 over.
    const std::string dashes = std::string(42, '-') + "A";
    // The rows that expect the malformed text all keep 43 characters, so the length check lets
    // them through and the digits themselves are refused.
    const std::vector<Case> cases{
        {"plain", std::string(key), ""},
        {"leading space and trailing line break", " " + std::string(key) + "\r\n", ""},
        {"ideographic space around it", "\u3000" + std::string(key) + "\u3000", ""},
        {"url-safe digits", dashes, ""},
        {"42 characters", std::string(key.substr(0, 42)), recovery_key_text::wrong_length},
        {"44 characters", std::string(key) + "A", recovery_key_text::wrong_length},
        {"a plus", "+" + std::string(key.substr(1)), recovery_key_text::malformed},
        {"padding", std::string(key.substr(0, 42)) + "=", recovery_key_text::malformed},
        {"leftover bits", std::string(key.substr(0, 42)) + "h", recovery_key_text::malformed},
        {"inner space", std::string(key.substr(0, 20)) + " " + std::string(key.substr(21)),
         recovery_key_text::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_recovery_key(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->size(), 32u);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
    EXPECT_EQ(parse_recovery_key(key)->view()[31], 0x1f);
    // 32 bytes need 43 base64url digits when no padding is written.
    std::string fresh = new_recovery_key();
    EXPECT_EQ(fresh.size(), 43u);
    EXPECT_TRUE(parse_recovery_key(fresh));
    EXPECT_NE(fresh, new_recovery_key());
}

// Twelve nonce bytes 0x00..0x0b, then whatever follows.
class CountingSource final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override {
        // The count runs on across calls and wraps from 255 to 0, so a second seal under one
        // source would get another nonce.
        for (auto& b : out) b = next_++;
    }

  private:
    std::uint8_t next_ = 0;
};

TEST(Envelope, SealsWithAFreshNonceAndOpensUnderTheSameBinding) {
    const std::string aad = "env:owner:device:d1";
    auto first = seal_envelope(key, as_bytes("secret text"), as_bytes(aad));
    // The inputs are the same as for the first seal, so the differences below can only come from
    // the nonce.
    auto second = seal_envelope(key, as_bytes("secret text"), as_bytes(aad));
    ASSERT_TRUE(first && second);
    auto a = parse_envelope(*first);
    auto b = parse_envelope(*second);
    ASSERT_TRUE(a && b);
    // Twelve bytes make 16 base64 characters with no padding.
    EXPECT_EQ(a->nonce.size(), 16u);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    // A search that may start only at position 0 is a prefix test; it pins the version and the
    // order in which the members are written.
    EXPECT_EQ(first->rfind(R"({"v":1,"nonce":")", 0), 0u);
    EXPECT_EQ(text_of(*open_envelope(key, *first, as_bytes(aad))), "secret text");
    EXPECT_EQ(text_of(*open_envelope(" " + std::string(key) + "\n", *second, as_bytes(aad))), "secret text");
    // The member order of the JSON does not matter to the reader.
    std::string reordered =
        R"({"ciphertext":")" + a->ciphertext + R"(","nonce":")" + a->nonce + R"(","v":1})";
    EXPECT_EQ(text_of(*open_envelope(key, reordered, as_bytes(aad))), "secret text");
}

TEST(Envelope, AFixedNonceGivesTheCipherItself) {
    CountingSource counting;
    // Declared after the source it installs, so it is destroyed first.
    ScopedRandomSource installed(counting);
    auto sealed = seal_envelope(key, as_bytes(""), {});
    ASSERT_TRUE(sealed);
    auto envelope = parse_envelope(*sealed);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->nonce, base64_encode(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // An empty plaintext seals to its 16-byte tag alone.
    EXPECT_EQ(base64_decode(envelope->ciphertext)->size(), 16u);
}

TEST(Envelope, OpeningRefusesInOrder) {
    const std::string aad = "env:owner:event-1";
    auto sealed = seal_envelope(key, as_bytes("payload"), as_bytes(aad));
    ASSERT_TRUE(sealed);
    Envelope good = *parse_envelope(*sealed);
    // Changes a copy, so the rows do not affect each other, and joins the JSON by hand, which is
    // enough because base64 text needs no escaping.
    auto with = [&](auto change) {
        Envelope e = good;
        change(e);
        return R"({"v":)" + std::to_string(e.version) + R"(,"nonce":")" + e.nonce + R"(","ciphertext":")" +
               e.ciphertext + R"("})";
    };
    Bytes flipped = *base64_decode(good.ciphertext);
    // One bit changes while the length stays at 23 bytes, 7 of payload and 16 of tag, so only the
    // tag check can notice.
    flipped[2] ^= 0x40;
    // Valid base64 for 16 bytes, so it decodes and is refused for its size alone.
    std::string long_nonce = base64_encode(Bytes(16, 7));
    std::string huge(max_envelope_ciphertext_characters + 1, 'A');

    struct Case {
        const char* name;
        std::string json;
        std::string recovery_key;
        std::string aad;
        std::string_view error;  // empty: the decoder's own text
    };
    // Rows with two faults fix the order of the checks: the key "short" would give wrong_length,
    // yet with version 2 or the huge ciphertext the answer is unsupported. "AAAA" decodes to 3
    // bytes, fewer than the 16 of a tag, and is reported as not authentic.
    const std::vector<Case> cases{
        {"not JSON", "{", std::string(key), aad, envelope_text::unreadable},
        {"missing ciphertext", R"({"v":1,"nonce":")" + good.nonce + R"("})", std::string(key), aad,
         envelope_text::unreadable},
        {"an extra key", R"({"v":1,"nonce":"","ciphertext":"","x":1})", std::string(key), aad,
         envelope_text::unreadable},
        {"version 2", with([](Envelope& e) { e.version = 2; }), std::string(key), aad,
         envelope_text::unsupported},
        {"version 2 with a bad key", with([](Envelope& e) { e.version = 2; }), "short", aad,
         envelope_text::unsupported},
        {"too long before the key is read", with([&](Envelope& e) { e.ciphertext = huge; }), "short", aad,
         envelope_text::unsupported},
        {"a bad key", *sealed, "short", aad, recovery_key_text::wrong_length},
        {"a nonce of 16 bytes", with([&](Envelope& e) { e.nonce = long_nonce; }), std::string(key), aad,
         envelope_text::bad_nonce},
        {"a nonce without its padding", with([&](Envelope& e) { e.nonce.pop_back(); }), std::string(key), aad,
         ""},
        {"a flipped byte", with([&](Envelope& e) { e.ciphertext = base64_encode(flipped); }),
         std::string(key), aad, envelope_text::not_authentic},
        {"another key", *sealed, std::string(other_key), aad, envelope_text::not_authentic},
        {"another owner", *sealed, std::string(key), "env:other:event-1", envelope_text::not_authentic},
        {"a ciphertext shorter than a tag", with([](Envelope& e) { e.ciphertext = "AAAA"; }),
         std::string(key), aad, envelope_text::not_authentic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_envelope(c.recovery_key, c.json, as_bytes(c.aad));
        ASSERT_FALSE(opened);
        // Reached by the nonce cut from 16 characters to 15, which base64_decode refuses with its
        // own message; only a word of that message is fixed here.
        if (c.error.empty()) {
            EXPECT_NE(opened.error().message.find("base64"), std::string::npos) << opened.error().message;
        } else {
            EXPECT_EQ(opened.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace quorvel::crypto
