#pragma once
// The signature of every request of the pairing function: an HMAC-SHA-256, under a key derived
// from a signing secret, over a canonical text that binds the request label, the environment, the
// path, the time, a one-time nonce and the SHA-256 of the exact body text. The service checks it
// with the key the pairing registered, refuses a nonce it saw before and a time far from its clock,
// so a request cannot be replayed, moved to another path or changed by one byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

namespace signing_text {
inline constexpr std::string_view invalid_secret = "设备授权凭证无效";
}  // namespace signing_text

// [request label, environment, path, time, nonce, body hash] as compact JSON, the time a bare
// number.
std::string canonical_request_text(std::string_view path, std::int64_t time_ms, std::string_view nonce,
                                   std::string_view body_hash);

// SHA-256 of the RPC key label, one zero byte and the 32 bytes of the secret (base64url without
// padding). The decoder's own text for a secret that does not decode, "设备授权凭证无效" for one of
// another length.
Result<crypto::SecretBytes> derive_rpc_key(std::string_view signing_secret);

// 32 random bytes as base64url without padding (43 characters).
std::string new_request_nonce();

// One request signed and ready for the pairing function.
struct SignedRequest {
    std::string path;
    std::string raw;  // the body text, sent byte for byte as hashed
    std::int64_t time_ms = 0;
    std::string nonce;
    std::string signature;
    std::optional<std::string> request_key;  // base64url of the RPC key, sent only to register it
};

// Signs `raw` for `path` at `time_ms` with a fresh nonce under the RPC key of `signing_secret`;
// the key is wiped before returning.
Result<SignedRequest> sign_request(std::string_view signing_secret, std::string_view path, std::string raw,
                                   std::int64_t time_ms);

}  // namespace quorvel::desktop::cloud
