#pragma once
// Bearer tokens of the REST functions: JWTs signed with HMAC-SHA-256 under the gateway's key.
// A signed-in user's bearer names the account ("sub") and the session it came from ("sid"); an
// anonymous bearer only opens the pairing function. The gateway checks form and signature here;
// the expiry is checked by the database, on the service's own clock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "refusal.hpp"

namespace quorvel::sync {

enum class BearerRole { user, anonymous };

struct Bearer {
    BearerRole role = BearerRole::user;
    std::string subject;  // the account id; a random id for an anonymous bearer
    std::string session;  // empty for an anonymous bearer
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;  // seconds since the Unix epoch
    friend bool operator==(const Bearer&, const Bearer&) = default;
};

inline constexpr std::int64_t user_bearer_seconds = 900;
// Longer than the 3,000 s for which the clients keep an anonymous bearer.
inline constexpr std::int64_t anonymous_bearer_seconds = 3600;

std::string sign_bearer(std::string_view key, const Bearer& bearer);
Outcome<Bearer> read_bearer(std::string_view key, std::string_view token);

// The 32-byte signing key kept in a file of mode 0600: made at the first start (by one gateway
// when several start at once) and refused when others than its owner could read it.
std::expected<std::string, std::string> load_signing_key(const std::filesystem::path& path);

}  // namespace quorvel::sync
