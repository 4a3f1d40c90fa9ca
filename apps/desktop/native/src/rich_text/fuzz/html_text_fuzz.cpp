#include "fuzz_support.hpp"
#include "rich_text/rich_text.hpp"
#include "rich_text/text_limits.hpp"

// The whole HTML path: header lines, fragment choice, UTF-8 check, parser and renderer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = quorvel::extract_html_text(quorvel::ByteView(data, size));
    if (!text) {
        QUORVEL_FUZZ_CHECK(!text.error().message.empty());
        return 0;
    }
    if (!*text) return 0;
    QUORVEL_FUZZ_CHECK((*text)->size() <= quorvel::max_rich_text_bytes);
    QUORVEL_FUZZ_CHECK(quorvel::trim_white_space_end(**text).size() == (*text)->size());
    return 0;
}
