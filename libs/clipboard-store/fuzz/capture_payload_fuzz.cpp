/*
 * Reads arbitrary bytes as a capture payload; one that reads must write a text that reads again
 * and is then written identically.
 */
#include "fuzz_support.hpp"
#include "quorvel/model/item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto payload = quorvel::parse_capture_payload(quorvel::ByteView(data, size));
    if (!payload) return 0;
    std::string text = quorvel::serialize_capture_payload(*payload);
    auto again = quorvel::parse_capture_payload(text);
    QUORVEL_FUZZ_CHECK(again.has_value());
    QUORVEL_FUZZ_CHECK(quorvel::serialize_capture_payload(*again) == text);
    return 0;
}
