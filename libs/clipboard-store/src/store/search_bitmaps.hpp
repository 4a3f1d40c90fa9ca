#pragma once
// Search bitmaps: for each of the history's most frequent grams (characters and pairs of adjacent
// characters, as LIKE reads them: ASCII letters in lower case, every other character only itself,
// each value up to its first zero character) and for each value that a filter compares (kind,
// source id, device), one bitmap per chunk of 1024 item rowids. A gram's bit is set for the items
// that hold it in their text, source, device or recognised text; a value's bit for the items that
// have it. A search text of one or two characters whose gram has bitmaps is then answered from a
// few kilobytes, however many items hold it: the trigram index would have to read an entry for
// every place the characters occur at.
//
// The bitmaps describe the rows below a boundary (the sealed rows) as they were when they were
// computed. Stored triggers in plain SQL, so that every connection keeps them right, note each
// sealed row that goes, whose described columns or recognised text change, or that is written
// below the boundary (a reused rowid) as stale. Stale rows, and every row at or beyond the
// boundary, are checked directly by the search until refresh_search_bitmaps computes them, which
// the program does in its regular maintenance. Which grams have bitmaps
// (the dictionary) is chosen from the history, and chosen again when the history has grown well
// past what it was chosen from.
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

// Whether the gram has bitmaps (is in the dictionary).
Result<bool> has_bitmaps(sqlite3* db, Gram gram);

// The sealed rows whose bitmap of the gram, or of the feature's value, has their bit, as a set
// over [0, sealed) (stale rows included: the caller leaves them out).
Result<RowBits> load_gram_bitmap(sqlite3* db, Gram gram, std::int64_t sealed);
Result<RowBits> load_value_bitmap(sqlite3* db, Feature feature, std::string_view value, std::int64_t sealed);

// When refresh_search_bitmaps chooses the dictionary again and computes every bitmap anew: when
// there are none yet or the history has grown past twice the rows it was chosen from (and by more
// than a thousand), or in any case. Otherwise `when_due` computes the stale rows and the rows
// beyond the boundary and moves the boundary past the last row, while `anew_when_due` leaves them
// to the search and the next refresh, so that opening a current database writes nothing.
enum class BitmapRefresh { when_due, anew_when_due, always };

// One transaction; nothing is written when there is nothing to do.
Status refresh_search_bitmaps(sqlite3* db, BitmapRefresh when);

}  // namespace quorvel::store_detail
