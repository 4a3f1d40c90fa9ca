#pragma once
// Where the cloud client finds the sync service: the base addresses of its authentication service
// (ending in "/neondb/auth") and of its REST service (ending in "/neondb/rest/v1"), and an extra
// trust anchor for a service whose certificate comes from its own CA. The built-in configuration
// holds them; the entry point may override them (tests, a self-hosted service).
#include <string>
#include <string_view>

namespace quorvel::desktop::cloud {

struct CloudEndpoints {
    std::string auth_base;
    std::string rest_base;
    std::string trust_anchor_pem;  // PEM certificates, or empty for the system's roots alone
};

// The Origin of the authentication requests: the auth base up to (not including) the first
// "/neondb", or all of it when that does not occur.
std::string auth_origin(std::string_view auth_base);

}  // namespace quorvel::desktop::cloud
