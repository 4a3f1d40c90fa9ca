#include "cloud/transport/cloud_transport.hpp"

#include "cloud/session_file.hpp"
#include "cloud/transport/session_cookie.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> refused(std::string_view text) {
    return fail(std::string(text));
}

Instant now(const CloudRuntime& runtime) {
    return runtime.services.clock->monotonic_now();
}

}  // namespace

std::string auth_origin(std::string_view auth_base) {
    std::size_t at = auth_base.find("/neondb");
    return std::string(at == std::string_view::npos ? auth_base : auth_base.substr(0, at));
}

Result<JsonValue> auth_request(CloudRuntime& runtime, std::string_view path,
                               const std::optional<JsonValue>& body) {
    HttpRequest request;
    request.url = runtime.endpoints.auth_base + "/" + std::string(path);
    request.headers = {{"Origin", auth_origin(runtime.endpoints.auth_base)}, {"Accept", "application/json"}};
    if (!runtime.session.cookie.empty()) request.headers.emplace_back("Cookie", runtime.session.cookie);
    if (body) {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = compact_json(*body);
    }
    request.body_cap = default_reply_cap;
    auto reply = runtime.http_client.send(std::move(request));
    if (!reply) return refused(transport_text::auth_unreachable);
    QUORVEL_TRY_ASSIGN(JsonValue value, read_cloud_json(*reply, default_reply_cap));
    if (auto cookie = session_cookie_of(reply->set_cookies)) runtime.session.cookie = std::move(*cookie);
    return value;
}

Result<std::string> fetch_api_token(CloudRuntime& runtime) {
    if (runtime.api_token && now(runtime) < runtime.api_token_until) return *runtime.api_token;
    QUORVEL_TRY_ASSIGN(JsonValue session, auth_request(runtime, "get-session"));
    const JsonValue* user = nullptr;
    if (session.is_object()) {
        if (auto found = session.find("user"); found != session.end()) user = &*found;
    }
    const std::string* id = user ? string_member(*user, "id") : nullptr;
    if (!id || *id != runtime.session.owner) return refused(transport_text::session_expired);
    QUORVEL_TRY_ASSIGN(JsonValue answer, auth_request(runtime, "token"));
    const std::string* token = string_member(answer, "token");
    if (!token) return refused(transport_text::no_api_token);
    runtime.api_token = *token;
    runtime.api_token_until = now(runtime) + api_token_lifetime;
    QUORVEL_TRY(save_secure_session(runtime));
    return *token;
}

Result<JsonValue> rest_rpc(CloudRuntime& runtime, std::string_view function, const std::string& body,
                           std::size_t cap) {
    QUORVEL_TRY_ASSIGN(std::string token, fetch_api_token(runtime));
    HttpRequest request;
    request.method = "POST";
    request.url = runtime.endpoints.rest_base + "/rpc/" + std::string(function);
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = body;
    request.body_cap = cap;
    auto reply = runtime.http_client.send(std::move(request));
    if (!reply) return refused(transport_text::sync_unreachable);
    if (reply->status == 401) runtime.api_token.reset();
    return read_cloud_json(*reply, cap);
}

Result<JsonValue> sync_rpc(CloudRuntime& runtime, std::string_view action, const JsonValue& data) {
    if (runtime.session.temporary) {
        if (!runtime.signed_grant_request) return fail("signed grant requests are not part of this build");
        return runtime.signed_grant_request(runtime, "sync", action, data);
    }
    return rest_rpc(runtime, "clipboard_sync_v3", rpc_body(action, data));
}

}  // namespace quorvel::desktop::cloud
