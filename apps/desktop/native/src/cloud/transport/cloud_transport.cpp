/*
 * Carries the cloud client's requests to the authentication and REST services over one shared
 * CloudRuntime. A sync action first needs an API token; when the cached one has run out, the
 * session is checked, a new token fetched and the session saved, and then the action is posted.
 * Each exchange passes through send_blocking, which applies the give-way check and the network
 * deadline before the HTTP client is used. The session cookie and the token live in the runtime,
 * so these calls change state that later calls depend on.
 */
#include "cloud/transport/cloud_transport.hpp"

#include <algorithm>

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

HttpOutcome send_blocking(CloudRuntime& runtime, HttpRequest request) {
    auto gave_way = [] { return fail(std::string(transport_text::gave_way), ErrorKind::interrupted); };
    if (runtime.must_give_way) {
        if (runtime.must_give_way()) return gave_way();
        // A request under way ends too: a command waiting for the lock waits for no stalled reply.
        request.stop_when = runtime.must_give_way;
    }
    if (runtime.network_deadline) {
        using namespace std::chrono;
        // The cast drops fractions of a millisecond, so 0.9 ms left counts as 0 and the request is
        // refused.
        auto left = duration_cast<milliseconds>(*runtime.network_deadline - steady_clock::now());
        if (left <= milliseconds(0)) return fail("the time allowed for the network has passed");
        // The request's own limit wins over the client's, and the smaller of that and the
        // remainder applies: 10 s allowed with 3 s left gives 3 s. With neither limit set, the
        // whole remainder is used.
        auto own = request.timeout ? request.timeout : runtime.http_client.settings().request_timeout;
        request.timeout = own ? std::min(*own, left) : left;
    }
    HttpOutcome outcome = runtime.http_client.send(std::move(request));
    // An interruption during the transfer gets the same text as one before it, so callers see a
    // single outcome for giving way.
    if (!outcome && outcome.error().kind == ErrorKind::interrupted) return gave_way();
    return outcome;
}

std::unexpected<Error> unsent(Error error, std::string_view text) {
    if (error.kind == ErrorKind::interrupted) return std::unexpected(std::move(error));
    return fail(std::string(text));
}

std::string auth_origin(std::string_view auth_base) {
    std::size_t at = auth_base.find("/neondb");
    return std::string(at == std::string_view::npos ? auth_base : auth_base.substr(0, at));
}

Result<AuthReply> auth_exchange(CloudRuntime& runtime, std::string_view path,
                                const std::optional<JsonValue>& body, const std::string& cookie) {
    HttpRequest request;
    request.url = runtime.endpoints.auth_base + "/" + std::string(path);
    request.headers = {{"Origin", auth_origin(runtime.endpoints.auth_base)}, {"Accept", "application/json"}};
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    if (body) {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = compact_json(*body);
    }
    request.body_cap = default_reply_cap;
    auto reply = send_blocking(runtime, std::move(request));
    if (!reply) return unsent(std::move(reply.error()), transport_text::auth_unreachable);
    // A reply that fails here returns early, so the cookie it set never reaches the caller.
    QUORVEL_TRY_ASSIGN(JsonValue value, read_cloud_json(*reply, default_reply_cap));
    return AuthReply{std::move(value), session_cookie_of(reply->set_cookies)};
}

Result<JsonValue> auth_request(CloudRuntime& runtime, std::string_view path,
                               const std::optional<JsonValue>& body) {
    QUORVEL_TRY_ASSIGN(AuthReply reply, auth_exchange(runtime, path, body, runtime.session.cookie));
    if (reply.session_cookie) runtime.session.cookie = std::move(*reply.session_cookie);
    return std::move(reply.value);
}

Result<std::string> fetch_api_token(CloudRuntime& runtime) {
    // The comparison is strict: a token fetched at second 100 is used up to, but not at, second
    // 160.
    if (runtime.api_token && now(runtime) < runtime.api_token_until) return *runtime.api_token;
    QUORVEL_TRY_ASSIGN(JsonValue session, auth_request(runtime, "get-session"));
    const JsonValue* user = nullptr;
    if (session.is_object()) {
        if (auto found = session.find("user"); found != session.end()) user = &*found;
    }
    // `id` points into `session` through `user`, so `session` must stay alive and unmoved until
    // the owner has been compared.
    const std::string* id = user ? string_member(*user, "id") : nullptr;
    if (!id || *id != runtime.session.owner) return refused(transport_text::session_expired);
    QUORVEL_TRY_ASSIGN(JsonValue answer, auth_request(runtime, "token"));
    const std::string* token = string_member(answer, "token");
    if (!token) return refused(transport_text::no_api_token);
    // The cache is written only after both replies have passed their checks, so an earlier failure
    // leaves the old token and its expiry in place.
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
    auto reply = send_blocking(runtime, std::move(request));
    if (!reply) return unsent(std::move(reply.error()), transport_text::sync_unreachable);
    // The token is dropped before the reply is read, because a 401 then returns as an error. The
    // call is not repeated here.
    if (reply->status == 401) runtime.api_token.reset();
    return read_cloud_json(*reply, cap);
}

Result<JsonValue> sync_rpc(CloudRuntime& runtime, std::string_view action, const JsonValue& data) {
    if (runtime.session.temporary) {
        // The signed request comes from a hook of the runtime; when none is set, the action fails
        // before anything is sent.
        if (!runtime.signed_grant_request) return fail("signed grant requests are not part of this build");
        return runtime.signed_grant_request(runtime, "sync", action, data);
    }
    return rest_rpc(runtime, "clipboard_sync_v3", rpc_body(action, data));
}

}  // namespace quorvel::desktop::cloud
