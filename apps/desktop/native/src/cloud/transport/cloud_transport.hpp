#pragma once
// Every exchange of the cloud client with the hosted service, made with the CloudRuntime lock held
// by the caller (a cloud command's job or the thread "cloud-sync") on the blocking client, never on
// the main thread: the authentication service's requests with the session cookie, the cached API
// token of the REST service, and the calls of its "clipboard_sync_v3" function.
#include <string_view>

#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

namespace transport_text {
inline constexpr std::string_view auth_unreachable = "无法连接登录服务";
inline constexpr std::string_view sync_unreachable = "无法连接同步服务";
inline constexpr std::string_view session_expired = "登录已过期，请重新登录";
inline constexpr std::string_view no_api_token = "登录未返回 API 令牌";
// A cycle that had to give way sent nothing more (the pass's own stop text).
inline constexpr std::string_view gave_way = "同步已关闭";
}  // namespace transport_text

// Every blocking request made with the CloudRuntime lock held goes through here: nothing is sent
// while the cycle must give way, and a request under way ends within about a second once it must
// (both interrupted, with gave_way); under a network deadline the
// request's limit is what is left of it (nothing is sent once it has passed).
HttpOutcome send_blocking(CloudRuntime& runtime, HttpRequest request);

// A failed send as its caller reports it: an interruption as it is, anything else as `text`.
std::unexpected<Error> unsent(Error error, std::string_view text);

// How long a fetched API token is used before the next one is fetched.
inline constexpr std::chrono::seconds api_token_lifetime{60};

// What the authentication service answered: the reply's value, and the session cookie it set.
struct AuthReply {
    JsonValue value;
    std::optional<std::string> session_cookie;
};

// GET (no body) or POST (a JSON body) at the auth base followed by "/" and `path`, with the Origin,
// Accept and `cookie` (none when empty); the session is left as it was, for the caller to change
// once it has checked the reply.
Result<AuthReply> auth_exchange(CloudRuntime& runtime, std::string_view path,
                                const std::optional<JsonValue>& body, const std::string& cookie);

// The same exchange with the session's cookie; the reply's session cookie replaces the stored one,
// but only once its body has been read as the value returned.
Result<JsonValue> auth_request(CloudRuntime& runtime, std::string_view path,
                               const std::optional<JsonValue>& body = std::nullopt);

// The cached token while it lasts, else a new one ("get-session" must name the signed-in owner,
// then "token"); a new token is kept for 60 s and the session is saved, so that a cookie the
// service replaced on the way survives a restart.
Result<std::string> fetch_api_token(CloudRuntime& runtime);

// POSTs {"p_action","p_data"} to the REST function `function` with the bearer token. A 401 reply
// drops the cached token, so that the next call fetches another. `cap` bounds the reply.
Result<JsonValue> rest_rpc(CloudRuntime& runtime, std::string_view function, const std::string& body,
                           std::size_t cap = default_reply_cap);

// One action of "clipboard_sync_v3"; a temporarily connected device sends it as a signed grant
// request of the channel "sync" instead.
Result<JsonValue> sync_rpc(CloudRuntime& runtime, std::string_view action, const JsonValue& data);

}  // namespace quorvel::desktop::cloud
