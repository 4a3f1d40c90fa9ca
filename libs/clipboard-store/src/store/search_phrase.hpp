#pragma once
// The rows whose indexed values hold a text of three characters or more, from the trigram indexes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "sqlite.hpp"

namespace quorvel::store_detail {

struct PhraseMatches {
    // Ascending rowids of the items whose text, source or device, or whose recognised text, holds
    // the text as the index folds it (`whole`), or holds at least the parts of it the index was
    // asked about, each at its place (not `whole`: a superset, which the caller checks).
    std::vector<std::int64_t> rows;
    bool whole = true;
};

// `characters` are the code points of `text` (valid UTF-8 without a zero character, at least
// three). A text of a few characters is one phrase query. A longer one is asked as the trigrams
// that tile it, each the three characters from a multiple of three (and the last three), which
// must all lie at their offsets from one place in one value: that determines every character, so
// it finds what the phrase of all its trigrams finds while the index reads a third of the lists.
// A text of many tiles is first asked for a few of them, spread over it, which nearly always
// leaves only the real matches; only when that leaves many rows are more tiles asked.
Result<PhraseMatches> phrase_matches(sqlite3* db, const std::vector<char32_t>& characters,
                                     std::string_view text);

}  // namespace quorvel::store_detail
