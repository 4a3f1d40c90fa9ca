#pragma once
// Thin wrappers over OpenSSL's libcrypto for the digests, random identifiers and base64 texts
// that the records carry.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"

namespace quorvel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the concatenation of the parts.
Sha256Digest sha256(std::initializer_list<ByteView> parts);

// HMAC-SHA-256 of the concatenated parts under `key`.
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// Appends two lowercase hexadecimal digits per byte, high half first.
void to_hex(ByteView bytes, std::string& out);
std::string to_hex(ByteView bytes);

// A new random version 4 UUID in lowercase hyphenated 8-4-4-4-12 form.
std::string new_uuid_v4();

// Fills `out` from the operating system's random source; aborts when it cannot deliver, since an
// identifier or key made from anything else would be guessable.
void random_bytes(std::span<std::uint8_t> out);

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64_encode(ByteView bytes);

// Overwrites the buffer with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);

}  // namespace quorvel
