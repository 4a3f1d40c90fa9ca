#pragma once
// Search bitmaps: for each of the history's most frequent grams (characters and pairs of adjacent
// characters, as LIKE reads them: ASCII letters in lower case, every other character only itself,
// each value up to its first zero character), for every character that the trigram index folds
// with others that LIKE keeps apart (search_folding.hpp), and for each value that a filter
// compares (kind, source id, device), one bitmap per chunk of 1024 item rowids. A gram's bit is
// set for the items that hold it in their text, source, device or recognised text; a value's bit
// for the items that have it. A search text of one or two characters whose gram has bitmaps is
// then answered from a few kilobytes, however many items hold it: the trigram index would have to
// read an entry for every place the characters occur at. And for a longer text with characters the
// index folds with others, the bitmaps of those others tell which of the index's candidates need
// the LIKE check.
//
// The bitmaps describe the rows below a boundary (the sealed rows) as they were when they were
// computed. Stored triggers in plain SQL, so that every connection keeps them right, note each
// sealed row that goes, whose described columns or recognised text change, or that is written
// below the boundary (a reused rowid) as stale. Stale rows, and every row at or beyond the
// boundary, are checked directly by the search until the upkeep computes them
// (refresh_search_bitmaps_step), which the program runs in its regular maintenance, in steps that
// each hold the database briefly. Which grams have bitmaps (the dictionary) follows the history:
// the grams found in many of the rows the upkeep takes in join it, replacing the rarest when it is
// full, once their bitmaps are computed for every row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite.hpp"

namespace quorvel::store_detail {

// A character (second half 0) or two adjacent characters, each as LIKE compares it.
using Gram = std::uint64_t;

// The gram of a search text of exactly one or two characters, read as LIKE reads the pattern made
// of it; nothing for any other text, or one holding a zero character.
std::optional<Gram> search_gram(std::string_view text);

// Appends the grams of `text` (up to its first zero character) to `out`, repeats included.
void append_grams(std::string_view text, std::vector<Gram>& out);

// A character as LIKE compares it, and its gram.
inline char32_t like_folded(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
inline Gram character_gram(char32_t c) {
    return static_cast<Gram>(like_folded(c)) << 32;
}

// The one gram of every value beyond U+10FFFF that invalid UTF-8 reads as: no gram holding such a
// value joins the dictionary, so this one is never a gram of its own.
inline constexpr Gram beyond_unicode_gram = Gram{0x110000} << 32;

// Whether `gram` is a character the index folds with others (or beyond_unicode_gram), whose
// bitmaps every computed row has, whether or not the dictionary names it.
bool is_folded_gram(Gram gram);

// Rowids per chunk, and the first rowid that is never sealed (so that a set of sealed rows stays
// a small bitmap in memory; rowids grow by one per new item).
inline constexpr std::int64_t bitmap_chunk_rows = 1024;
inline constexpr std::int64_t sealed_rowid_limit = std::int64_t{1} << 24;

// What a bitmap describes.
enum class Feature : std::int64_t { gram = 0, kind = 1, source_id = 2, device = 3 };

// A set of rowids in [0, size).
class RowBits {
  public:
    explicit RowBits(std::int64_t size = 0, bool all = false);
    std::int64_t size() const { return size_; }
    bool test(std::int64_t row) const {
        return row >= 0 && row < size_ && (words_[static_cast<std::size_t>(row >> 6)] >> (row & 63) & 1) != 0;
    }
    // Rows outside [0, size) are ignored.
    void set(std::int64_t row);
    void reset(std::int64_t row);
    RowBits& operator&=(const RowBits& other);
    RowBits& operator|=(const RowBits& other);
    void subtract(const RowBits& other);
    std::uint64_t count() const;
    // The rows of the set, ascending.
    std::vector<std::int64_t> rows() const;
    // Sets bits [first, first + 1024) from a stored chunk (see search_bitmaps.cpp).
    void add_chunk(std::int64_t first, const unsigned char* bits, std::size_t size);

  private:
    void trim();
    std::int64_t size_;
    std::vector<std::uint64_t> words_;
};

// Rows [0, sealed) are described by the bitmaps (0 before the first refresh).
Result<std::int64_t> sealed_rows(sqlite3* db);

// The sealed rows the bitmaps cannot vouch for any more, as a set over [0, sealed).
Result<RowBits> stale_rows(sqlite3* db, std::int64_t sealed);

// Whether the gram has bitmaps: it is in the dictionary, or a character the index folds with
// others while folded_characters_complete holds.
Result<bool> has_bitmaps(sqlite3* db, Gram gram);

// Whether the bitmaps of every character the index folds with others (is_folded_gram) are there
// for every sealed row, as the linked engine's tokenizer folds: then a row without bits of such a
// character does not hold it, or is stale.
Result<bool> folded_characters_complete(sqlite3* db);

// The sealed rows whose bitmap of the gram, or of the feature's value, has their bit, as a set
// over [0, sealed) (stale rows included: the caller leaves them out).
Result<RowBits> load_gram_bitmap(sqlite3* db, Gram gram, std::int64_t sealed);
Result<RowBits> load_value_bitmap(sqlite3* db, Feature feature, std::string_view value, std::int64_t sealed);

// The state of the bitmaps as search_bitmap_state and search_bitmap_sweep keep it. `basis` is
// stepwise_basis while this upkeep keeps them; an older one, which computes every bitmap anew in
// one go once the history has doubled since `basis` (at once for this value) and then records the
// history's size there, leaves another value, and its bitmaps then lack the folded characters'.
inline constexpr std::int64_t stepwise_basis = INT64_MIN / 4;
struct BitmapState {
    bool stored = false;  // a row of search_bitmap_state
    std::int64_t sealed = 0;
    std::int64_t basis = stepwise_basis;
    // The folding (trigram_folding_digest) for which every sealed row has the folded characters'
    // bitmaps; none while they are being computed.
    std::optional<std::int64_t> folding;
    // While a sweep computes the pending grams' and the folded characters' bitmaps of the rows
    // below the boundary: its next row, and the folding it computes with.
    std::optional<std::int64_t> sweep_row;
    std::int64_t sweep_folding = 0;
};
Result<BitmapState> read_bitmap_state(sqlite3* db);

// One step of the bitmaps' upkeep, in one transaction that reads and writes a bounded amount
// (some hundred kilobytes of text, a few chunks), whatever the history: the stale rows first, then
// the rows beyond the boundary, then the sweep, then the dictionary. True when more is left to do;
// nothing is written when there is nothing to do. The transaction holds the write lock from its
// start, so steps on several connections of one file run one after the other, each from the state
// the one before left; the boundary never moves back.
Result<bool> refresh_search_bitmaps_step(sqlite3* db);

}  // namespace quorvel::store_detail
