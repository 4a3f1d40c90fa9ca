// Reads arbitrary bytes as a capture origin, as the sync client reads each one it decrypts. What
// reads must write a text that reads back to the same origin, since the store keeps origins as
// their written text and compares them by that reading.
#include <string>

#include "fuzz_support.hpp"
#include "quorvel/model/capture_origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto origin = parse_capture_origin(ByteView(data, size));
    if (!origin) return 0;
    QUORVEL_FUZZ_CHECK(!origin_is_earlier(*origin, *origin));

    std::string first = serialize_capture_origin(*origin);
    auto again = parse_capture_origin(first);
    QUORVEL_FUZZ_CHECK(again.has_value() && *again == *origin);
    QUORVEL_FUZZ_CHECK(serialize_capture_origin(*again) == first);
    return 0;
}
