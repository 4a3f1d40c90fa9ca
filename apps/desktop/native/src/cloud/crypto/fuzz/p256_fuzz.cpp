// Reads arbitrary bytes as the P-256 values a peer sends: a public key for the key agreement and a
// signature (with the message after it) under a fixed key. Nothing may crash; only a point of the
// curve in its 65-byte uncompressed form agrees, and the fuzzer cannot forge a signature, so only
// the seed that holds one verifies. The same bytes as a private scalar must give a key only when
// they stand for a number in the group's range, and that key must agree with itself.
#include <algorithm>

#include "cloud/crypto/p256.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorvel;

// The scalar 1 and its public key, the curve's generator.
const Bytes fixed_scalar = [] {
    Bytes scalar(crypto::p256_scalar_bytes, 0);
    scalar.back() = 1;
    return scalar;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    if (auto shared = crypto::p256_ecdh(fixed_scalar, input)) {
        QUORVEL_FUZZ_CHECK(size == crypto::p256_public_key_bytes && data[0] == 0x04);
        // With the scalar 1 the secret is the peer point's X coordinate.
        QUORVEL_FUZZ_CHECK(std::equal(shared->view().begin(), shared->view().end(), data + 1));
    }

    static const crypto::P256PublicKey generator = *crypto::p256_public_key(fixed_scalar);
    if (size >= crypto::p256_signature_bytes &&
        crypto::p256_ecdsa_verify(generator, input.subspan(crypto::p256_signature_bytes),
                                  input.first(crypto::p256_signature_bytes)))
        QUORVEL_FUZZ_CHECK(as_text(input.subspan(crypto::p256_signature_bytes)) == "fuzz");

    if (auto scalar = crypto::p256_normalize_scalar(input)) {
        QUORVEL_FUZZ_CHECK(size >= 24 && size <= crypto::p256_scalar_bytes);
        auto own = crypto::p256_public_key(scalar->view());
        QUORVEL_FUZZ_CHECK(own.has_value());
        auto with_generator = crypto::p256_ecdh(scalar->view(), generator);
        auto from_generator = crypto::p256_ecdh(fixed_scalar, *own);
        QUORVEL_FUZZ_CHECK(with_generator && from_generator &&
                           std::ranges::equal(with_generator->view(), from_generator->view()));
    }
    return 0;
}
