#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "links/url.hpp"

// Any bytes: the parser fails with a reason, or gives a URL whose serialization is printable ASCII
// and parses again to the same URL, with the same serialization.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = quorvel::links::parse_absolute_url(fuzz_text(data, size));
    if (!url) {
        QUORVEL_FUZZ_CHECK(!url.error().message.empty());
        return 0;
    }
    const std::string href = quorvel::links::serialize(*url);
    QUORVEL_FUZZ_CHECK(std::all_of(href.begin(), href.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
    auto again = quorvel::links::parse_absolute_url(href);
    QUORVEL_FUZZ_CHECK(again && *again == *url);
    QUORVEL_FUZZ_CHECK(quorvel::links::serialize(*again) == href);
    return 0;
}
