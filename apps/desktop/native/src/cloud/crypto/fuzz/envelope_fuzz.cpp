// Opens arbitrary text as an envelope under a fixed key. Nothing may crash, and nothing but a real
// seal under that key and binding may open: the fuzzer cannot forge a tag, so an input that opens
// must be one of the seeds (which hold the seal of "fuzz" below).
#include <string>

#include "cloud/crypto/envelope.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    constexpr std::string_view key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    auto opened = crypto::open_envelope(key, fuzz_text(data, size), as_bytes("fuzz-binding"));
    if (opened) QUORVEL_FUZZ_CHECK(as_text(opened->view()) == "fuzz");
    return 0;
}
