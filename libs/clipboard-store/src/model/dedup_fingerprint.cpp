/*
 * Derives a lowercase hex HMAC-SHA-256 over label, environment, owner and fingerprint, putting a
 * zero byte between neighbours so that "ab","c" and "a","bc" give different inputs.
 */
#include "quorvel/model/dedup_fingerprint.hpp"

#include <array>

#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel {

std::string dedup_fingerprint(ByteView key, std::string_view environment, std::string_view owner,
                              std::string_view fingerprint) {
    static constexpr std::array<std::uint8_t, 1> zero{0};
    Sha256Digest mac = hmac_sha256(key, {as_bytes(cloud_constants::dedup_label), zero, as_bytes(environment),
                                         zero, as_bytes(owner), zero, as_bytes(fingerprint)});
    return to_hex(mac);
}

}  // namespace quorvel
