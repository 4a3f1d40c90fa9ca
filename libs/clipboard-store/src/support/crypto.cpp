/*
 * Wraps libcrypto for hashing, keyed hashing, random bytes, Base64 and wiping, and adds hex and
 * UUID text on top. Failures of digests, MACs and the random source end the process, so callers
 * get a result without an error to check. UUIDs are built from random_bytes and to_hex.
 */
#include "quorvel/support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvel {
namespace {

// Never returns, so no caller can go on with a partial digest or unfilled random bytes.
[[noreturn]] void crypto_abort(const char* what) {
    std::fprintf(stderr, "libcrypto failure: %s\n", what);
    std::abort();
}

}  // namespace

// Parts are hashed back to back with no lengths or separators: {"a", "bc"} and {"ab", "c"} give
// the same digest. A caller that needs the boundaries to count must encode them in the parts.
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) crypto_abort("sha256 init");
    for (ByteView part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) crypto_abort("sha256 update");
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        crypto_abort("sha256 final");
    }
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    if (!mac) crypto_abort("hmac fetch");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    // A writable array because the parameter takes a char pointer; the 0 below makes OpenSSL
    // measure the string itself. It must outlive the init call, as params only points to it.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_abort("hmac init");
    for (ByteView part : parts) {
        if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) crypto_abort("hmac update");
    }
    Sha256Digest digest{};
    std::size_t length = 0;
    if (EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
        crypto_abort("hmac final");
    }
    return digest;
}

// Appends to out and keeps what it already holds; the high half of each byte comes first, so 0xa0
// becomes "a0".
void to_hex(ByteView bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
}

std::string to_hex(ByteView bytes) {
    std::string out;
    to_hex(bytes, out);
    return out;
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_abort("random source");
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> raw{};
    random_bytes(raw);
    // Keeps the low four bits and sets the version to 4, so 0xab becomes 0x4b. The next line sets
    // the top two bits to 10, so 0xff becomes 0xbf and that digit is one of 8, 9, a or b.
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
    std::string hex = to_hex(raw);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
    out.resize(4 * ((bytes.size() + 2) / 3));
    if (bytes.empty()) return out;
    // EVP_EncodeBlock takes an int length; encode in slices that stay far below that limit.
    constexpr std::size_t slice = 3 * (1u << 26);
    // The slice is a multiple of 3, so padding can appear only at the very end and the encoded
    // slices join into one valid text.
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += slice) {
        std::size_t n = std::min(slice, bytes.size() - offset);
        int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                       bytes.data() + offset, static_cast<int>(n));
        written += static_cast<std::size_t>(produced);
    }
    out.resize(written);
    return out;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void secure_wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace quorvel
