// The kit against published vectors: FIPS 180-2 (SHA-256), RFC 4231 (HMAC-SHA-256), RFC 5869
// (HKDF), the GCM test cases of its original paper (AES-256), RFC 4648 (base64), RFC 6979 (ECDSA on
// P-256) and RFC 5903 (ECDH on P-256). They are typed in from the documents, so they hold our code
// to the published bytes whatever library it runs on.
#include <gtest/gtest.h>

#include "cloud/crypto/aes_gcm.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/digests.hpp"
#include "cloud/crypto/p256.hpp"
#include "cloud/crypto/random_source.hpp"

namespace quorvel::crypto {
namespace {

// Reads two digits per byte: "cb" gives 12 << 4 | 11 = 203. Setting bit 0x20 lets capital letters
// through as well. The input must hold only hex digits, because nothing is checked, and an odd
// last digit is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return out;
}

std::string hex_of(ByteView bytes) {
    return to_hex(bytes);
}

// Compares digests as hex text, so that a mismatch prints in the same form as the published
// values.
TEST(CryptoKit, Sha256AndHmacVectors) {
    // FIPS 180-2, appendix B: one block, two blocks, a million "a".
    EXPECT_EQ(hex_of(sha256({as_bytes("abc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The message has 56 bytes. With the 0x80 marker and the 8-byte length it needs 65, one more
    // than a block holds, so the padding spills over.
    EXPECT_EQ(hex_of(sha256({as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")})),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, which leaves a last block of padding alone.
    EXPECT_EQ(hex_of(sha256({as_bytes(std::string(1'000'000, 'a'))})),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // RFC 4231: every case; case 5 publishes only the first 128 bits of its MAC.
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        // Expected MAC in hex; it may be a prefix of the full value, and the comparison below
        // adapts to its length.
        const char* mac;
    };
    Bytes counting_key;
    // Builds the 25 bytes 0x01 to 0x19 of case 4.
    for (std::uint8_t b = 0x01; b <= 0x19; ++b) counting_key.push_back(b);
    const std::vector<Case> cases{
        {"RFC 4231 case 1", Bytes(20, 0x0b), to_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2 (a key shorter than the MAC)", to_bytes("Jefe"),
         to_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 3 (50 bytes of data)", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"RFC 4231 case 4 (a 25-byte key)", counting_key, Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"RFC 4231 case 5 (truncated)", Bytes(20, 0x0c), to_bytes("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b"},
        {"RFC 4231 case 6 (key longer than a block)", Bytes(131, 0xaa),
         to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 case 7 (key and data longer than a block)", Bytes(131, 0xaa),
         to_bytes(
             "This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mac = hex_of(hmac_sha256(c.key, {c.data}));
        // The computed MAC is cut to the length of the expected one: 32 hex digits in case 5, and
        // all 64 in the others.
        EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac);
    }
}

// Checks derived keys against the RFC's SHA-256 cases, then the bounds of the output length.
TEST(CryptoKit, HkdfVectors) {
    // The 42 bytes wanted are one full HMAC block of 32 and 10 bytes of a second, so the expansion
    // must chain blocks and cut the last one.
    auto case1 =
        hkdf_sha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(case1);
    EXPECT_EQ(hex_of(case1->view()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // A.2: inputs longer than a block and an output of two blocks and part of a third.
    Bytes ikm, salt, info;
    // The counters are int because the third loop ends at 0x100, which a byte counter would never
    // reach. Each input comes to 80 bytes.
    for (int b = 0x00; b < 0x50; ++b) ikm.push_back(static_cast<std::uint8_t>(b));
    for (int b = 0x60; b < 0xb0; ++b) salt.push_back(static_cast<std::uint8_t>(b));
    for (int b = 0xb0; b < 0x100; ++b) info.push_back(static_cast<std::uint8_t>(b));
    // 82 bytes are 32 + 32 + 18.
    auto case2 = hkdf_sha256(ikm, salt, info, 82);
    ASSERT_TRUE(case2);
    EXPECT_EQ(
        hex_of(case2->view()),
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
        "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    // Runs with neither salt nor info, both of which HKDF treats as optional.
    auto case3 = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
    ASSERT_TRUE(case3);
    EXPECT_EQ(hex_of(case3->view()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // The block counter of HKDF is one byte and starts at 1, so at most 255 blocks of 32 bytes,
    // 8160 in all, can be derived. A length of zero and one past the limit must fail, while the
    // limit itself must work.
    EXPECT_FALSE(hkdf_sha256(Bytes(22, 0x0b), {}, {}, 0));
    EXPECT_FALSE(hkdf_sha256(Bytes(22, 0x0b), {}, {}, hkdf_sha256_max_length + 1));
    EXPECT_TRUE(hkdf_sha256(Bytes(22, 0x0b), {}, {}, hkdf_sha256_max_length));
}

// Each vector is sealed, compared, opened again and then opened with altered input, so both
// directions are held to the published bytes and not just to each other.
TEST(CryptoKit, AesGcmVectors) {
    const std::string key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string plain15 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5a"
        "a0de657ba637b391aafd255";
    const std::string cipher15 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f6"
        "1e639"
        "3ba7a0abcc9f662898015ad";
    struct Case {
        const char* name;
        // All of these are hex text; `sealed` is the ciphertext with the tag appended, matching
        // the layout that the seal function returns.
        std::string key, nonce, plain, aad, sealed;
    };
    // Case 16 takes 120 hex digits of the longer text, which is 60 bytes: three whole AES blocks
    // and one of 12 bytes. It covers a partial last block together with associated data.
    const std::vector<Case> cases{
        {"case 13", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"case 15", key15, "cafebabefacedbaddecaf888", plain15, "",
         cipher15 + "b094dac5d93471bdec1a502270e3cc6c"},
        {"case 16", key15, "cafebabefacedbaddecaf888", plain15.substr(0, 120),
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         cipher15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = aes256_gcm_seal(hex(c.key), hex(c.nonce), hex(c.plain), hex(c.aad));
        ASSERT_TRUE(sealed);
        // An exact comparison is possible because the nonce is an argument, which makes sealing
        // deterministic.
        EXPECT_EQ(hex_of(*sealed), c.sealed);
        auto opened = aes256_gcm_open(hex(c.key), hex(c.nonce), *sealed, hex(c.aad));
        ASSERT_TRUE(opened);
        EXPECT_EQ(hex_of(opened->view()), c.plain);
        // Any flipped bit, in the ciphertext or the tag, and any other associated data are refused.
        for (std::size_t at : {std::size_t(0), sealed->size() - 1}) {
            // A fresh copy for each position, so that exactly one bit differs from the sealed
            // value.
            Bytes altered = *sealed;
            // The last offset always lies in the tag. Offset 0 is the first ciphertext byte, or
            // the first tag byte when the plaintext is empty.
            altered[at] ^= 0x01;
            auto refused = aes256_gcm_open(hex(c.key), hex(c.nonce), altered, hex(c.aad));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), GcmFailure::not_authentic);
        }
        // Key, nonce and sealed bytes are right here, so the refusal can only come from the
        // associated data.
        EXPECT_EQ(aes256_gcm_open(hex(c.key), hex(c.nonce), *sealed, as_bytes("other")).error(),
                  GcmFailure::not_authentic);
    }
    // 16 bytes would be a key for AES-128, which this interface does not offer.
    EXPECT_EQ(aes256_gcm_seal(Bytes(16), Bytes(12), {}, {}).error(), GcmFailure::key_rejected);
    // GCM itself allows other nonce lengths, but only 12 bytes are taken here.
    EXPECT_EQ(aes256_gcm_seal(Bytes(32), Bytes(16), {}, {}).error(), GcmFailure::key_rejected);
    // One byte short of a tag: key and nonce pass, and the length alone gives the refusal.
    EXPECT_EQ(aes256_gcm_open(Bytes(32), Bytes(12), Bytes(15), {}).error(), GcmFailure::not_authentic);
}

// Checks both forms in both directions, then texts that a lenient decoder might let through.
TEST(CryptoKit, Base64BothAlphabetsStrictly) {
    struct Case {
        std::string bytes, standard, url;
    };
    // The prefixes of "foobar" go through each remainder modulo 3, and with it each amount of
    // padding. The last row yields the digits 62, 63, 63, 62, the only values where the two
    // alphabets differ.
    const std::vector<Case> cases{
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xfe", "+//+", "-__-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.standard);
        EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.url);
        EXPECT_EQ(base64_decode(c.standard), to_bytes(c.bytes));
        EXPECT_EQ(base64url_decode(c.url), to_bytes(c.bytes));
    }
    // The refusals have different grounds. "Zg" and "Zg=" have a wrong length; "Zh==" and "Zm9="
    // leave non-zero bits; "Zm9v====" loses two "=" as padding and fails on the third; "Zm=v" and
    // "Zg==Zg==" have one among the digits.
    const std::vector<std::string> standard_refused{
        "Zg",   "Zg=",   "Zh==",   "Zm9=", "Zm9v====", "Z===",
        "====", "Zm 9v", "Zm9v\n", "-__-", "Zg==Zg==", "Zm=v",
    };
    for (const std::string& text : standard_refused) EXPECT_FALSE(base64_decode(text)) << text;
    // "Zm9vY" and "Z" leave a single digit over, which cannot form a byte. "Zh" ends in the digit
    // 33, whose low four bits are 0001 instead of zero.
    const std::vector<std::string> url_refused{"Zg==", "Zg=", "Zh", "Zm9", "Z", "+//+", "Zm 9v", "Zm9vY"};
    for (const std::string& text : url_refused) EXPECT_FALSE(base64url_decode(text)) << text;
}

// Covers key derivation, verification, signing and key agreement, with published values wherever
// the result is deterministic.
TEST(CryptoKit, P256KeysSignaturesAndAgreement) {
    // RFC 6979, A.2.5: the key, and its deterministic signatures over SHA-256, which our verifier
    // must accept (our signer draws random nonces); each published nonce k gives r as the X
    // coordinate of k·G (below the order here, so taken as it is).
    const Bytes d = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    // An uncompressed point: the marker byte 04, then X and Y with 32 bytes each, 65 bytes in all.
    const std::string pub =
        "04"
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    auto derived = p256_public_key(d);
    ASSERT_TRUE(derived);
    EXPECT_EQ(hex_of(*derived), pub);
    struct Deterministic {
        const char* message;
        const char* k;
        const char* r;
        const char* s;
    };
    for (const Deterministic& c : {
             Deterministic{"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
                           "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                           "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
             Deterministic{"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
                           "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
                           "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
         }) {
        SCOPED_TRACE(c.message);
        // The nonce is used as if it were a private scalar, since deriving a public key is the
        // same multiplication by G.
        auto k_point = p256_public_key(hex(c.k));
        ASSERT_TRUE(k_point);
        // Skips the marker byte and takes the 32 bytes of X.
        EXPECT_EQ(hex_of(ByteView(*k_point).subspan(1, 32)), c.r);
        // The verifier takes the raw form, r followed by s in 64 bytes, not a DER structure.
        Bytes signature = hex(std::string(c.r) + c.s);
        EXPECT_TRUE(p256_ecdsa_verify(hex(pub), as_bytes(c.message), signature));
        // Offset 63 is the last byte of s, so r stays correct and the check must still fail.
        signature[63] ^= 0x01;
        EXPECT_FALSE(p256_ecdsa_verify(hex(pub), as_bytes(c.message), signature));
    }
    // A random nonce makes the bytes differ from run to run, so the signature is judged by the
    // verifier instead of a fixed value.
    auto signature = p256_ecdsa_sign(d, as_bytes("sample"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(p256_ecdsa_verify(hex(pub), as_bytes("sample"), *signature));
    EXPECT_FALSE(p256_ecdsa_verify(hex(pub), as_bytes("samples"), *signature));

    // RFC 5903, 8.1: both sides reach the same X coordinate.
    const Bytes i = hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
    const Bytes r = hex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
    auto gi = p256_public_key(i);
    auto gr = p256_public_key(r);
    ASSERT_TRUE(gi && gr);
    EXPECT_EQ(hex_of(*gi),
              "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
              "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
    EXPECT_EQ(hex_of(*gr),
              "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
              "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    // Each side combines its own private scalar with the public key of the other.
    auto shared_i = p256_ecdh(i, *gr);
    auto shared_r = p256_ecdh(r, *gi);
    ASSERT_TRUE(shared_i && shared_r);
    EXPECT_EQ(hex_of(shared_i->view()), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    EXPECT_EQ(hex_of(shared_r->view()), hex_of(shared_i->view()));
}

// A private scalar must lie between 1 and the group order minus 1, and a public key must be a
// point on the curve.
TEST(CryptoKit, P256RefusesWhatIsNoKey) {
    const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    Bytes below_order = order;
    // The last byte of the order is 0x51, so subtracting one needs no borrow.
    below_order.back() -= 1;
    struct Case {
        const char* name;
        Bytes scalar;
        bool valid;
    };
    // The rows sit on both sides of each limit, for the value (zero, the order, one below it) and
    // for the length (23, 24 and 33 bytes).
    const std::vector<Case> cases{
        {"zero", Bytes(32, 0), false},
        {"the group order", order, false},
        {"one below the order", below_order, true},
        {"24 bytes without leading zeros", Bytes(24, 0x11), true},
        {"23 bytes", Bytes(23, 0x11), false},
        {"33 bytes", Bytes(33, 0x01), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p256_public_key(c.scalar).has_value(), c.valid);
    }
    // Eight zero bytes before the 24 make the full 32-byte form. Both spellings are the same
    // number and must give the same public key.
    Bytes padded(8, 0);
    padded.insert(padded.end(), 24, 0x11);
    EXPECT_EQ(*p256_public_key(Bytes(24, 0x11)), *p256_public_key(padded));

    auto pair = p256_generate();
    EXPECT_EQ(pair.private_scalar.size(), 32u);
    Bytes off_curve(pair.public_key.begin(), pair.public_key.end());
    // Changes the lowest bit of Y. Only two values of Y belong to a given X, so the changed point
    // is off the curve.
    off_curve.back() ^= 0x01;
    EXPECT_FALSE(p256_ecdh(pair.private_scalar.view(), off_curve));
    // 33 bytes beginning with 02 have the shape of a compressed point, which the agreement does
    // not accept.
    EXPECT_FALSE(p256_ecdh(pair.private_scalar.view(), Bytes(33, 0x02)));
    // A key that is no point gives false, the same result as a signature that does not match.
    EXPECT_FALSE(p256_ecdsa_verify(off_curve, as_bytes("m"), Bytes(64, 1)));
}

// A source of scripted bytes.
class CountingSource final : public RandomSource {
  public:
    // Hands out consecutive values and continues across calls, going back to 0 after 255.
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
    }

  private:
    std::uint8_t next_ = 0;
};

// Checks that `random_fill` draws from an installed source and goes back to the system's one when
// the scope ends.
TEST(CryptoKit, RandomSourceSeam) {
    // Declared outside the inner block so that it outlives the guard which installs it.
    CountingSource counting;
    std::array<std::uint8_t, 4> bytes{};
    {
        // The guard works by scope: the closing brace destroys it and ends the replacement.
        ScopedRandomSource installed(counting);
        random_fill(bytes);
        EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
    }
    // Two 16-byte draws from the system's source agree with a chance of 1 in 2^128, so the
    // comparison below does not fail by accident.
    std::array<std::uint8_t, 16> first{}, second{};
    random_fill(first);
    random_fill(second);
    EXPECT_NE(first, second);  // the system's source again
}

}  // namespace
}  // namespace quorvel::crypto
