#pragma once
// The login check of the pairing commands, made on a private copy of the pairing snapshot without
// any lock (the pairing screen polls every 500 ms and must never wait for a sync cycle): the
// signed-in login's token, cached in the copy for at most 300 s and never used closer than 30 s to
// its expiry.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_endpoints.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/pairing/login_token.hpp"
#include "platform/api/clock.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::chrono::seconds credential_margin{30};
inline constexpr std::chrono::seconds credential_cache_limit{300};

// The login token, or nothing when nobody is signed in. A fetched token replaces the copy's
// api_token and api_token_until; the caller merges the copy back.
Result<std::optional<std::string>> check_auth_session(PairingSnapshot& snapshot,
                                                      const CloudEndpoints& endpoints,
                                                      platform::Clock& clock);

}  // namespace quorvel::desktop::cloud
