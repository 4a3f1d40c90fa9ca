/*
 * Reads arbitrary text as JSON, then as a clipboard item, which must survive writing and rereading
 * unchanged.
 */
#include "fuzz_support.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/model/item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = quorvel::json::parse(fuzz_text(data, size));
    if (!value) return 0;
    auto item = quorvel::parse_clipboard_item(*value);
    if (!item) return 0;
    std::string text;
    quorvel::serialize_clipboard_item(*item, text);
    auto reparsed = quorvel::json::parse(text);
    QUORVEL_FUZZ_CHECK(reparsed.has_value());
    auto again = quorvel::parse_clipboard_item(*reparsed);
    // Equality also covers the captured image and formats, which are never written but are empty
    // in both items.
    QUORVEL_FUZZ_CHECK(again.has_value() && *again == *item);
    return 0;
}
