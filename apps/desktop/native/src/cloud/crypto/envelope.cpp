/*
 * Seals a plaintext into the JSON text of an Envelope and opens such text again, with the recovery
 * key's 32 bytes as the AES-256-GCM key. Both directions read the key from its text on each call
 * and keep nothing between calls. Opening stops at the first check that fails and gives plaintext
 * only when aes256_gcm_open accepts the tag.
 */
#include "cloud/crypto/envelope.hpp"

#include <array>

#include "cloud/crypto/aes_gcm.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/random_source.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "quorvel/model/cloud_records.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::crypto {
namespace {

std::unexpected<Error> refused(std::string_view text) {
    return fail(std::string(text), ErrorKind::invalid_input);
}

}  // namespace

Result<std::string> seal_envelope(std::string_view recovery_key, ByteView plaintext,
                                  ByteView associated_data) {
    QUORVEL_TRY_ASSIGN(SecretBytes key, parse_recovery_key(recovery_key));
    std::array<std::uint8_t, gcm_nonce_bytes> nonce{};
    // Repeating a nonce under one key breaks GCM's secrecy and its tags, so each seal draws its
    // own.
    random_fill(nonce);
    auto sealed = aes256_gcm_seal(key.view(), nonce, plaintext, associated_data);
    if (!sealed) {
        return fail(std::string(sealed.error() == GcmFailure::key_rejected ? envelope_text::key_rejected
                                                                           : envelope_text::seal_failed));
    }
    return serialize_envelope(Envelope{1, base64_encode(nonce), base64_encode(*sealed)});
}

Result<SecretBytes> open_envelope(std::string_view recovery_key, std::string_view envelope_json,
                                  ByteView associated_data) {
    auto envelope = parse_envelope(envelope_json);
    if (!envelope) return refused(envelope_text::unreadable);
    // The limit counts base64 characters: exactly 0x8000000 of them still pass and stand for up to
    // 96 MiB of sealed bytes.
    if (envelope->version != 1 || envelope->ciphertext.size() > max_envelope_ciphertext_characters)
        return refused(envelope_text::unsupported);
    QUORVEL_TRY_ASSIGN(SecretBytes key, parse_recovery_key(recovery_key));
    QUORVEL_TRY_ASSIGN(Bytes nonce, base64_decode(envelope->nonce));
    if (nonce.size() != gcm_nonce_bytes) return refused(envelope_text::bad_nonce);
    QUORVEL_TRY_ASSIGN(Bytes sealed, base64_decode(envelope->ciphertext));
    auto plain = aes256_gcm_open(key.view(), nonce, sealed, associated_data);
    if (plain) return std::move(*plain);
    // GcmFailure::failed leaves the switch and gets the same text as a tag that does not match.
    switch (plain.error()) {
        case GcmFailure::key_rejected:
            return refused(envelope_text::key_rejected);
        case GcmFailure::not_authentic:
            return refused(envelope_text::not_authentic);
        case GcmFailure::failed:
            break;
    }
    return refused(envelope_text::not_authentic);
}

}  // namespace quorvel::crypto
