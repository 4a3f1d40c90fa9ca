/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * share the same path: `start` checks the sizes and sets up a context, the associated data goes in
 * first, then the text, and the final call closes the computation. Sealing reads the tag out after
 * that final call, whereas opening must set the expected tag before it. The context is owned by a
 * unique_ptr, so each early return frees it.
 */
#include "cloud/crypto/aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quorvel::crypto {
namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes int lengths; larger inputs go through in slices.
constexpr std::size_t slice = std::size_t(1) << 30;

// The lengths are checked here because EVP receives bare pointers and would read 32 key bytes and
// 12 nonce bytes whatever the views hold.
std::expected<Context, GcmFailure> start(ByteView key, ByteView nonce, bool encrypt) {
    if (key.size() != aes256_key_bytes || nonce.size() != gcm_nonce_bytes)
        return std::unexpected(GcmFailure::key_rejected);
    Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(GcmFailure::failed);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) !=
        1)
        return std::unexpected(GcmFailure::key_rejected);
    return ctx;
}

// A null output pointer tells EVP that the input is associated data: authenticated but not
// encrypted. It has to precede the text, and empty data makes no call at all.
bool add_associated_data(EVP_CIPHER_CTX* ctx, ByteView data) {
    for (std::size_t at = 0; at < data.size(); at += slice) {
        // A slice is 2^30 bytes, which fits an int. An input of 2.5 GiB goes through as 1, 1 and
        // 0.5 GiB.
        int n = static_cast<int>(std::min(slice, data.size() - at));
        int ignored = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &ignored, data.data() + at, n) != 1) return false;
    }
    return true;
}

// Runs the cipher over `in` into `out` (as long as `in`).
bool run(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < in.size(); at += slice) {
        int n = static_cast<int>(std::min(slice, in.size() - at));
        int produced = 0;
        if (EVP_CipherUpdate(ctx, out + written, &produced, in.data() + at, n) != 1) return false;
        written += static_cast<std::size_t>(produced);
    }
    // GCM works as a stream and holds no bytes back, so the output must be exactly as long as the
    // input.
    return written == in.size();
}

}  // namespace

std::expected<Bytes, GcmFailure> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView associated_data) {
    auto ctx = start(key, nonce, true);
    if (!ctx) return std::unexpected(ctx.error());
    // One allocation holds both parts: 60 bytes of plaintext give 76, with the tag starting at
    // offset 60.
    Bytes out(plaintext.size() + gcm_tag_bytes);
    int final_length = 0;
    // The short-circuit keeps the order EVP needs: associated data, text, final, then the tag,
    // which exists only after the final call.
    if (!add_associated_data(ctx->get(), associated_data) || !run(ctx->get(), plaintext, out.data()) ||
        EVP_EncryptFinal_ex(ctx->get(), out.data() + plaintext.size(), &final_length) != 1 ||
        final_length != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, int(gcm_tag_bytes),
                            out.data() + plaintext.size()) != 1) {
        return std::unexpected(GcmFailure::failed);
    }
    return out;
}

std::expected<SecretBytes, GcmFailure> aes256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                       ByteView associated_data) {
    auto ctx = start(key, nonce, false);
    if (!ctx) return std::unexpected(ctx.error());
    // Without this check the subtraction below would wrap for inputs shorter than a tag. A key of
    // wrong length is reported before this.
    if (sealed.size() < gcm_tag_bytes) return std::unexpected(GcmFailure::not_authentic);
    ByteView ciphertext = sealed.first(sealed.size() - gcm_tag_bytes);
    ByteView tag = sealed.last(gcm_tag_bytes);
    SecretBytes plain(ciphertext.size());
    if (!add_associated_data(ctx->get(), associated_data) || !run(ctx->get(), ciphertext, plain.data()))
        return std::unexpected(GcmFailure::failed);
    // The control call takes a non-const pointer for each operation, but setting a tag only reads
    // from it.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, int(gcm_tag_bytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::unexpected(GcmFailure::failed);
    int final_length = 0;
    // The tag is checked here; nothing of an unauthentic plaintext leaves this function.
    if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + ciphertext.size(), &final_length) != 1)
        return std::unexpected(GcmFailure::not_authentic);
    return plain;
}

}  // namespace quorvel::crypto
