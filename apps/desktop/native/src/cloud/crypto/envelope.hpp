#pragma once
// Sealed values: AES-256-GCM under the recovery key, bound by associated data to the account (and
// to what the value is), written as the JSON of an Envelope. A device holding the same key and
// account opens what another device sealed; the service never can.
#include <string>
#include <string_view>

#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::crypto {

// The largest ciphertext text opened, checked before anything is decoded: 128 MiB of base64.
inline constexpr std::size_t max_envelope_ciphertext_characters = 0x8000000;

namespace envelope_text {
inline constexpr std::string_view key_rejected = "密钥无效";
inline constexpr std::string_view seal_failed = "加密失败";
inline constexpr std::string_view unreadable = "密文格式无效";
inline constexpr std::string_view unsupported = "密文版本或大小不支持";
inline constexpr std::string_view bad_nonce = "密文随机数无效";
inline constexpr std::string_view not_authentic = "恢复密钥不匹配或内容已损坏";
}  // namespace envelope_text

// {"v":1,"nonce":…,"ciphertext":…} with a fresh nonce from the system's generator.
Result<std::string> seal_envelope(std::string_view recovery_key, ByteView plaintext,
                                  ByteView associated_data);

// The plaintext, after the checks in this order: the JSON, the version and size, the key, the
// nonce, the ciphertext's base64, the tag.
Result<SecretBytes> open_envelope(std::string_view recovery_key, std::string_view envelope_json,
                                  ByteView associated_data);

}  // namespace quorvel::crypto
