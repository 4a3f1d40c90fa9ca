#pragma once
// How the trigram index folds characters, from the table that the build writes out of the
// engine's own tokenizer (tools/search_folding_gen.cpp).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::store_detail {

struct TrigramFold {
    std::uint32_t from;
    std::uint32_t to;
};

// The generated table: one bit per character of the Basic Multilingual Plane for trigram_exact,
// and every character the tokenizer changes, in ascending order; and a digest of both, which
// tells what was worked out from one engine's folding apart from another's.
extern const std::uint64_t trigram_exact_bits[1024];
extern const TrigramFold trigram_folds[];
extern const std::size_t trigram_fold_count;
extern const std::uint64_t trigram_folding_digest;

// The character the index stores for the character `c` (a Unicode scalar value).
char32_t trigram_fold(char32_t c);

// Whether the index and LIKE take the same characters for `c`: then the index finds a search
// text made of such characters exactly where LIKE does, and the index keeps it as the text itself
// with its ASCII letters in lower case. False for the zero character and the end marker U+0001,
// for characters outside the Basic Multilingual Plane (whose four-byte form in the index can stand
// for invalid UTF-8 as well), and for every character that the index folds with others that LIKE
// keeps apart (cased letters beyond ASCII; s and k, onto which the long s and the Kelvin sign fold).
bool trigram_exact(char32_t c);

// What the index takes for the character `c` (a scalar value other than U+0000 and U+0001) that
// LIKE does not: the other characters it folds onto the same one, each as LIKE compares it (ASCII
// letters in lower case), ascending and without repeats; and, for a character beyond the Basic
// Multilingual Plane, the values beyond U+10FFFF that invalid UTF-8 reads as, whose four-byte form
// in the index can be that character's. Nothing for a character trigram_exact holds for. An item
// that holds none of these for any character of a search text is found by the index for that text
// exactly where LIKE finds it.
struct TrigramConfusers {
    std::vector<char32_t> characters;
    bool beyond_unicode = false;
};
TrigramConfusers trigram_confusers(char32_t c);

}  // namespace quorvel::store_detail
