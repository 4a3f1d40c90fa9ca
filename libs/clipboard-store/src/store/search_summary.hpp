#pragma once
// Search summaries: for every item a short row with what the history's filters look at (kind,
// source id, device) and one bit for each of the history's most frequent grams (characters and
// pairs of adjacent characters) that its text, source or device holds, as LIKE reads them: ASCII
// letters in lower case, every other character only itself, each value up to its first zero
// character. A search text of one or two characters whose gram has a bit is answered from these
// rows alone, exactly, without reading any text: such grams are found in so many items that the
// trigram index would have to read nearly all of its entries for them.
//
// The rows are kept in step with the items by triggers: the stored ones take an item's summary out
// whenever its indexed columns change or it goes, and temporary ones of each store connection,
// which call the connection's own summary function, write the new summary. Which grams have bits
// (the dictionary) is chosen from the history itself, and chosen again when the history has grown
// well past what it was chosen from.
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// A character (second half 0) or two adjacent characters, each as LIKE compares it.
using Gram = std::uint64_t;

// The gram of a search text of exactly one or two characters, read as LIKE reads the pattern made
// of it; nothing for any other text, or one holding a zero character.
std::optional<Gram> search_gram(std::string_view text);

// Appends the grams of `text` (up to its first zero character) to `out`, repeats included.
void append_grams(std::string_view text, std::vector<Gram>& out);

// The grams that have bits, bit by bit.
class SearchGrams {
  public:
    static constexpr std::size_t max_bits = 512;

    explicit SearchGrams(std::vector<Gram> by_bit = {});
    std::optional<std::size_t> bit_of(Gram gram) const;
    std::size_t size() const { return by_bit_.size(); }
    // The summary bits of an item's text, source and device, without trailing zero bytes.
    Bytes summary_of(std::string_view text, std::string_view source, std::string_view device) const;

  private:
    std::vector<Gram> by_bit_;
    std::unordered_map<Gram, std::size_t> bits_;
};

// Whether `bits` (a summary) has bit `bit`.
inline bool has_bit(const unsigned char* bits, int size, std::size_t bit) {
    return bit / 8 < static_cast<std::size_t>(size) && (bits[bit / 8] >> (bit % 8) & 1) != 0;
}

// Gives the connection its summary function and temporary triggers, with the stored dictionary.
// Every store connection does this once its schema is current.
Status attach_search_summaries(sqlite3* db);

// The dictionary of the connection, or nothing before attach_search_summaries.
const SearchGrams* search_grams_of(sqlite3* db);

// When refresh_search_summaries chooses the dictionary again and rewrites every summary: when the
// history has grown past twice the rows it was chosen from (and by more than a thousand); also
// when some item has no summary (its row was written by a connection without the triggers); or in
// any case.
enum class SummaryRefresh { when_grown, when_grown_or_incomplete, always };

// One transaction; nothing is written when there is nothing to do.
Status refresh_search_summaries(sqlite3* db, SummaryRefresh when);

}  // namespace quorvel::store_detail
