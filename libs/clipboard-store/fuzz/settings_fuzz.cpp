/*
 * Reads arbitrary bytes as the stored settings text; settings that read must equal those read back
 * from their written form.
 */
#include "fuzz_support.hpp"
#include "quorvel/model/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = quorvel::parse_settings(fuzz_text(data, size));
    if (!settings) return 0;
    auto again = quorvel::parse_settings(quorvel::serialize_settings(*settings));
    QUORVEL_FUZZ_CHECK(again.has_value() && *again == *settings);
    return 0;
}
