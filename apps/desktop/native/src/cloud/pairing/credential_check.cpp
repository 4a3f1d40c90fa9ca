/*
 * Gets the login token for a pairing snapshot. Cases that need no request are settled first: a
 * temporary device is refused, a signed-out one gets an empty result, and a token still within its
 * cached time is returned. Otherwise the login cookie is exchanged for a token at the auth
 * service, and its claims must name the snapshot's owner and leave enough time before it is stored
 * in the snapshot.
 */
#include "cloud/pairing/credential_check.hpp"

#include <algorithm>

#include "cloud/pairing/login_token.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> credential_refused(std::string_view text) {
    return fail(std::string(text));
}

}  // namespace

Result<std::optional<std::string>> check_auth_session(PairingSnapshot& snapshot,
                                                      const CloudEndpoints& endpoints,
                                                      platform::Clock& clock) {
    if (snapshot.temporary) return credential_refused(credential_text::temporary_device);
    if (snapshot.owner.empty()) return std::optional<std::string>();
    if (snapshot.api_token && clock.monotonic_now() < snapshot.api_token_until) return snapshot.api_token;
    if (!snapshot.http_client) return fail("the pairing snapshot has no HTTP client");

    HttpRequest request;
    request.url = endpoints.auth_base + "/token";
    request.headers = {{"Cookie", snapshot.cookie}, {"Origin", auth_origin(endpoints.auth_base)}};
    request.body_cap = login_check_reply_cap;
    QUORVEL_TRY_ASSIGN(HttpReply reply, snapshot.http_client->send(std::move(request)));
    QUORVEL_TRY_ASSIGN(JsonValue answer, read_cloud_json(reply, login_check_reply_cap));
    const std::string* token = string_member(answer, "token");
    if (!token) return credential_refused(credential_text::no_credential);

    QUORVEL_TRY_ASSIGN(LoginClaims claims, read_login_claims(*token));
    // Must come before the token is stored, because a cached one is returned without looking at
    // its subject again. A token without a "sub" fails here too.
    if (claims.subject != snapshot.owner) return credential_refused(credential_text::account_changed);
    const std::int64_t expiry = claims.expiry;
    const std::int64_t now_seconds = clock.now_ms() / 1000;
    // Computed without overflow for any expiry.
    if (expiry <= now_seconds || expiry - now_seconds <= credential_margin.count())
        return credential_refused(credential_text::expired);
    // At least 1 here. A token with 100 s left is kept for 70 s; one with 3600 s left gives 3570,
    // cut to 300 below.
    const std::int64_t remaining = expiry - now_seconds - credential_margin.count();
    const std::int64_t kept = std::min<std::int64_t>(remaining, credential_cache_limit.count());
    snapshot.api_token = *token;
    // Measured on the monotonic clock, so that a change of the wall clock cannot stretch the
    // cached time.
    snapshot.api_token_until = clock.monotonic_now() + std::chrono::seconds(kept);
    return snapshot.api_token;
}

}  // namespace quorvel::desktop::cloud
