#pragma once
// The work of the pairing commands that reach the service for the page: the account context a
// pairing is made for, the forwarding of one signed request with the login's token, and the
// recovery key for a phone. They never take the CloudRuntime lock (a pairing screen must not wait
// for a sync cycle): each works on a copy of the pairing snapshot and compares the account before
// and after every network step, so that a sign-out meanwhile is seen rather than raced.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_state.hpp"
#include "cloud/pairing/signed_request.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/files.hpp"

namespace quorvel::desktop::cloud {

namespace pair_text {
inline constexpr std::string_view invalid_request = "无效的扫码请求";
inline constexpr std::string_view login_changed = "账号状态已变化，请重新扫码";
inline constexpr std::string_view account_changed = "账号已变化，请重新扫码";
inline constexpr std::string_view sign_in_first = "请先登录云同步";
inline constexpr std::string_view key_first = "请先完成密钥认证";
inline constexpr std::string_view key_mismatch = "恢复密钥校验失败";
}  // namespace pair_text

inline constexpr std::size_t pair_raw_limit = 32'768;

// The platform services the pairing work uses besides the network.
struct PairingServices {
    platform::Clock* clock = nullptr;
    platform::Files* files = nullptr;
};

// Whether `path` is one the page may send (exact comparison).
bool is_pair_path(std::string_view path);

// {deviceId, environment, hasKey, ownerId}; refused on a device holding a temporary grant.
Result<JsonValue> read_pairing_context(CloudState& cloud);

// Forwards the page's signed request unchanged and answers the service's state; a "consumed"
// state is kept in the snapshot for the install.
Result<JsonValue> answer_pair_request(CloudState& cloud, const PairingServices& services,
                                      const SignedRequest& request);

// The recovery key, but only once it has opened the account's vault check.
Result<std::string> read_pairing_key(CloudState& cloud, const PairingServices& services);

// A copy of the live snapshot.
Result<PairingSnapshot> copy_pairing_snapshot(CloudState& cloud);

}  // namespace quorvel::desktop::cloud
