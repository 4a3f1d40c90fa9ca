// Reads arbitrary text in both base64 forms. The decoders are strict, so whatever decodes must
// encode back to exactly the text it came from, and a recovery key that reads must be 32 bytes.
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    std::string_view text = fuzz_text(data, size);
    if (auto bytes = crypto::base64_decode(text)) QUORVEL_FUZZ_CHECK(crypto::base64_encode(*bytes) == text);
    if (auto bytes = crypto::base64url_decode(text))
        QUORVEL_FUZZ_CHECK(crypto::base64url_encode(*bytes) == text);
    if (auto key = crypto::parse_recovery_key(text))
        QUORVEL_FUZZ_CHECK(key->size() == crypto::recovery_key_bytes);
    return 0;
}
