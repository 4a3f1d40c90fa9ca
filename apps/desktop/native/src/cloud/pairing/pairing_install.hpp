#pragma once
// Installing what a phone gave this desktop: the account's recovery key ("permanent-key") or a
// temporary grant of the phone's account for 24 hours ("temporary"). The page already opened the
// key; everything that matters is checked again here against the pairing's consumed state read
// from the service, and the session changes in one step under the CloudRuntime lock, or not at all.
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/pairing/pair_requests.hpp"

namespace quorvel::desktop::cloud {

namespace install_text {
inline constexpr std::string_view signing_mismatch = "授权凭证不匹配";
inline constexpr std::string_view not_finished = "扫码授权尚未完成";
inline constexpr std::string_view owner_missing = "授权账号缺失";
inline constexpr std::string_view key_mismatch = "接收到的密钥校验失败";
inline constexpr std::string_view no_deadline = "授权时限缺失";
inline constexpr std::string_view invalid_grant = "授权凭证无效";
inline constexpr std::string_view account_switched = "扫码认证账号已变化";
inline constexpr std::string_view temporary_email = "临时授权连接";
}  // namespace install_text

struct PairInstall {
    std::string id;
    std::string key;  // the received recovery key, base64url
    std::string token;
    std::string signing_secret;
};

// The whole install; on success the status is published, the worker woken and
// "connected_devices_changed" sent.
Status install_pairing_grant(CloudState& cloud, const AppState& app, const PairingServices& services,
                             const PairInstall& install);

// The decision applied to a locked runtime: the grant or the key, the session saved and
// "active_owner" stored. On failure the caller restores the session it backed up.
Status apply_pair_decision(CloudRuntime& runtime, const AppState& app, const PairInstall& install,
                           const std::string& owner_id, const JsonValue& consumed);

}  // namespace quorvel::desktop::cloud
