#pragma once
// The data calls of a device connected by a temporary grant: each is a request signed with the
// grant's secret and sent to the pairing function's "/grant/data", which runs it for the grant's
// account and answers as the call made directly would.
#include <string_view>

#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

namespace grant_text {
inline constexpr std::string_view missing = "临时授权缺失";
inline constexpr std::string_view old_transport = "扫码协议已更新，请退出临时连接后重新扫码";
inline constexpr std::string_view expired = "24 小时临时授权已到期，请重新扫码";
}  // namespace grant_text

inline constexpr std::uint8_t grant_transport_version = 2;
inline constexpr std::string_view grant_data_path = "/grant/data";

// {"action","channel","data","id","token"} as compact JSON.
std::string grant_request_body(const TemporaryGrant& grant, std::string_view channel, std::string_view action,
                               const JsonValue& data);

// One data call (channel "sync", "devices" or "metadata") under the runtime's grant, with the
// CloudRuntime lock held by the caller. When the service says the grant ended, its expiresAt
// becomes 0, so that no further request goes out and the next cycle ends the connection.
Result<JsonValue> signed_grant_request(CloudRuntime& runtime, std::string_view channel,
                                       std::string_view action, const JsonValue& data);

// The request of a background read (channel "sync") under the runtime's grant, signed as above,
// to be sent off the CloudRuntime lock. Its reply is read by the caller; unlike
// signed_grant_request it never marks the grant ended.
Result<HttpRequest> grant_data_http_request(CloudRuntime& runtime, std::string_view action,
                                            const JsonValue& data);

}  // namespace quorvel::desktop::cloud
