#pragma once
// Values sealed under the user's wrapping key with AES-256-GCM. The description travels in the
// blob in the clear and is authenticated as associated data, so it cannot be swapped; a wrong key,
// a changed byte or a cut blob all fail the tag check.
//
// Layout: "QVS1" | description length (2 bytes, little-endian) | description | nonce (12) |
// ciphertext | tag (16).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::linux_desktop {

inline constexpr std::size_t wrapping_key_size = 32;
using WrappingKeyView = std::span<const std::uint8_t, wrapping_key_size>;

// A fresh random nonce per blob. Fails only when the description is longer than 65,535 bytes or
// the cipher cannot run.
Result<Bytes> seal_blob(WrappingKeyView key, ByteView plaintext, std::string_view description);

// The plaintext, or a failure for anything that is not a blob sealed under this key. The plaintext
// exists in no other buffer of ours.
Result<Bytes> open_sealed_blob(WrappingKeyView key, ByteView blob);

}  // namespace quorvel::linux_desktop
