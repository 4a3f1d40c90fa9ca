#include "fuzz_support.hpp"
#include "model/json_forms.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/model/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = quorvel::json::parse(fuzz_text(data, size));
    if (!value) return 0;
    auto query = quorvel::parse_history_query(*value);
    if (query && query->before) {
        // The cursor is also written back in pages: its form must read again.
        auto cursor = quorvel::json::parse(quorvel::json::dump(quorvel::to_json(*query->before)));
        QUORVEL_FUZZ_CHECK(cursor.has_value());
    }
    return 0;
}
