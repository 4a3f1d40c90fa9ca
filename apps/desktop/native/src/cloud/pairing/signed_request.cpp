/*
 * Turns a body text into a signed request. sign_request derives the HMAC key first, so a bad
 * secret ends the call before a nonce is drawn, then hashes the body, joins the hash with path,
 * time and nonce in the canonical text and signs that. The functions share no state, and apart
 * from the random nonce the result depends only on the arguments and the built-in constants.
 */
#include "cloud/pairing/signed_request.hpp"

#include <array>

#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/digests.hpp"
#include "cloud/crypto/random_source.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

std::string canonical_request_text(std::string_view path, std::int64_t time_ms, std::string_view nonce,
                                   std::string_view body_hash) {
    JsonValue text = JsonValue::array();
    text.push_back(std::string(cloud_constants::request_label));
    text.push_back(std::string(cloud_constants::environment));
    text.push_back(std::string(path));
    text.push_back(time_ms);
    text.push_back(std::string(nonce));
    text.push_back(std::string(body_hash));
    return compact_json(text);
}

Result<crypto::SecretBytes> derive_rpc_key(std::string_view signing_secret) {
    QUORVEL_TRY_ASSIGN(Bytes decoded, crypto::base64url_decode(signing_secret));
    crypto::SecretBytes secret(std::move(decoded));
    if (secret.size() != 32) return fail(std::string(signing_text::invalid_secret));
    static constexpr std::array<std::uint8_t, 1> zero{0};
    Sha256Digest digest = crypto::sha256({as_bytes(cloud_constants::rpc_key_label), zero, secret.view()});
    crypto::SecretBytes key{ByteView(digest)};
    // The plain array holds the same bytes as the key and does not clear itself, so it is wiped by
    // hand.
    secure_wipe(digest.data(), digest.size());
    return key;
}

std::string new_request_nonce() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_fill(bytes);
    return crypto::base64url_encode(bytes);
}

Result<SignedRequest> sign_request(std::string_view signing_secret, std::string_view path, std::string raw,
                                   std::int64_t time_ms) {
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes key, derive_rpc_key(signing_secret));
    SignedRequest request;
    request.path = std::string(path);
    request.time_ms = time_ms;
    request.nonce = new_request_nonce();
    const std::string canonical =
        canonical_request_text(path, time_ms, request.nonce, to_hex(crypto::sha256({as_bytes(raw)})));
    Sha256Digest mac = crypto::hmac_sha256(key.view(), {as_bytes(canonical)});
    request.signature = crypto::base64url_encode(mac);
    // Moved only after the hash was taken; moved earlier, the signature would cover an emptied
    // text.
    request.raw = std::move(raw);
    return request;
}

}  // namespace quorvel::desktop::cloud
