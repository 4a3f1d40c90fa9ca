/*
 * Builds the signed requests that stand in for direct calls while the device has a temporary
 * grant. grant_request_body makes the JSON, sign_request signs it with the grant's secret and the
 * current time, and pairing_rpc_request wraps it for the pairing function without a login token.
 * signed_grant_request also sends it and reads the reply, while grant_data_http_request stops at
 * the finished request.
 */
#include "cloud/pairing/grant_request.hpp"

#include "cloud/pairing/pairing_transport.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

std::string grant_request_body(const TemporaryGrant& grant, std::string_view channel, std::string_view action,
                               const JsonValue& data) {
    JsonValue body{{"action", std::string(action)},
                   {"channel", std::string(channel)},
                   {"data", data},
                   {"id", grant.id},
                   {"token", grant.token}};
    return compact_json(body);
}

Result<JsonValue> signed_grant_request(CloudRuntime& runtime, std::string_view channel,
                                       std::string_view action, const JsonValue& data) {
    if (!runtime.session.temporary) return fail(std::string(grant_text::missing));
    const TemporaryGrant& grant = *runtime.session.temporary;
    // This check and the expiry check below come before signing, so a grant of another transport
    // version or one that is over costs no request.
    if (grant.transport_version != grant_transport_version)
        return fail(std::string(grant_text::old_transport));
    platform::Clock& clock = *runtime.services.clock;
    if (clock.now_ms() >= grant.expires_at) return fail(std::string(grant_text::expired));

    // sign_request takes this exact text, so whatever the service must see has to be in it before
    // signing.
    std::string raw = grant_request_body(grant, channel, action, data);
    QUORVEL_TRY_ASSIGN(SignedRequest request,
                       sign_request(grant.signing_secret, grant_data_path, std::move(raw), clock.now_ms()));
    PairingLink link{runtime.http_client, &runtime.endpoints, &clock};
    QUORVEL_TRY_ASSIGN(HttpRequest post, pairing_rpc_request(link, std::nullopt, request));
    auto reply = send_blocking(runtime, std::move(post));
    if (!reply) return unsent(std::move(reply.error()), pairing_text::unreachable);
    auto value = parse_pairing_response(*reply, *link.credentials);
    // now_ms() >= 0 then holds, so both the expiry check above and check_grant_owner take the
    // grant as over. Other errors leave its expiry as it was.
    if (!value && value.error().kind == ErrorKind::grant_ended && runtime.session.temporary)
        runtime.session.temporary->expires_at = 0;
    return value;
}

Result<HttpRequest> grant_data_http_request(CloudRuntime& runtime, std::string_view action,
                                            const JsonValue& data) {
    if (!runtime.session.temporary) return fail(std::string(grant_text::missing));
    const TemporaryGrant& grant = *runtime.session.temporary;
    platform::Clock& clock = *runtime.services.clock;
    std::string raw = grant_request_body(grant, "sync", action, data);
    QUORVEL_TRY_ASSIGN(SignedRequest request,
                       sign_request(grant.signing_secret, grant_data_path, std::move(raw), clock.now_ms()));
    PairingLink link{runtime.http_client, &runtime.endpoints, &clock};
    return pairing_rpc_request(link, std::nullopt, request);
}

}  // namespace quorvel::desktop::cloud
