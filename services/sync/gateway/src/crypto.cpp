/*
 * Wraps OpenSSL's random source, digests and base64 in functions on std::string, and builds
 * one-time codes and UUIDs on them. Strings here hold raw bytes, zeros included, so lengths come
 * from size() and not from a terminator. A failure of the random source is returned as an Outcome,
 * so no code or UUID is made from bytes that were not drawn.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>

namespace quorvel::sync {

Outcome<std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        return internal_failure();
    }
    return bytes;
}

std::string sha256(std::string_view data) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // The buffer has room for the largest digest OpenSSL knows; HMAC reports the length it used,
    // 32 here, and the rest is cut off.
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(mac.data()), &length);
    mac.resize(length);
    return mac;
}

std::string base64(std::string_view bytes) {
    // Three bytes, or a started group of them, become four characters. The extra 1 is for the NUL
    // that EVP_EncodeBlock writes after the text: one byte needs 5 places and returns 4.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<std::string> decode_base64url(std::string_view text) {
    // Four characters carry three bytes, so one left over holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // EVP_DecodeBlock wants whole groups of four and counts the padding as zero bytes. QQ becomes
    // QQ==, decodes to 3 bytes and loses 2 below, which leaves the letter A. QR gives the same
    // byte but encodes back as QQ, so it is refused.
    std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string bytes(standard.size() / 4 * 3, '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (decoded < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // The decoder skips white space and ignores trailing bits; the canonical text is the one that
    // comes back when the bytes are encoded again.
    if (base64url(bytes) != text) return std::nullopt;
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // The sizes must agree first, because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& secret) {
    // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

Outcome<std::string> random_code() {
    // Values of 32 random bits at or above the largest multiple of a million are drawn again, so
    // that no code is more likely than another.
    constexpr std::uint32_t codes = 1'000'000;
    // This is 4294000000, so each code has 4294 values that lead to it.
    constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % codes;
    for (;;) {
        std::uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            return internal_failure();
        if (value >= limit) continue;
        std::string code = std::to_string(value % codes);
        // Leading zeros are put back: 1000042 leaves 42, which becomes 000042.
        return std::string(6 - code.size(), '0') + code;
    }
}

Outcome<std::string> random_uuid() {
    QUORVEL_SYNC_TRY_ASSIGN(std::string bytes, random_bytes(16));
    // The upper half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, 10: two bytes of ff turn into 4f and bf.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The places of the hyphens in the 8-4-4-4-12 form. Upper-case digits are refused, so a
        // UUID has one accepted spelling.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace quorvel::sync
