/*
 * Builds and opens self-describing encrypted blobs with OpenSSL's EVP interface. Sealing lays out
 * the whole blob first and encrypts directly into it, with the header fed to the cipher as
 * associated data. Opening reverses this: lengths are checked before any offset is used, and
 * plaintext is returned only after the tag has matched. Refusals when opening share one message,
 * so callers cannot tell a wrong key from damage.
 */
#include "platform/linux/sealed_blob.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop {

namespace {

constexpr std::string_view magic = "QVS1";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// The argument must fit an int, the length type EVP takes; seal_blob() caps the plaintext at
// 0x7fffffff for this.
int as_int(std::size_t n) {
    return static_cast<int>(n);
}

}  // namespace

Result<Bytes> seal_blob(WrappingKeyView key, ByteView plaintext, std::string_view description) {
    if (description.size() > 0xffff) return fail("The description is too long to seal");
    if (plaintext.size() > 0x7fffffff) return fail("The data is too large to seal");
    Bytes blob(magic.begin(), magic.end());
    // Low byte first: a length of 300 (0x012c) is stored as 0x2c, 0x01.
    blob.push_back(static_cast<std::uint8_t>(description.size() & 0xff));
    blob.push_back(static_cast<std::uint8_t>(description.size() >> 8));
    blob.insert(blob.end(), description.begin(), description.end());
    const std::size_t header = blob.size();
    blob.resize(header + nonce_size + plaintext.size() + tag_size);
    // These pointers reach into the blob, so it must not be resized after this point. With a
    // 16-byte description the header is 22 bytes, the nonce starts at 22 and the ciphertext at 34.
    std::uint8_t* nonce = blob.data() + header;
    std::uint8_t* out = nonce + nonce_size;
    if (RAND_bytes(nonce, as_int(nonce_size)) != 1) return fail("No random nonce could be drawn");

    auto ctx = new_context();
    int len = 0;
    // The order matters: cipher, nonce length, key and nonce, then the header with a null output,
    // which marks it as associated data, then the plaintext. The tag exists only after the final
    // call.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce_size), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), as_int(header)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), as_int(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(tag_size), out + plaintext.size()) == 1;
    if (!ok) return fail("The data could not be sealed");
    return blob;
}

Result<Bytes> open_sealed_blob(WrappingKeyView key, ByteView blob) {
    auto refuse = [] {
        return fail("The data is not sealed for this user (damaged, foreign or another key)");
    };
    // The two length bytes must be present before they are read at offsets 4 and 5.
    if (blob.size() < magic.size() + 2 || as_text(blob.first(magic.size())) != magic) return refuse();
    const std::size_t description_size = blob[4] | (std::size_t(blob[5]) << 8);
    const std::size_t header = magic.size() + 2 + description_size;
    // Without this check the subtraction below would wrap around for a short blob. The smallest
    // accepted size is 34 bytes: an empty description and no ciphertext.
    if (blob.size() < header + nonce_size + tag_size) return refuse();
    const std::size_t body = blob.size() - header - nonce_size - tag_size;
    const std::uint8_t* nonce = blob.data() + header;
    const std::uint8_t* in = nonce + nonce_size;
    // Copied because the EVP control call takes a non-const pointer.
    Bytes tag(in + body, in + body + tag_size);

    Bytes plain(body);
    auto ctx = new_context();
    int len = 0;
    // Mirrors the sealing order, except that the expected tag is set before the final call, which
    // does the comparison.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce_size), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), as_int(header)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in, as_int(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(tag_size), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    if (!ok) {
        // A failed tag check leaves unauthenticated bytes behind; they go before the buffer does.
        secure_wipe(plain.data(), plain.size());
        return refuse();
    }
    return plain;
}

}  // namespace quorvel::linux_desktop
