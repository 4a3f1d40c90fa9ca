#pragma once
// The stored form of the search bitmaps (search_bitmaps.hpp): one row of search_bitmaps per
// feature, value and chunk of 1024 rowids, and how texts are read into grams for them.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "search_bitmaps.hpp"

namespace quorvel::store_detail {

// Reads characters as LIKE does (SQLite's lenient UTF-8 reader: a stray continuation byte is a
// character of its own value, over-long forms are taken, surrogates, U+FFFE and U+FFFF read as
// U+FFFD) and folds them as LIKE compares them (ASCII letters in lower case). The text ends at its
// end or at its first zero character.
class LikeReader {
  public:
    explicit LikeReader(std::string_view text)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

    // The next character, or 0 at the end.
    std::uint32_t next();

  private:
    const unsigned char* at_;
    const unsigned char* end_;
};

inline Gram gram_of(std::uint32_t first, std::uint32_t second) {
    return static_cast<Gram>(first) << 32 | second;
}

// The bits of one chunk. Stored as the 128 bytes of the bitmap, or, when fewer than 64 rows have
// the bit, as their offsets in the chunk (two bytes each, little-endian, ascending), which is
// shorter.
struct ChunkBits {
    std::array<std::uint64_t, bitmap_chunk_rows / 64> words{};

    void set(std::int64_t offset) {
        words[static_cast<std::size_t>(offset >> 6)] |= std::uint64_t{1} << (offset & 63);
    }
    bool empty() const {
        return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
    }
    void subtract(const ChunkBits& other) {
        for (std::size_t i = 0; i < words.size(); ++i) words[i] &= ~other.words[i];
    }
    ChunkBits& operator|=(const ChunkBits& other) {
        for (std::size_t i = 0; i < words.size(); ++i) words[i] |= other.words[i];
        return *this;
    }
    std::uint64_t count() const;
    friend bool operator==(const ChunkBits&, const ChunkBits&) = default;

    std::string encode() const;
    static ChunkBits decode(const unsigned char* bits, std::size_t size);
};

// What one bitmap is of: a gram (as its number), or a value of the items table as it is stored
// (text or blob), so that it compares with a bound text exactly as the column does.
struct BitmapKey {
    std::int64_t feature = 0;
    std::int64_t gram = 0;
    bool blob = false;
    std::string bytes;
    friend auto operator<=>(const BitmapKey&, const BitmapKey&) = default;

    static BitmapKey of_gram(Gram g) {
        BitmapKey key;
        key.gram = static_cast<std::int64_t>(g);
        return key;
    }
    bool is_gram() const { return feature == static_cast<std::int64_t>(Feature::gram); }
};

using ChunkMap = std::map<BitmapKey, ChunkBits>;

// The key of the value in column `column` of a row of `stmt`.
BitmapKey value_key(Feature feature, sqlite3_stmt* stmt, int column);

// Every bitmap of one chunk.
Result<ChunkMap> load_chunk(sqlite3* db, std::int64_t chunk);

// Writes the bitmaps of `chunk` that differ between `before` and `after`; the number written.
Result<std::size_t> store_chunk(sqlite3* db, std::int64_t chunk, const ChunkMap& before,
                                const ChunkMap& after);

}  // namespace quorvel::store_detail
