#pragma once
// The few primitives the gateway needs, on OpenSSL: random bytes, SHA-256, HMAC-SHA-256, the
// base64url form of tokens and a comparison that takes the same time whatever the bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "refusal.hpp"

namespace quorvel::sync {

Outcome<std::string> random_bytes(std::size_t count);
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Standard base64 with padding (mail bodies and headers).
std::string base64(std::string_view bytes);
// base64url without padding.
std::string base64url(std::string_view bytes);
// Only the canonical form: the URL-safe alphabet, no padding, zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text);

std::string to_hex(std::string_view bytes);
bool equal_in_constant_time(std::string_view a, std::string_view b);
// Overwrites a secret before its memory goes back.
void wipe(std::string& secret);

// A one-time code: six decimal digits, each value equally likely.
Outcome<std::string> random_code();
// A random UUID (version 4) in the lower-case hyphenated form.
Outcome<std::string> random_uuid();
// Whether a text is a UUID in that form (any version).
bool is_uuid_text(std::string_view text);

}  // namespace quorvel::sync
