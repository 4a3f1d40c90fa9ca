// Reads arbitrary text as the login's token. Nothing may crash, and whatever reads must have had a
// "." and a payload that is strict base64url of a JSON value whose "sub", when read, is that text.
#include "cloud/crypto/base64.hpp"
#include "cloud/pairing/login_token.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    using namespace quorvel::desktop::cloud;
    std::string_view token = fuzz_text(data, size);
    auto claims = read_login_claims(token);
    if (token.find('.') == std::string_view::npos) {
        QUORVEL_FUZZ_CHECK(!claims && claims.error().message == credential_text::invalid_credential);
        return 0;
    }
    if (!claims) return 0;
    std::string_view payload = token.substr(token.find('.') + 1);
    payload = payload.substr(0, payload.find('.'));
    auto bytes = crypto::base64url_decode(payload);
    QUORVEL_FUZZ_CHECK(bytes.has_value());
    auto json = parse_json(as_text(*bytes));
    QUORVEL_FUZZ_CHECK(json.has_value());
    const std::string* subject = string_member(*json, "sub");
    QUORVEL_FUZZ_CHECK(subject ? claims->subject == *subject : !claims->subject);
    if (claims->expiry != 0) QUORVEL_FUZZ_CHECK(json->is_object() && json->contains("exp"));
    return 0;
}
