/*
 * Sends signed pairing requests to the service and turns its replies into JSON or into errors with
 * a text for the user. call_pairing_rpc builds the request with the login token as bearer, or with
 * an anonymous credential from the cache when there is none, and returns the raw reply.
 * parse_pairing_response then reads that reply and, on a 401, empties the cache so that the next
 * anonymous call fetches a new credential. The cache is the shared state, and its lock is not held
 * during a network call.
 */
#include "cloud/pairing/pairing_transport.hpp"

#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> pairing_refused(std::string_view text) {
    return fail(std::string(text));
}

// A JSON content type given as header text: visible ASCII and tabs only.
bool is_json_content_type(const std::optional<std::string>& value) {
    if (!value) return false;
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    // A search rather than a comparison, so "application/json; charset=utf-8" counts as JSON too.
    // It is case-sensitive.
    return value->find("application/json") != std::string::npos;
}

void drop_credential(PairingCredentialCache& credentials) {
    // An unusable lock leaves the cache alone; its next user reports it.
    if (auto held = credentials.lock()) (*held)->reset();
}

}  // namespace

PairingCredentialCache& process_pairing_credentials() {
    // Built on first use, which C++ makes thread-safe, and shared by the whole process from then
    // on.
    static PairingCredentialCache cache{std::optional<PairingCredential>()};
    return cache;
}

Result<std::string> fetch_pairing_credential(const PairingLink& link) {
    {
        // The scope ends the lock before the request goes out. Two callers that find the cache
        // empty may therefore both fetch, and the later one's credential stays.
        auto held = link.credentials->lock();
        if (!held) return pairing_refused(pairing_text::cache_lock);
        const std::optional<PairingCredential>& cached = **held;
        // Uses the monotonic clock, so a change of the system time neither prolongs nor ends a
        // credential. At exactly `until` it already counts as expired.
        if (cached && link.clock->monotonic_now() < cached->until) return cached->token;
    }
    HttpRequest request;
    request.url = link.endpoints->auth_base + "/token/anonymous";
    request.body_cap = login_check_reply_cap;
    QUORVEL_TRY_ASSIGN(HttpReply reply, link.client.send(std::move(request)));
    QUORVEL_TRY_ASSIGN(JsonValue answer, read_cloud_json(reply, login_check_reply_cap));
    const std::string* token = string_member(answer, "token");
    if (!token) return pairing_refused(pairing_text::no_credential);
    auto held = link.credentials->lock();
    if (!held) return pairing_refused(pairing_text::cache_lock);
    **held = PairingCredential{*token, link.clock->monotonic_now() + pairing_credential_lifetime};
    // The lifetime just stored runs from the arrival of the reply, not from the sending. On every
    // earlier failure the cache keeps what it had.
    return *token;
}

Result<HttpRequest> pairing_rpc_request(const PairingLink& link,
                                        const std::optional<std::string>& login_token,
                                        const SignedRequest& signed_request) {
    std::string bearer;
    if (login_token) {
        bearer = *login_token;
    } else {
        QUORVEL_TRY_ASSIGN(bearer, fetch_pairing_credential(link));
    }
    // A missing request key is sent as null, so the parameter is present either way. `raw` travels
    // as a string and not as nested JSON, because the signature covers its exact text.
    JsonValue body{
        {"p_key", signed_request.request_key ? JsonValue(*signed_request.request_key) : JsonValue()},
        {"p_mac", signed_request.signature},
        {"p_nonce", signed_request.nonce},
        {"p_path", signed_request.path},
        {"p_raw", signed_request.raw},
        {"p_time", signed_request.time_ms}};
    HttpRequest request;
    request.method = "POST";
    request.url = link.endpoints->rest_base + "/rpc/clipboard_pairing_v2";
    request.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
    request.body = compact_json(body);
    request.body_cap = pairing_reply_cap;
    return request;
}

Result<HttpReply> call_pairing_rpc(const PairingLink& link, const std::optional<std::string>& login_token,
                                   const SignedRequest& signed_request) {
    QUORVEL_TRY_ASSIGN(HttpRequest request, pairing_rpc_request(link, login_token, signed_request));
    auto reply = link.client.send(std::move(request));
    // Any failure to send gets the one text about the service being unreachable. Errors from
    // fetching the credential have already been returned unchanged above.
    if (!reply) return pairing_refused(pairing_text::unreachable);
    return std::move(*reply);
}

// Only an ended grant gets a kind of its own, which lets callers react to it without comparing
// texts. A code not listed here falls through to the general "unfinished" text.
Error pairing_error_of(std::string_view code) {
    auto text = [](std::string_view t) { return Error{std::string(t)}; };
    if (code == "GRANT_UNAVAILABLE" || code == "GRANT_EXPIRED_OR_REVOKED")
        return Error{std::string(pairing_text::grant_ended), ErrorKind::grant_ended};
    if (code == "ACTION_NOT_ALLOWED") return text(pairing_text::action_not_allowed);
    if (code == "PAIR_ALREADY_FINISHED") return text(pairing_text::pair_finished);
    if (code == "PAIR_EXPIRED" || code == "PAIR_UNAVAILABLE") return text(pairing_text::pair_expired);
    if (code == "INVALID_LOGIN" || code == "ACCOUNT_CHANGED") return text(pairing_text::account_changed);
    return text(pairing_text::unfinished);
}

Result<JsonValue> parse_pairing_response(const HttpReply& reply, PairingCredentialCache& credentials) {
    // Comes before the other checks so that the credential is dropped whatever the body holds,
    // even if it is too large or not JSON.
    if (reply.status == 401) drop_credential(credentials);
    // A 403 without JSON comes from a gateway or proxy in front of the service, not from it.
    if (reply.status == 403 && !is_json_content_type(reply.content_type))
        return pairing_refused(pairing_text::gateway_refused);
    if (reply.body_error) return fail(*reply.body_error);
    if (reply.body.size() > pairing_reply_cap) return pairing_refused(pairing_text::too_large);
    std::optional<JsonValue> value = parse_json(reply.body);
    if (!value) return pairing_refused(pairing_text::invalid);
    // Looked at before the status, so a coded refusal gets its own text whether it came with a 200
    // or a 400.
    if (const std::string* code = string_member(*value, "error"))
        return std::unexpected(pairing_error_of(*code));
    // Reached by valid JSON without an error code, such as a 502 with an empty object; the number
    // is then put into the text.
    if (reply.status < 200 || reply.status > 299) {
        return fail(std::string(pairing_text::failed_head) + std::to_string(reply.status) +
                    std::string(pairing_text::failed_tail));
    }
    return std::move(*value);
}

}  // namespace quorvel::desktop::cloud
