#pragma once
// The user's recovery key: the 32-byte AES-256 key under which every value that leaves the device
// is sealed, shown and entered as 43 characters of url-safe base64 without padding.
#include <string>
#include <string_view>

#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t recovery_key_bytes = 32;
inline constexpr std::size_t recovery_key_characters = 43;

namespace recovery_key_text {
inline constexpr std::string_view wrong_length = "恢复密钥格式不正确，应为 43 个字符";
inline constexpr std::string_view malformed = "恢复密钥格式不正确";
inline constexpr std::string_view wrong_size = "恢复密钥长度不正确";
}  // namespace recovery_key_text

// The key's bytes; white space around the text is ignored.
Result<SecretBytes> parse_recovery_key(std::string_view text);

// A new key from the system's generator, as its text.
std::string new_recovery_key();

}  // namespace quorvel::crypto
