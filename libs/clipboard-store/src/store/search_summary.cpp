/*
 * Keeps for each item a bit set, its summary, of which frequent characters and pairs of
 * neighbouring characters (grams) occur in its text, source or device. A dictionary counted from
 * the stored items gives each gram its bit. It lives in search_grams and, for the connection, in
 * one SearchGrams object held as SQLite client data, which the SQL function quorvel_search_summary
 * reads. attach_search_summaries loads it and sets up the function and triggers that write a
 * summary as an item changes. refresh_search_summaries replaces dictionary and summaries together,
 * since a summary means nothing under another bit numbering. search_gram and bit_of turn a text of
 * one or two characters into its bit.
 */
#include "search_summary.hpp"

#include <algorithm>
#include <string>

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
            // The bytes 0xc3 0xa9 give 3 from the table, then (3 << 6) + 0x29 = 233, which is
            // U+00E9. The loop takes as many continuation bytes as follow, whatever length the
            // lead byte announces.
            c = lead_bits[c - 0xc0];
            while (at_ != end_ && (*at_ & 0xc0) == 0x80) c = (c << 6) + (0x3f & *at_++);
            // A multi-byte form of a value below 0x80, zero included, becomes U+FFFD, so only a
            // real zero byte can end the text early.
            if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
        }
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        // Moving to the end makes each later call return 0 as well, so nothing behind a zero
        // character is read.
        if (c == 0) at_ = end_;
        return c;
    }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
};

// The first character sits in the upper 32 bits and the second in the lower; a second of 0 means
// the single character. No pair can collide with that, because the reader gives 0 only at the end.
Gram gram_of(std::uint32_t first, std::uint32_t second) {
    return static_cast<Gram>(first) << 32 | second;
}

// The summary function of the temporary triggers: (text, source, device) -> summary bits.
void summary_function(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* grams = static_cast<const SearchGrams*>(sqlite3_user_data(context));
    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. NULL counts as an empty text and adds no grams.
    auto text_of = [&](int i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values[i])))
                    : std::string_view();
    };
    Bytes bits;
    // An exception must not pass through SQLite's C frames, so running out of memory is turned
    // into an SQLite error.
    try {
        bits = grams->summary_of(text_of(0), text_of(1), text_of(2));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // An empty summary is a blob of no bytes, never NULL (which a null pointer would give).
    static const unsigned char none = 0;
    sqlite3_result_blob64(context, bits.empty() ? &none : bits.data(), bits.size(), SQLITE_TRANSIENT);
}

constexpr const char* client_key = "quorvel.search_grams";

void delete_grams(void* grams) {
    delete static_cast<SearchGrams*>(grams);
}

// The summary a trigger writes for the item row `row` ("new").
#define QUORVEL_SUMMARY_OF_NEW                                                             \
    "INSERT OR REPLACE INTO search_summaries (item_rowid, kind, source_id, device, grams)" \
    " VALUES (new.rowid, new.kind, new.source_id, new.device,"                             \
    " quorvel_search_summary(new.text, new.source, new.device));"

// Temporary triggers last as long as the connection, as does the function they call. An update
// that names none of the listed columns leaves the summary as it is.
constexpr const char* temporary_triggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS search_summaries_ai AFTER INSERT ON main.items "
    "BEGIN " QUORVEL_SUMMARY_OF_NEW
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS search_summaries_au AFTER UPDATE OF text, kind, source, source_id,"
    " device ON main.items BEGIN " QUORVEL_SUMMARY_OF_NEW " END;";

#undef QUORVEL_SUMMARY_OF_NEW

// The position in the result is taken as the bit number, which holds because rebuild stores the
// bits from 0 without gaps.
Result<std::vector<Gram>> stored_dictionary(sqlite3* db) {
    std::vector<Gram> by_bit;
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT gram FROM search_grams ORDER BY bit"));
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        std::int64_t gram = 0;
        QUORVEL_TRY(stmt.get(0, gram));
        by_bit.push_back(static_cast<Gram>(gram));
        return Status{};
    }));
    return by_bit;
}

// Grams found in fewer items than this are left to the trigram index, which reads their entries
// quickly enough.
std::uint64_t least_items_for_a_bit(std::int64_t items) {
    // Up to 16,639 items the floor of 64 decides; 100,000 items ask for 390. A negative count is
    // raised to 0 before the cast, which would otherwise make it huge.
    return std::max<std::uint64_t>(64, static_cast<std::uint64_t>(std::max<std::int64_t>(items, 0)) / 256);
}

// The history's most frequent grams, by the number of items that hold them.
Result<std::vector<Gram>> choose_dictionary(sqlite3* db) {
    std::unordered_map<Gram, std::uint64_t> items_with;
    std::vector<Gram> grams;
    std::int64_t items = 0;
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT text, source, device FROM items"));
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        grams.clear();
        for (int column = 0; column < 3; ++column) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column));
            if (text) append_grams(std::string_view(text, size), grams);
        }
        // Repeats within one item are dropped before counting, so a long text that repeats a gram
        // counts once for it.
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        for (Gram g : grams) ++items_with[g];
        ++items;
        return Status{};
    }));
    const std::uint64_t least = least_items_for_a_bit(items);
    std::vector<std::pair<std::uint64_t, Gram>> frequent;
    for (const auto& [gram, count] : items_with) {
        if (count >= least) frequent.emplace_back(count, gram);
    }
    // Ties go to the smaller gram, so the same items give the same bits whatever order the hash
    // map yields.
    std::sort(frequent.begin(), frequent.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Cutting after the sort drops the grams found in the fewest items.
    if (frequent.size() > SearchGrams::max_bits) frequent.resize(SearchGrams::max_bits);
    std::vector<Gram> by_bit;
    for (const auto& f : frequent) by_bit.push_back(f.second);
    return by_bit;
}

// Has to run inside a transaction: between its steps the stored dictionary and the summaries
// disagree.
Status rebuild(sqlite3* db, std::int64_t last_rowid) {
    QUORVEL_TRY_ASSIGN(auto by_bit, choose_dictionary(db));
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_grams"));
    for (std::size_t bit = 0; bit < by_bit.size(); ++bit) {
        QUORVEL_TRY(sqlite::run(db, "INSERT INTO search_grams (bit, gram) VALUES (?1, ?2)",
                                static_cast<std::int64_t>(bit), static_cast<std::int64_t>(by_bit[bit])));
    }
    QUORVEL_TRY(sqlite::run(db,
                            "INSERT INTO search_summary_basis (id, last_rowid) VALUES (1, ?1)"
                            " ON CONFLICT(id) DO UPDATE SET last_rowid = excluded.last_rowid",
                            last_rowid));
    // The connection's function answers with the new dictionary from here on.
    auto* grams = static_cast<SearchGrams*>(sqlite3_get_clientdata(db, client_key));
    // Assigned in place, because the SQL function holds this object's address. It must come before
    // the INSERT below, which computes the summaries through that function.
    if (grams) *grams = SearchGrams(std::move(by_bit));
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_summaries"));
    return sqlite::run(db,
                       "INSERT INTO search_summaries (item_rowid, kind, source_id, device, grams)"
                       " SELECT rowid, kind, source_id, device, quorvel_search_summary(text, source, device)"
                       " FROM items");
}

}  // namespace

// Gives a gram only for a text of exactly one or two characters, and nothing for an empty or
// longer one. A zero byte is refused first, since the reader would stop there and take "a", zero,
// "b" for plain "a".
std::optional<Gram> search_gram(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    LikeReader reader(text);
    std::uint32_t first = reader.next();
    std::uint32_t second = first ? reader.next() : 0;
    if (!first || (second && reader.next())) return std::nullopt;
    return gram_of(first, second);
}

// "aba" appends a, b, ab, a, ba: repeats are kept for the caller to drop. Each call starts without
// a previous character, so no pair spans two values.
void append_grams(std::string_view text, std::vector<Gram>& out) {
    LikeReader reader(text);
    std::uint32_t previous = 0;
    for (std::uint32_t c = reader.next(); c; c = reader.next()) {
        out.push_back(gram_of(c, 0));
        if (previous) out.push_back(gram_of(previous, c));
        previous = c;
    }
}

// The vector leads from bit to gram and the map from gram to bit; both must describe the same
// numbering.
SearchGrams::SearchGrams(std::vector<Gram> by_bit) : by_bit_(std::move(by_bit)) {
    for (std::size_t bit = 0; bit < by_bit_.size(); ++bit) bits_.emplace(by_bit_[bit], bit);
}

std::optional<std::size_t> SearchGrams::bit_of(Gram gram) const {
    auto found = bits_.find(gram);
    if (found == bits_.end()) return std::nullopt;
    return found->second;
}

// Walks the characters as append_grams does, and the two must agree, or bits would be chosen for
// grams that are never marked.
Bytes SearchGrams::summary_of(std::string_view text, std::string_view source, std::string_view device) const {
    Bytes bits;
    if (by_bit_.empty()) return bits;
    auto mark = [&](Gram gram) {
        auto found = bits_.find(gram);
        if (found == bits_.end()) return;
        std::size_t byte = found->second / 8;
        // The blob ends at the highest byte with a set bit: bit 10 alone gives two bytes, 0x00
        // 0x04. Whoever tests a bit must take a missing byte as zero.
        if (bits.size() <= byte) bits.resize(byte + 1, 0);
        bits[byte] |= static_cast<std::uint8_t>(1u << (found->second % 8));
    };
    for (std::string_view value : {text, source, device}) {
        LikeReader reader(value);
        std::uint32_t previous = 0;
        for (std::uint32_t c = reader.next(); c; c = reader.next()) {
            mark(gram_of(c, 0));
            if (previous) mark(gram_of(previous, c));
            previous = c;
        }
    }
    return bits;
}

Status attach_search_summaries(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto by_bit, stored_dictionary(db));
    // The function is registered with this raw pointer and no destructor; freeing the object is
    // left to the client data entry.
    auto grams = std::make_unique<SearchGrams>(std::move(by_bit));
    // Deterministic: the same values give the same summary for as long as the dictionary stands,
    // and the dictionary changes only together with every summary.
    if (int rc = sqlite3_create_function_v2(db, "quorvel_search_summary", 3, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            grams.get(), summary_function, nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        return std::unexpected(sqlite::error_of(db, rc));
    }
    if (int rc = sqlite3_set_clientdata(db, client_key, grams.get(), delete_grams); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    grams.release();
    return sqlite::exec(db, temporary_triggers);
}

// Null if nothing was attached to this connection. The object stays the connection's own, and a
// refresh changes its content in place.
const SearchGrams* search_grams_of(sqlite3* db) {
    return static_cast<const SearchGrams*>(sqlite3_get_clientdata(db, client_key));
}

Status refresh_search_summaries(sqlite3* db, SummaryRefresh when) {
    QUORVEL_TRY_ASSIGN(auto basis, sqlite::query_optional<std::int64_t>(
                                       db, "SELECT last_rowid FROM search_summary_basis WHERE id = 1"));
    QUORVEL_TRY_ASSIGN(auto last,
                       sqlite::query_one<std::optional<std::int64_t>>(db, "SELECT max(rowid) FROM items"));
    const std::int64_t last_rowid = last.value_or(0);
    // Growth is judged by the highest rowid, not the number of items: a basis of 1000 makes a
    // rebuild due from rowid 3025, a basis of 0 from 1025.
    bool due = when == SummaryRefresh::always || !basis || last_rowid > 2 * *basis + 1024;
    if (!due && when == SummaryRefresh::when_grown_or_incomplete) {
        // Only the two counts are compared, and a surplus of summaries triggers a rebuild just as
        // a lack does.
        QUORVEL_TRY_ASSIGN(auto missing,
                           sqlite::query_one<std::int64_t>(db,
                                                           "SELECT (SELECT count(*) FROM items)"
                                                           " - (SELECT count(*) FROM search_summaries)"));
        due = missing != 0;
    }
    if (!due) return {};
    auto* grams = static_cast<SearchGrams*>(sqlite3_get_clientdata(db, client_key));
    // A rollback restores the tables but not this object in memory, which rebuild may already have
    // overwritten, so a copy is kept.
    std::optional<SearchGrams> before;
    if (grams) before = *grams;
    auto rebuilt = sqlite::in_transaction(db, [&] { return rebuild(db, last_rowid); });
    // Rolled back: the stored dictionary is the one before, and so is the connection's.
    if (!rebuilt && grams) *grams = std::move(*before);
    return rebuilt;
}

}  // namespace quorvel::store_detail
