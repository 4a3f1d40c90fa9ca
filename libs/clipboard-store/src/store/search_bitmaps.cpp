#include "search_bitmaps.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::store_detail {
namespace {

// The data bits of a lead byte 0xc0..0xff, as SQLite's UTF-8 reader takes them.
constexpr unsigned char lead_bits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Reads characters as LIKE does (SQLite's lenient UTF-8 reader: a stray continuation byte is a
// character of its own value, over-long forms are taken, surrogates, U+FFFE and U+FFFF read as
// U+FFFD) and folds them as LIKE compares them (ASCII letters in lower case). The text ends at its
// end or at its first zero character.
class LikeReader {
  public:
    explicit LikeReader(std::string_view text)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

    // The next character, or 0 at the end.
    std::uint32_t next() {
        if (at_ == end_) return 0;
        std::uint32_t c = *at_++;
        if (c >= 0xc0) {
            c = lead_bits[c - 0xc0];
            while (at_ != end_ && (*at_ & 0xc0) == 0x80) c = (c << 6) + (0x3f & *at_++);
            if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
        }
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == 0) at_ = end_;
        return c;
    }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
};

Gram gram_of(std::uint32_t first, std::uint32_t second) {
    return static_cast<Gram>(first) << 32 | second;
}

// --- Chunks ---------------------------------------------------------------------------------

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
    friend bool operator==(const ChunkBits&, const ChunkBits&) = default;

    std::string encode() const {
        std::string out;
        std::size_t count = 0;
        for (std::uint64_t w : words) count += static_cast<std::size_t>(std::popcount(w));
        if (count * 2 < bitmap_chunk_rows / 8) {
            for (std::size_t i = 0; i < words.size(); ++i) {
                for (std::uint64_t w = words[i]; w; w &= w - 1) {
                    auto offset =
                        static_cast<unsigned>(i * 64 + static_cast<std::size_t>(std::countr_zero(w)));
                    out += static_cast<char>(offset & 0xff);
                    out += static_cast<char>(offset >> 8);
                }
            }
            return out;
        }
        for (std::uint64_t w : words) {
            for (int b = 0; b < 8; ++b) out += static_cast<char>(w >> (8 * b) & 0xff);
        }
        return out;
    }

    static ChunkBits decode(const unsigned char* bits, std::size_t size) {
        ChunkBits chunk;
        if (size == bitmap_chunk_rows / 8) {
            for (std::size_t i = 0; i < size; ++i)
                chunk.words[i / 8] |= std::uint64_t{bits[i]} << (8 * (i % 8));
        } else {
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                unsigned offset = bits[i] | unsigned{bits[i + 1]} << 8;
                if (offset < bitmap_chunk_rows) chunk.set(offset);
            }
        }
        return chunk;
    }
};

// What one bitmap is of: a gram (as its number), or a value of the items table as it is stored
// (text or blob), so that it compares with a bound text exactly as the column does.
struct BitmapKey {
    std::int64_t feature = 0;
    std::int64_t gram = 0;
    bool blob = false;
    std::string bytes;
    friend auto operator<=>(const BitmapKey&, const BitmapKey&) = default;
};

using ChunkMap = std::map<BitmapKey, ChunkBits>;

BitmapKey value_key(Feature feature, sqlite3_stmt* stmt, int column) {
    BitmapKey key;
    key.feature = static_cast<std::int64_t>(feature);
    key.blob = sqlite3_column_type(stmt, column) == SQLITE_BLOB;
    const void* data = key.blob ? sqlite3_column_blob(stmt, column) : sqlite3_column_text(stmt, column);
    if (data)
        key.bytes.assign(static_cast<const char*>(data),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    return key;
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

using Dictionary = std::unordered_set<Gram>;

// The rows read for the bitmaps: rowid, the three compared values, and the four texts a search
// looks in (the recognised text NULL without one).
constexpr const char* rows_sql =
    "SELECT i.rowid, i.kind, i.source_id, i.device, i.text, i.source, o.text"
    " FROM items i LEFT JOIN item_ocr o ON o.item_id = i.id"
    " WHERE i.rowid >= ?1 AND i.rowid < ?2 ORDER BY i.rowid";

// Adds the current row of a rows_sql statement to `chunk` (its rowid within the chunk).
void add_row(ChunkMap& chunk, const Dictionary& dictionary, sqlite3_stmt* row, std::vector<Gram>& grams) {
    const std::int64_t offset = sqlite3_column_int64(row, 0) % bitmap_chunk_rows;
    chunk[value_key(Feature::kind, row, 1)].set(offset);
    chunk[value_key(Feature::source_id, row, 2)].set(offset);
    chunk[value_key(Feature::device, row, 3)].set(offset);
    if (dictionary.empty()) return;
    grams.clear();
    for (int column : {4, 5, 3, 6}) {
        if (sqlite3_column_type(row, column) != SQLITE_NULL) append_grams(column_text(row, column), grams);
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    for (Gram g : grams) {
        if (!dictionary.contains(g)) continue;
        BitmapKey key;
        key.gram = static_cast<std::int64_t>(g);
        chunk[key].set(offset);
    }
}

void bind_key(sqlite::Statement& stmt, const BitmapKey& key) {
    stmt.bind(1, key.feature);
    if (key.feature == static_cast<std::int64_t>(Feature::gram)) {
        stmt.bind(2, key.gram);
    } else if (key.blob) {
        stmt.bind(2, ByteView(reinterpret_cast<const std::uint8_t*>(key.bytes.data()), key.bytes.size()));
    } else {
        stmt.bind(2, std::string_view(key.bytes));
    }
}

Result<ChunkMap> load_chunk(sqlite3* db, std::int64_t chunk) {
    ChunkMap map;
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(db, "SELECT feature, value, bits FROM search_bitmaps WHERE chunk = ?1", chunk));
    sqlite3_stmt* h = stmt.handle();
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        BitmapKey key;
        key.feature = sqlite3_column_int64(h, 0);
        if (key.feature == static_cast<std::int64_t>(Feature::gram)) {
            key.gram = sqlite3_column_int64(h, 1);
        } else {
            key = value_key(static_cast<Feature>(key.feature), h, 1);
        }
        map[key] = ChunkBits::decode(static_cast<const unsigned char*>(sqlite3_column_blob(h, 2)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(h, 2)));
        return {};
    }));
    return map;
}

// Writes the rows of `chunk` that differ between `before` and `after`.
Status store_chunk(sqlite3* db, std::int64_t chunk, const ChunkMap& before, const ChunkMap& after) {
    static const ChunkBits none;
    auto write = [&](const BitmapKey& key, const ChunkBits& bits) -> Status {
        auto old = before.find(key);
        if ((old == before.end() ? none : old->second) == bits) return {};
        if (bits.empty()) {
            QUORVEL_TRY_ASSIGN(auto stmt, sqlite::Statement::prepare(
                                              db,
                                              "DELETE FROM search_bitmaps WHERE feature = ?1 AND value = ?2"
                                              " AND chunk = ?3"));
            bind_key(stmt, key);
            return stmt.bind(3, chunk).run();
        }
        QUORVEL_TRY_ASSIGN(
            auto stmt,
            sqlite::Statement::prepare(db,
                                       "INSERT OR REPLACE INTO search_bitmaps (feature, value, chunk, bits)"
                                       " VALUES (?1, ?2, ?3, ?4)"));
        bind_key(stmt, key);
        std::string encoded = bits.encode();
        return stmt.bind(3, chunk)
            .bind(4, ByteView(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()))
            .run();
    };
    for (const auto& [key, bits] : after) QUORVEL_TRY(write(key, bits));
    for (const auto& [key, bits] : before) {
        if (!after.contains(key)) QUORVEL_TRY(write(key, none));
    }
    return {};
}

Result<Dictionary> stored_dictionary(sqlite3* db) {
    Dictionary dictionary;
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT gram FROM search_dictionary"));
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        std::int64_t gram = 0;
        QUORVEL_TRY(stmt.get(0, gram));
        dictionary.insert(static_cast<Gram>(gram));
        return {};
    }));
    return dictionary;
}

// Grams found in fewer items than this are left to the trigram index, which reads their entries
// quickly enough; the dictionary holds the most frequent ones, at most max_grams.
constexpr std::size_t max_grams = 1024;
std::uint64_t least_items_for_bitmaps(std::uint64_t items) {
    return std::max<std::uint64_t>(32, items / 512);
}

// The history's most frequent grams, by the number of items that hold them.
Result<std::vector<Gram>> choose_dictionary(sqlite3* db) {
    std::unordered_map<Gram, std::uint64_t> items_with;
    std::vector<Gram> grams;
    std::uint64_t items = 0;
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db,
                                                  "SELECT i.text, i.source, i.device, o.text FROM items i"
                                                  " LEFT JOIN item_ocr o ON o.item_id = i.id"));
    sqlite3_stmt* h = stmt.handle();
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        grams.clear();
        for (int column = 0; column < 4; ++column) {
            if (sqlite3_column_type(h, column) != SQLITE_NULL) append_grams(column_text(h, column), grams);
        }
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        for (Gram g : grams) ++items_with[g];
        ++items;
        return {};
    }));
    const std::uint64_t least = least_items_for_bitmaps(items);
    std::vector<std::pair<std::uint64_t, Gram>> frequent;
    for (const auto& [gram, count] : items_with) {
        if (count >= least) frequent.emplace_back(count, gram);
    }
    std::sort(frequent.begin(), frequent.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (frequent.size() > max_grams) frequent.resize(max_grams);
    std::vector<Gram> chosen;
    for (const auto& f : frequent) chosen.push_back(f.second);
    return chosen;
}

struct BitmapState {
    std::int64_t sealed = 0;
    std::int64_t basis = 0;
};

Result<std::optional<BitmapState>> read_state(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(db, "SELECT sealed, basis FROM search_bitmap_state WHERE id = 1"));
    BitmapState state;
    QUORVEL_TRY_ASSIGN(bool found, stmt.optional_row(state.sealed, state.basis));
    if (!found) return std::optional<BitmapState>{};
    return std::optional<BitmapState>(state);
}

Status write_state(sqlite3* db, const BitmapState& state) {
    return sqlite::run(db,
                       "INSERT INTO search_bitmap_state (id, sealed, basis) VALUES (1, ?1, ?2)"
                       " ON CONFLICT(id) DO UPDATE SET sealed = excluded.sealed, basis = excluded.basis",
                       state.sealed, state.basis);
}

// Every bitmap anew, with a dictionary chosen from the whole history.
Status rebuild(sqlite3* db, std::int64_t last_rowid) {
    QUORVEL_TRY_ASSIGN(auto chosen, choose_dictionary(db));
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_dictionary"));
    for (Gram g : chosen)
        QUORVEL_TRY(sqlite::run(db, "INSERT INTO search_dictionary (gram) VALUES (?1)",
                                static_cast<std::int64_t>(g)));
    const Dictionary dictionary(chosen.begin(), chosen.end());
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_bitmaps"));
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_stale_rows"));

    const std::int64_t sealed = std::clamp<std::int64_t>(last_rowid + 1, 0, sealed_rowid_limit);
    QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db, rows_sql, std::int64_t{0}, sealed));
    static const ChunkMap none;
    ChunkMap chunk;
    std::int64_t current = -1;
    std::vector<Gram> grams;
    QUORVEL_TRY(rows.for_each_row([&]() -> Status {
        std::int64_t c = sqlite3_column_int64(rows.handle(), 0) / bitmap_chunk_rows;
        if (c != current) {
            if (current >= 0) QUORVEL_TRY(store_chunk(db, current, none, chunk));
            chunk.clear();
            current = c;
        }
        add_row(chunk, dictionary, rows.handle(), grams);
        return {};
    }));
    if (current >= 0) QUORVEL_TRY(store_chunk(db, current, none, chunk));
    return write_state(db, {sealed, last_rowid});
}

// The stale rows and the rows between the old boundary and the new one, chunk by chunk: each
// chunk's bitmaps lose those rows' bits and gain what the rows give now.
Status bring_up_to_date(sqlite3* db, const BitmapState& state, std::int64_t last_rowid) {
    const std::int64_t sealed =
        std::max(state.sealed, std::clamp<std::int64_t>(last_rowid + 1, 0, sealed_rowid_limit));
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;  // chunk -> [from, to)
    {
        QUORVEL_TRY_ASSIGN(auto stale, sqlite::prepare(db, "SELECT item_rowid FROM search_stale_rows"));
        QUORVEL_TRY(stale.for_each_row([&]() -> Status {
            std::int64_t row = 0;
            QUORVEL_TRY(stale.get(0, row));
            if (row >= 0 && row < state.sealed) ranges[row / bitmap_chunk_rows].emplace_back(row, row + 1);
            return {};
        }));
    }
    for (std::int64_t from = state.sealed; from < sealed;) {
        std::int64_t c = from / bitmap_chunk_rows;
        std::int64_t to = std::min(sealed, (c + 1) * bitmap_chunk_rows);
        ranges[c].emplace_back(from, to);
        from = to;
    }
    QUORVEL_TRY_ASSIGN(const Dictionary dictionary, stored_dictionary(db));
    std::vector<Gram> grams;
    for (const auto& [c, spans] : ranges) {
        QUORVEL_TRY_ASSIGN(ChunkMap before, load_chunk(db, c));
        ChunkBits renewed;
        for (auto [from, to] : spans) {
            for (std::int64_t row = from; row < to; ++row) renewed.set(row % bitmap_chunk_rows);
        }
        ChunkMap after = before;
        for (auto& [key, bits] : after) bits.subtract(renewed);
        for (auto [from, to] : spans) {
            QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db, rows_sql, from, to));
            QUORVEL_TRY(rows.for_each_row([&]() -> Status {
                add_row(after, dictionary, rows.handle(), grams);
                return {};
            }));
        }
        std::erase_if(after, [](const auto& entry) { return entry.second.empty(); });
        QUORVEL_TRY(store_chunk(db, c, before, after));
    }
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_stale_rows"));
    return write_state(db, {sealed, state.basis});
}

}  // namespace

std::optional<Gram> search_gram(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    LikeReader reader(text);
    std::uint32_t first = reader.next();
    std::uint32_t second = first ? reader.next() : 0;
    if (!first || (second && reader.next())) return std::nullopt;
    return gram_of(first, second);
}

void append_grams(std::string_view text, std::vector<Gram>& out) {
    LikeReader reader(text);
    std::uint32_t previous = 0;
    for (std::uint32_t c = reader.next(); c; c = reader.next()) {
        out.push_back(gram_of(c, 0));
        if (previous) out.push_back(gram_of(previous, c));
        previous = c;
    }
}

RowBits::RowBits(std::int64_t size, bool all)
    : size_(std::max<std::int64_t>(size, 0)),
      words_(static_cast<std::size_t>((size_ + 63) / 64), all ? ~std::uint64_t{0} : 0) {
    trim();
}

void RowBits::trim() {
    if (size_ % 64 != 0 && !words_.empty()) words_.back() &= (std::uint64_t{1} << (size_ % 64)) - 1;
}

void RowBits::set(std::int64_t row) {
    if (row >= 0 && row < size_) words_[static_cast<std::size_t>(row >> 6)] |= std::uint64_t{1} << (row & 63);
}

void RowBits::reset(std::int64_t row) {
    if (row >= 0 && row < size_)
        words_[static_cast<std::size_t>(row >> 6)] &= ~(std::uint64_t{1} << (row & 63));
}

RowBits& RowBits::operator&=(const RowBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i)
        words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
    return *this;
}

RowBits& RowBits::operator|=(const RowBits& other) {
    for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) words_[i] |= other.words_[i];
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
        for (std::uint64_t w = words_[i]; w; w &= w - 1)
            out.push_back(static_cast<std::int64_t>(i * 64) + std::countr_zero(w));
    }
    return out;
}

void RowBits::add_chunk(std::int64_t first, const unsigned char* bits, std::size_t size) {
    ChunkBits chunk = ChunkBits::decode(bits, size);
    for (std::size_t i = 0; i < chunk.words.size(); ++i) {
        for (std::uint64_t w = chunk.words[i]; w; w &= w - 1)
            set(first + static_cast<std::int64_t>(i * 64) + std::countr_zero(w));
    }
}

Result<std::int64_t> sealed_rows(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto state, read_state(db));
    return state ? state->sealed : 0;
}

Result<RowBits> stale_rows(sqlite3* db, std::int64_t sealed) {
    RowBits rows(sealed);
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT item_rowid FROM search_stale_rows"));
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        rows.set(sqlite3_column_int64(stmt.handle(), 0));
        return {};
    }));
    return rows;
}

Result<bool> has_bitmaps(sqlite3* db, Gram gram) {
    return sqlite::exists(db, "SELECT 1 FROM search_dictionary WHERE gram = ?1",
                          static_cast<std::int64_t>(gram));
}

namespace {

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

Result<RowBits> load_value_bitmap(sqlite3* db, Feature feature, std::string_view value, std::int64_t sealed) {
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(db, "SELECT chunk, bits FROM search_bitmaps WHERE feature = ?1 AND value = ?2",
                        static_cast<std::int64_t>(feature), value));
    return load_bitmap(stmt, sealed);
}

Status refresh_search_bitmaps(sqlite3* db, BitmapRefresh when) {
    QUORVEL_TRY_ASSIGN(auto state, read_state(db));
    QUORVEL_TRY_ASSIGN(auto last,
                       sqlite::query_one<std::optional<std::int64_t>>(db, "SELECT max(rowid) FROM items"));
    const std::int64_t last_rowid = last.value_or(0);
    const bool due = when == BitmapRefresh::always || !state || last_rowid > 2 * state->basis + 1024;
    if (!due) {
        if (when == BitmapRefresh::anew_when_due) return {};
        QUORVEL_TRY_ASSIGN(bool stale, sqlite::exists(db, "SELECT 1 FROM search_stale_rows"));
        if (!stale && std::clamp<std::int64_t>(last_rowid + 1, 0, sealed_rowid_limit) <= state->sealed)
            return {};
    }
    return sqlite::in_transaction(db, [&]() -> Status {
        if (due) return rebuild(db, last_rowid);
        return bring_up_to_date(db, *state, last_rowid);
    });
}

}  // namespace quorvel::store_detail
