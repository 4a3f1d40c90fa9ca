#pragma once
// SHA-256, HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869), all from OpenSSL.
#include <cstddef>
#include <initializer_list>

#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::crypto {

using quorvel::hmac_sha256;
using quorvel::sha256;
using quorvel::Sha256Digest;

// The largest output HKDF-SHA-256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t hkdf_sha256_max_length = 255 * 32;

// Extract and expand in one: `length` bytes of keying material from `ikm` under `salt` (an empty
// salt stands for 32 zero bytes) for the context `info`; fails only for a length of 0 or above the
// largest.
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace quorvel::crypto
