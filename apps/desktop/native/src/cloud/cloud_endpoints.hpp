#pragma once
// Where the cloud client finds the sync service: the base addresses of its authentication service
// (ending in "/neondb/auth") and of its REST service (ending in "/neondb/rest/v1"), and an extra
// trust anchor for a service whose certificate comes from its own CA. The built-in configuration
// holds them; the entry point may override them (tests, a self-hosted service). No service is built
// in by default: both addresses are then empty, and nothing of the cloud client leaves the machine.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/files.hpp"

namespace quorvel::desktop::cloud {

namespace service_text {
// The status's state, and the refusal of every request, when no service is named.
inline constexpr std::string_view not_named = "未设置同步服务";
// The status's state when the named service's settings cannot be used; the reason is its last error.
inline constexpr std::string_view unusable = "同步服务不可用";
// Each followed by the file's path.
inline constexpr std::string_view ca_unreadable_head = "无法读取同步服务的证书文件：";
inline constexpr std::string_view ca_without_certificate_head = "同步服务的证书文件中没有证书：";
}  // namespace service_text

struct CloudEndpoints {
    std::string auth_base;
    std::string rest_base;
    std::string trust_anchor_pem;  // PEM certificates, or empty for the system's roots alone
    // Why the named service must not be used (its CA file could not be read, so its certificate
    // could only be checked against the system's roots): the client then refuses to sync.
    std::optional<std::string> unusable;
};

// Why no request may go to the service: the settings' own reason, or that no service is named
// (an address is empty). Nothing when the service can be used.
std::optional<std::string> service_refusal(const CloudEndpoints& endpoints);

// The service named by the environment in place of the built-in one: QUORVEL_SYNC_AUTH_URL and
// QUORVEL_SYNC_REST_URL, both or neither (nothing when either is missing or empty), and
// QUORVEL_SYNC_CA, a PEM file of its CA trusted beside the system's roots; a CA file that cannot
// be read, or holds no certificate, makes the service unusable rather than trusted on the system's
// roots alone.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<CloudEndpoints> endpoints_from_environment(const EnvironmentLookup& variable,
                                                         platform::Files& files);

// The Origin of the authentication requests: the auth base up to (not including) the first
// "/neondb", or all of it when that does not occur.
std::string auth_origin(std::string_view auth_base);

}  // namespace quorvel::desktop::cloud
