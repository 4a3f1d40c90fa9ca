#pragma once
// P-256 (secp256r1) in the encodings that cross the wire with the page and the phone: private keys
// as the 32-byte big-endian scalar, public keys as the 65-byte SEC1 uncompressed point (0x04, X,
// Y) that the web platform exports as "raw", ECDH secrets as the 32-byte X coordinate, and ECDSA
// signatures over SHA-256 as the 64 bytes r then s (IEEE P1363, the web platform's form).
#include <array>
#include <cstddef>
#include <cstdint>

#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t p256_scalar_bytes = 32;
inline constexpr std::size_t p256_public_key_bytes = 65;
inline constexpr std::size_t p256_signature_bytes = 64;

using P256PublicKey = std::array<std::uint8_t, p256_public_key_bytes>;
using P256Signature = std::array<std::uint8_t, p256_signature_bytes>;

struct P256KeyPair {
    SecretBytes private_scalar;  // 32 bytes
    P256PublicKey public_key;
};

// A new key pair from the system's generator.
P256KeyPair p256_generate();

// The scalar as 32 bytes, from 32 bytes or from 24 to 31 bytes that stand for it without their
// leading zeros; refused unless it is above zero and below the group order.
Result<SecretBytes> p256_normalize_scalar(ByteView scalar);

// The public key of a private scalar (any form p256_normalize_scalar takes).
Result<P256PublicKey> p256_public_key(ByteView private_scalar);

// The shared secret with a peer's public key; refused when the peer's key is no point of the curve.
Result<SecretBytes> p256_ecdh(ByteView private_scalar, ByteView peer_public_key);

Result<P256Signature> p256_ecdsa_sign(ByteView private_scalar, ByteView message);
bool p256_ecdsa_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace quorvel::crypto
