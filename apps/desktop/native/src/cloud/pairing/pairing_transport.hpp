#pragma once
// The transport of the pairing function "clipboard_pairing_v2": one signed request posted with a
// bearer (the caller's login token, or else an anonymous pairing credential of the authentication
// service, cached process-wide for 3,000 s and dropped by any 401), and the reading of its reply
// into the service's state or one of the pairing's own texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/locks.hpp"
#include "cloud/cloud_endpoints.hpp"
#include "cloud/cloud_runtime.hpp"
#include "cloud/pairing/signed_request.hpp"
#include "cloud/transport/http_client.hpp"
#include "platform/api/clock.hpp"

namespace quorvel::desktop::cloud {

namespace pairing_text {
inline constexpr std::string_view no_credential = "无法获取扫码连接凭证";
inline constexpr std::string_view unreachable = "无法连接扫码授权服务";
inline constexpr std::string_view gateway_refused = "扫码服务入口拒绝访问（HTTP 403），请稍后重试";
inline constexpr std::string_view too_large = "扫码响应超过限制";
inline constexpr std::string_view invalid = "扫码响应格式无效";
inline constexpr std::string_view grant_ended = "临时授权已到期或撤销，请重新扫码";
inline constexpr std::string_view action_not_allowed = "临时连接无权执行此操作";
inline constexpr std::string_view pair_finished = "配对已结束，请刷新二维码";
inline constexpr std::string_view pair_expired = "二维码已过期，请刷新";
inline constexpr std::string_view account_changed = "账号状态已变化，请重新连接";
inline constexpr std::string_view unfinished = "扫码请求未完成，请重试或刷新二维码";
// Followed by the status and failed_tail.
inline constexpr std::string_view failed_head = "扫码授权请求失败（HTTP ";
inline constexpr std::string_view failed_tail = "），请稍后重试";
inline constexpr std::string_view cache_lock = "扫码凭证锁不可用";
}  // namespace pairing_text

inline constexpr std::size_t pairing_reply_cap = large_reply_cap;
inline constexpr std::chrono::seconds pairing_credential_lifetime{3'000};

// The anonymous credential and its deadline on the monotonic clock. Its lock is held only to read,
// replace or drop the value, never across a request.
struct PairingCredential {
    std::string token;
    Instant until{};
};
using PairingCredentialCache = Guarded<std::optional<PairingCredential>>;

// The one cache of the process.
PairingCredentialCache& process_pairing_credentials();

// Where the pairing function is reached, and with what.
struct PairingLink {
    HttpClient client;
    const CloudEndpoints* endpoints = nullptr;
    platform::Clock* clock = nullptr;
    PairingCredentialCache* credentials = &process_pairing_credentials();
};

// The cached credential while it lasts, else a new one from "/token/anonymous".
Result<std::string> fetch_pairing_credential(const PairingLink& link);

// The POST of the signed request with the login token as bearer when given, else the pairing
// credential, its reply read up to the pairing cap.
Result<HttpRequest> pairing_rpc_request(const PairingLink& link,
                                        const std::optional<std::string>& login_token,
                                        const SignedRequest& request);

// POSTs the request with the login token as bearer when given, else the pairing credential; the
// reply with its body read up to the pairing cap, not yet judged.
Result<HttpReply> call_pairing_rpc(const PairingLink& link, const std::optional<std::string>& login_token,
                                   const SignedRequest& request);

// The reply's JSON value, or the pairing's text for it; a grant the service ended comes back with
// the kind grant_ended. A 401 drops the cached credential.
Result<JsonValue> parse_pairing_response(const HttpReply& reply, PairingCredentialCache& credentials);

// The text of a reply's "error" code.
Error pairing_error_of(std::string_view code);

}  // namespace quorvel::desktop::cloud
