/*
 * Reads the subject and expiry out of a login token without checking its signature. The claims
 * only describe the token; the caller must compare them with its own account and clock.
 */
#include "cloud/pairing/login_token.hpp"

#include <limits>

#include "cloud/crypto/base64.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

Result<LoginClaims> read_login_claims(std::string_view token) {
    std::size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return fail(std::string(credential_text::invalid_credential));
    std::string_view payload_text = token.substr(first_dot + 1);
    // Without a second dot the whole rest is the payload.
    payload_text = payload_text.substr(0, payload_text.find('.'));
    QUORVEL_TRY_ASSIGN(Bytes payload_bytes, crypto::base64url_decode(payload_text));
    QUORVEL_TRY_ASSIGN(JsonValue payload, read_json_text(as_text(payload_bytes)));

    LoginClaims claims;
    if (const std::string* subject = string_member(payload, "sub")) claims.subject = *subject;
    if (!payload.is_object()) return claims;
    if (auto exp = payload.find("exp"); exp != payload.end()) {
        // Parsed non-negative integers are held as unsigned, so this branch takes the negative
        // ones and the next those up to the int64 maximum. A text, a fraction or a larger number
        // leaves the expiry at 0.
        if (exp->is_number_integer() && !exp->is_number_unsigned()) {
            claims.expiry = exp->get<std::int64_t>();
        } else if (exp->is_number_unsigned() &&
                   exp->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            claims.expiry = static_cast<std::int64_t>(exp->get<std::uint64_t>());
        }
    }
    return claims;
}

}  // namespace quorvel::desktop::cloud
