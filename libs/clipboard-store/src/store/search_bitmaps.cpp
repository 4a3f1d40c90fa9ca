/*
 * Turns texts into grams, keys made of one or two characters as LikeReader reads them, and loads
 * from SQLite the stored bitmaps of rows for a gram or another feature's value. A RowBits holds
 * one bit per item rowid below a fixed size, and the loaders take that size from the caller as
 * `sealed`, so rows at or past it are not represented. A lookup would read the sealed count, ask
 * has_bitmaps whether the gram can be answered, then load and combine the sets. A gram without
 * chunks loads as an empty set and not as an error, which is why that question comes first.
 */
#include "search_bitmaps.hpp"

#include <algorithm>
#include <bit>

#include "search_chunks.hpp"
#include "search_folding.hpp"

namespace quorvel::store_detail {

// Yields a gram for a text of exactly one or two characters: "ab" gives gram_of('a', 'b') and "a"
// gives gram_of('a', 0), while an empty text or "abc" gives none. The reader returns 0 at the end,
// so a text holding a zero character is refused up front.
std::optional<Gram> search_gram(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    LikeReader reader(text);
    std::uint32_t first = reader.next();
    std::uint32_t second = first ? reader.next() : 0;
    if (!first || (second && reader.next())) return std::nullopt;
    return gram_of(first, second);
}

// Appends to `out` without clearing it or removing repeats: "aba" adds a, b, ab, a, ba.
void append_grams(std::string_view text, std::vector<Gram>& out) {
    LikeReader reader(text);
    std::uint32_t previous = 0;
    for (std::uint32_t c = reader.next(); c; c = reader.next()) {
        out.push_back(gram_of(c, 0));
        if (previous) out.push_back(gram_of(previous, c));
        previous = c;
    }
}

bool is_folded_gram(Gram gram) {
    // Accepted before the key is split, so the tests below need not hold for it.
    if (gram == beyond_unicode_gram) return true;
    const auto second = static_cast<std::uint32_t>(gram);
    const auto first = static_cast<std::uint32_t>(gram >> 32);
    // A character LIKE reads as itself apart from ASCII case, other than the zero character.
    return second == 0 && first != 0 && first <= 0x10FFFF && like_folded(first) == first &&
           !trigram_exact(first);
}

// The word count rounds up: 70 rows take (70 + 63) / 64 = 2 words. It is computed from size_,
// which must therefore be declared before words_ in the class. A negative size becomes an empty
// set.
RowBits::RowBits(std::int64_t size, bool all)
    : size_(std::max<std::int64_t>(size, 0)),
      words_(static_cast<std::size_t>((size_ + 63) / 64), all ? ~std::uint64_t{0} : 0) {
    trim();
}

// Keeps the bits past size_ at zero, which count() and rows() rely on since they read whole words.
// With 70 rows the last word keeps its low 6 bits. A multiple of 64 is skipped because its mask
// would be 0 and would wipe a full word.
void RowBits::trim() {
    if (size_ % 64 != 0 && !words_.empty()) words_.back() &= (std::uint64_t{1} << (size_ % 64)) - 1;
}

// Row 70 is bit 6 of word 1. Rows outside the set are ignored, and stale_rows and add_chunk depend
// on that.
void RowBits::set(std::int64_t row) {
    if (row >= 0 && row < size_) words_[static_cast<std::size_t>(row >> 6)] |= std::uint64_t{1} << (row & 63);
}

void RowBits::reset(std::int64_t row) {
    if (row >= 0 && row < size_)
        words_[static_cast<std::size_t>(row >> 6)] &= ~(std::uint64_t{1} << (row & 63));
}

// Rows beyond the other set's words count as absent there and are cleared; the size stays this
// set's own.
RowBits& RowBits::operator&=(const RowBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i)
        words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
    return *this;
}

RowBits& RowBits::operator|=(const RowBits& other) {
    for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) words_[i] |= other.words_[i];
    // A longer set can have bits past this size in the last shared word.
    trim();
    return *this;
}

void RowBits::subtract(const RowBits& other) {
    for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) words_[i] &= ~other.words_[i];
}

std::uint64_t RowBits::count() const {
    std::uint64_t n = 0;
    for (std::uint64_t w : words_) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

std::vector<std::int64_t> RowBits::rows() const {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < words_.size(); ++i) {
        // `w &= w - 1` drops the lowest set bit, so the rows come out in ascending order.
        for (std::uint64_t w = words_[i]; w; w &= w - 1)
            out.push_back(static_cast<std::int64_t>(i * 64) + std::countr_zero(w));
    }
    return out;
}

// Merges a stored chunk whose bit 0 stands for row `first`; bits already set stay set, and rows
// past the end are dropped.
void RowBits::add_chunk(std::int64_t first, const unsigned char* bits, std::size_t size) {
    ChunkBits chunk = ChunkBits::decode(bits, size);
    if (first >= 0 && first % 64 == 0) {
        // Word by word: a dense chunk has hundreds of bits.
        const auto at = static_cast<std::size_t>(first / 64);
        for (std::size_t i = 0; i < chunk.words.size() && at + i < words_.size(); ++i)
            words_[at + i] |= chunk.words[i];
        trim();
        return;
    }
    // An unaligned or negative start does not line up with the words, so each bit goes through
    // set() and its range check.
    for (std::size_t i = 0; i < chunk.words.size(); ++i) {
        for (std::uint64_t w = chunk.words[i]; w; w &= w - 1)
            set(first + static_cast<std::int64_t>(i * 64) + std::countr_zero(w));
    }
}

Result<BitmapState> read_bitmap_state(sqlite3* db) {
    BitmapState state;
    {
        QUORVEL_TRY_ASSIGN(auto stmt,
                           sqlite::prepare(db, "SELECT sealed, basis FROM search_bitmap_state WHERE id = 1"));
        // `stored` records whether the state row exists, which tells a database with no bitmaps
        // yet from one that has sealed rows.
        QUORVEL_TRY_ASSIGN(state.stored, stmt.optional_row(state.sealed, state.basis));
    }
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(db,
                                       "SELECT folding, sweep_row, sweep_folding FROM search_bitmap_sweep"
                                       " WHERE id = 1"));
    QUORVEL_TRY_ASSIGN(bool swept, stmt.optional_row(state.folding, state.sweep_row, state.sweep_folding));
    // Never computed: no row is sealed, and none lacks a bitmap.
    if (!state.stored && !swept) state.folding = static_cast<std::int64_t>(trigram_folding_digest);
    return state;
}

Result<std::int64_t> sealed_rows(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto sealed, sqlite::query_optional<std::int64_t>(
                                        db, "SELECT sealed FROM search_bitmap_state WHERE id = 1"));
    return sealed.value_or(0);
}

// Rowids serve directly as bit positions, so a stale row numbered `sealed` or higher is left out.
Result<RowBits> stale_rows(sqlite3* db, std::int64_t sealed) {
    RowBits rows(sealed);
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT item_rowid FROM search_stale_rows"));
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        rows.set(sqlite3_column_int64(stmt.handle(), 0));
        return {};
    }));
    return rows;
}

Result<bool> folded_characters_complete(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto state, read_bitmap_state(db));
    return state.basis == stepwise_basis &&
           state.folding == static_cast<std::int64_t>(trigram_folding_digest);
}

// A dictionary entry settles it. A folded gram without one still counts when the folded characters
// are complete under the current folding digest, and any other gram does not.
Result<bool> has_bitmaps(sqlite3* db, Gram gram) {
    QUORVEL_TRY_ASSIGN(bool named, sqlite::exists(db, "SELECT 1 FROM search_dictionary WHERE gram = ?1",
                                                  static_cast<std::int64_t>(gram)));
    if (named || !is_folded_gram(gram)) return named;
    return folded_characters_complete(db);
}

namespace {

// The statement must select the chunk number first and the bits second. Chunk n starts at row n *
// bitmap_chunk_rows, and chunks may arrive in any order because they are merged by OR. The blob is
// decoded inside the callback, as SQLite's pointer does not outlive the step.
Result<RowBits> load_bitmap(sqlite::Statement& stmt, std::int64_t sealed) {
    RowBits rows(sealed);
    sqlite3_stmt* h = stmt.handle();
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        rows.add_chunk(sqlite3_column_int64(h, 0) * bitmap_chunk_rows,
                       static_cast<const unsigned char*>(sqlite3_column_blob(h, 1)),
                       static_cast<std::size_t>(sqlite3_column_bytes(h, 1)));
        return {};
    }));
    return rows;
}

}  // namespace

Result<RowBits> load_gram_bitmap(sqlite3* db, Gram gram, std::int64_t sealed) {
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(db, "SELECT chunk, bits FROM search_bitmaps WHERE feature = ?1 AND value = ?2",
                        static_cast<std::int64_t>(Feature::gram), static_cast<std::int64_t>(gram)));
    return load_bitmap(stmt, sealed);
}

// Reads the same table as load_gram_bitmap, but the key is a string and the caller names the
// feature it belongs to.
Result<RowBits> load_value_bitmap(sqlite3* db, Feature feature, std::string_view value, std::int64_t sealed) {
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(db, "SELECT chunk, bits FROM search_bitmaps WHERE feature = ?1 AND value = ?2",
                        static_cast<std::int64_t>(feature), value));
    return load_bitmap(stmt, sealed);
}

}  // namespace quorvel::store_detail
