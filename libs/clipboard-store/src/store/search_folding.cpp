/*
 * Answers folding questions by binary search, over the generated table ordered by source character
 * and over a copy sorted by target, built on first use. trigram_confusers uses both: it folds its
 * character, then gathers what else lands on the same result, leaving out what LIKE already
 * matches.
 */
#include "search_folding.hpp"

#include <algorithm>

namespace quorvel::store_detail {
namespace {

// Letters beyond ASCII pass unchanged, so É and é stay apart.
char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The table turned round: for each character the tokenizer folds others onto, those others,
// ordered by what they fold onto.
const std::vector<TrigramFold>& folds_by_target() {
    static const std::vector<TrigramFold> table = [] {
        std::vector<TrigramFold> out(trigram_folds, trigram_folds + trigram_fold_count);
        // Equal targets must lie side by side: trigram_confusers finds the first and walks on
        // until the target changes.
        std::sort(out.begin(), out.end(), [](const TrigramFold& a, const TrigramFold& b) {
            return a.to != b.to ? a.to < b.to : a.from < b.from;
        });
        return out;
    }();
    return table;
}

}  // namespace

char32_t trigram_fold(char32_t c) {
    const TrigramFold* end = trigram_folds + trigram_fold_count;
    const TrigramFold* at =
        std::lower_bound(trigram_folds, end, c, [](const TrigramFold& f, char32_t v) { return f.from < v; });
    return at != end && at->from == c ? at->to : c;
}

bool trigram_exact(char32_t c) {
    // The range test must come first: the bit table's 1024 words of 64 bits end at U+FFFF.
    return c < 0x10000 && (trigram_exact_bits[c / 64] >> (c % 64) & 1) != 0;
}

TrigramConfusers trigram_confusers(char32_t c) {
    TrigramConfusers out;
    if (trigram_exact(c)) return out;
    const char32_t folded = trigram_fold(c);
    // What LIKE takes for c: c itself and, for an ASCII letter, its other case.
    auto same_in_like = [&](char32_t x) { return ascii_lower(x) == ascii_lower(c); };
    auto add = [&](char32_t x) {
        if (!same_in_like(x)) out.characters.push_back(ascii_lower(x));
    };
    // If the folded character itself folds further, the index stores it as something else, so it
    // is not added.
    if (trigram_fold(folded) == folded) add(folded);
    const auto& table = folds_by_target();
    auto first = std::lower_bound(table.begin(), table.end(), folded,
                                  [](const TrigramFold& f, char32_t v) { return f.to < v; });
    for (auto at = first; at != table.end() && at->to == folded; ++at) add(at->from);
    // Repeats arise from lowering: for U+212A, k is added as the folded character and again from
    // K.
    std::sort(out.characters.begin(), out.characters.end());
    out.characters.erase(std::unique(out.characters.begin(), out.characters.end()), out.characters.end());
    out.beyond_unicode = c >= 0x10000 || folded >= 0x10000;
    return out;
}

}  // namespace quorvel::store_detail
