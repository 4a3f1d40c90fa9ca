#include "cloud/pairing/credential_check.hpp"

#include <algorithm>

#include "cloud/crypto/base64.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> refused(std::string_view text) {
    return fail(std::string(text));
}

}  // namespace

Result<std::optional<std::string>> check_auth_session(PairingSnapshot& snapshot,
                                                      const CloudEndpoints& endpoints,
                                                      platform::Clock& clock) {
    if (snapshot.temporary) return refused(credential_text::temporary_device);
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
    if (!token) return refused(credential_text::no_credential);

    std::string_view text(*token);
    std::size_t first_dot = text.find('.');
    if (first_dot == std::string_view::npos) return refused(credential_text::invalid_credential);
    std::string_view payload_text = text.substr(first_dot + 1);
    payload_text = payload_text.substr(0, payload_text.find('.'));
    QUORVEL_TRY_ASSIGN(Bytes payload_bytes, crypto::base64url_decode(payload_text));
    QUORVEL_TRY_ASSIGN(JsonValue payload, read_json_text(as_text(payload_bytes)));
    const std::string* subject = string_member(payload, "sub");
    if (!subject || *subject != snapshot.owner) return refused(credential_text::account_changed);

    std::int64_t expiry = 0;
    if (auto exp = payload.find("exp"); exp != payload.end()) {
        if (exp->is_number_integer() && !exp->is_number_unsigned()) {
            expiry = exp->get<std::int64_t>();
        } else if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
            expiry = static_cast<std::int64_t>(exp->get<std::uint64_t>());
        }
    }
    const std::int64_t now_seconds = clock.now_ms() / 1000;
    // Computed without overflow for any expiry.
    if (expiry <= now_seconds || expiry - now_seconds <= credential_margin.count())
        return refused(credential_text::expired);
    const std::int64_t remaining = expiry - now_seconds - credential_margin.count();
    const std::int64_t kept = std::min<std::int64_t>(remaining, credential_cache_limit.count());
    snapshot.api_token = *token;
    snapshot.api_token_until = clock.monotonic_now() + std::chrono::seconds(kept);
    return snapshot.api_token;
}

}  // namespace quorvel::desktop::cloud
