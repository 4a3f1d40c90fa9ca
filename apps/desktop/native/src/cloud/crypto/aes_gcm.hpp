#pragma once
// AES-256-GCM (NIST SP 800-38D) with a 12-byte nonce and a 16-byte tag written after the
// ciphertext, from OpenSSL. The caller supplies a fresh nonce for every seal under one key.
#include <cstddef>
#include <expected>

#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/bytes.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t aes256_key_bytes = 32;
inline constexpr std::size_t gcm_nonce_bytes = 12;
inline constexpr std::size_t gcm_tag_bytes = 16;

enum class GcmFailure {
    key_rejected,   // the key or the nonce does not have its length, or the cipher refused them
    failed,         // the cipher failed for another reason
    not_authentic,  // opening: the tag does not match (wrong key or associated data, altered data)
};

// Ciphertext followed by the tag.
std::expected<Bytes, GcmFailure> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView associated_data);

// The plaintext of a sealed value (ciphertext and tag), only when it is authentic.
std::expected<SecretBytes, GcmFailure> aes256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                       ByteView associated_data);

}  // namespace quorvel::crypto
