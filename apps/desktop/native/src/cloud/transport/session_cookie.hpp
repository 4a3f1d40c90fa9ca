#pragma once
// Our own handling of the authentication service's session cookie (no cookie engine): of the
// Set-Cookie values of a reply, the last whose name ends with ".session_token" (the whole name may
// be just that) and that has a value becomes the one cookie pair sent back; every other cookie,
// and every attribute after the pair, is ignored.
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::cloud {

inline constexpr std::string_view session_cookie_suffix = ".session_token";

// The pair ("name=value") to keep, or nothing when no value names a session cookie.
std::optional<std::string> session_cookie_of(const std::vector<std::string>& set_cookie_values);

}  // namespace quorvel::desktop::cloud
