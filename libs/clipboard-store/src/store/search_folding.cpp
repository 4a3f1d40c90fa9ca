#include "search_folding.hpp"

#include <algorithm>

namespace quorvel::store_detail {

char32_t trigram_fold(char32_t c) {
    const TrigramFold* end = trigram_folds + trigram_fold_count;
    const TrigramFold* at =
        std::lower_bound(trigram_folds, end, c, [](const TrigramFold& f, char32_t v) { return f.from < v; });
    return at != end && at->from == c ? at->to : c;
}

bool trigram_exact(char32_t c) {
    return c < 0x10000 && (trigram_exact_bits[c / 64] >> (c % 64) & 1) != 0;
}

}  // namespace quorvel::store_detail
