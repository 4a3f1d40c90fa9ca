// The upkeep of the search bitmaps (search_bitmaps.hpp), in steps of bounded work.
//
// Each step is one transaction and does one kind of work, in this order: it adopts bitmaps that
// an older upkeep left (whose rows lack the folded characters' bitmaps), starts a sweep when the
// folded characters' bitmaps are not complete for the linked engine's folding, computes stale rows
// anew, takes in the rows beyond the boundary, sweeps on, or lets the dictionary follow the
// history. A step reads at most a few hundred kilobytes of text and touches a few chunks, so it
// holds the database for some milliseconds whatever the history holds; the program runs the steps
// one after the other, letting captures and searches in between.
//
// The dictionary: as rows beyond the boundary are taken in, the grams they hold that have no
// bitmaps are counted (search_gram_counts, an estimate: only grams found in several of a step's
// rows are counted, and the rarest are forgotten when the table grows long). A gram counted in as
// many items as the dictionary asks for joins it as pending (search_pending_grams): the rows taken
// in from then on get its bits, and a sweep computes them for the rows already sealed; when the
// sweep has passed every sealed row, the pending grams join the dictionary. When the dictionary is
// full, a gram found in more than twice as many items as its rarest gram (estimated from a sample
// of chunks) takes that one's place.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "search_bitmaps.hpp"
#include "search_chunks.hpp"
#include "search_folding.hpp"

namespace quorvel::store_detail {
namespace {

// The dictionary holds the most frequent grams, at most max_grams, each found in at least
// least_items_for_bitmaps items; rarer ones are left to the trigram index, which reads their
// entries quickly enough.
constexpr std::size_t max_grams = 1024;
std::uint64_t least_items_for_bitmaps(std::uint64_t items) {
    return std::max<std::uint64_t>(32, items / 512);
}

// What one step reads: rows, bytes of their texts, chunks (each chunk's bitmaps are read and
// written whole). Tens of milliseconds on a slow machine.
constexpr std::size_t step_rows = 1024;
constexpr std::size_t step_text_bytes = 384 * 1024;
constexpr std::size_t step_chunks = 4;
// Grams counted per step and kept in all; dictionary grams replaced per step.
constexpr std::size_t counted_grams = 4096;
constexpr std::size_t replaced_per_step = 4;
constexpr std::size_t sampled_chunks = 8;

const auto current_folding = static_cast<std::int64_t>(trigram_folding_digest);

// The rows read for the bitmaps: rowid, the three compared values, and the four texts a search
// looks in (the recognised text NULL without one).
constexpr const char* rows_from =
    "SELECT i.rowid, i.kind, i.source_id, i.device, i.text, i.source, o.text"
    " FROM items i LEFT JOIN item_ocr o ON o.item_id = i.id";
const std::string range_sql =
    std::string(rows_from) + " WHERE i.rowid >= ?1 AND i.rowid < ?2 ORDER BY i.rowid";
const std::string row_sql = std::string(rows_from) + " WHERE i.rowid = ?1";
constexpr int text_columns[] = {4, 5, 3, 6};

std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

std::int64_t chunk_of(std::int64_t row) {
    return row / bitmap_chunk_rows;
}

// Grams and their places, by open addressing: a lookup for every character of every text read.
class GramSlots {
  public:
    static constexpr std::uint32_t none = UINT32_MAX;

    std::uint32_t find(Gram gram) const {
        if (table_.empty()) return none;
        for (std::size_t at = hash(gram) & mask_;; at = (at + 1) & mask_) {
            if (table_[at] == none) return none;
            if (grams_[table_[at]] == gram) return table_[at];
        }
    }
    std::uint32_t insert(Gram gram) {
        if (std::uint32_t slot = find(gram); slot != none) return slot;
        if ((grams_.size() + 1) * 2 > table_.size()) grow();
        auto slot = static_cast<std::uint32_t>(grams_.size());
        grams_.push_back(gram);
        place(slot);
        return slot;
    }
    Gram gram(std::uint32_t slot) const { return grams_[slot]; }
    std::size_t size() const { return grams_.size(); }

  private:
    static std::size_t hash(Gram gram) {
        return static_cast<std::size_t>((gram * 0x9e3779b97f4a7c15ull) >> 20);
    }
    void place(std::uint32_t slot) {
        std::size_t at = hash(grams_[slot]) & mask_;
        while (table_[at] != none) at = (at + 1) & mask_;
        table_[at] = slot;
    }
    void grow() {
        table_.assign(std::max<std::size_t>(64, table_.size() * 2), none);
        mask_ = table_.size() - 1;
        for (std::uint32_t slot = 0; slot < grams_.size(); ++slot) place(slot);
    }
    std::vector<Gram> grams_;
    std::vector<std::uint32_t> table_;
    std::size_t mask_ = 0;
};

// The grams found in the rows a step takes in that have no bitmaps, by how many rows hold them.
class GramTally {
  public:
    // Counts `gram` for the row numbered `row` (from 1), once per row.
    void count(Gram gram, std::uint32_t row) {
        const std::uint32_t slot = slots_.insert(gram);
        if (slot >= items_.size()) {
            items_.resize(slot + 1);
            last_row_.resize(slot + 1);
        }
        if (last_row_[slot] != row) {
            last_row_[slot] = row;
            ++items_[slot];
        }
    }
    std::size_t size() const { return items_.size(); }
    Gram gram(std::uint32_t slot) const { return slots_.gram(slot); }
    std::uint32_t items(std::uint32_t slot) const { return items_[slot]; }

  private:
    GramSlots slots_;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> last_row_;
};

// The grams a pass computes: the first slots, then whatever folded characters it meets; and, since
// most texts are mostly ASCII, the slot a pass marks for each ASCII character and pair (or none),
// looked up once.
struct Wanted {
    GramSlots slots;
    std::size_t count = 0;      // slots [0, count) are computed
    std::vector<bool> pending;  // by slot: a pending gram
    std::array<std::uint32_t, 128> ascii{};
    std::vector<std::uint32_t> ascii_pairs;

    void look_up_ascii() {
        for (std::uint32_t c = 1; c < 128; ++c)
            ascii[c] = trigram_exact(c) ? computed(gram_of(c, 0)) : slots.insert(gram_of(c, 0));
        ascii_pairs.assign(128 * 128, GramSlots::none);
        for (std::uint32_t a = 1; a < 128; ++a) {
            for (std::uint32_t b = 1; b < 128; ++b) ascii_pairs[a * 128 + b] = computed(gram_of(a, b));
        }
    }
    std::uint32_t computed(Gram gram) const {
        const std::uint32_t slot = slots.find(gram);
        return slot < count ? slot : GramSlots::none;
    }
};

// What a pass over rows computes: every bitmap of the rows (`everything`: the values and every
// gram of the dictionary, the pending grams and the folded characters), or only the pending
// grams' and the folded characters' (a sweep).
class RowPass {
  public:
    RowPass(Wanted& wanted, bool everything)
        : wanted_(wanted), slots_(wanted.slots), everything_(everything) {}

    // The current row of a rows statement; with a tally, the grams without bitmaps are counted in
    // it as found in the row numbered `row_number`.
    void add(sqlite3_stmt* row, GramTally* tally, std::uint32_t row_number) {
        const std::int64_t offset = sqlite3_column_int64(row, 0) % bitmap_chunk_rows;
        renewed.set(offset);
        if (everything_) {
            values_[value_key(Feature::kind, row, 1)].set(offset);
            values_[value_key(Feature::source_id, row, 2)].set(offset);
            values_[value_key(Feature::device, row, 3)].set(offset);
        }
        for (int column : text_columns) {
            if (sqlite3_column_type(row, column) == SQLITE_NULL) continue;
            LikeReader reader(column_text(row, column));
            std::uint32_t previous = 0;
            for (std::uint32_t c = reader.next(); c; previous = c, c = reader.next()) {
                if (c < 128 && previous < 128) {
                    note(wanted_.ascii[c], gram_of(c, 0), offset, tally, row_number);
                    if (previous)
                        note(wanted_.ascii_pairs[previous * 128 + c], gram_of(previous, c), offset, tally,
                             row_number);
                    continue;
                }
                if (c > 0x10FFFF) {
                    mark(slots_.insert(beyond_unicode_gram), offset);
                    continue;
                }
                const Gram single = gram_of(c, 0);
                if (!trigram_exact(c)) {
                    mark(slots_.insert(single), offset);
                } else {
                    note(wanted_.computed(single), single, offset, tally, row_number);
                }
                if (previous && previous <= 0x10FFFF) {
                    const Gram pair = gram_of(previous, c);
                    note(wanted_.computed(pair), pair, offset, tally, row_number);
                }
            }
        }
    }

    // `before` with the renewed rows taken out of the bitmaps this pass computes, and what the
    // pass found for them put in.
    ChunkMap after(const ChunkMap& before) const {
        ChunkMap out = before;
        for (auto& [key, bits] : out) {
            if (everything_ || (key.is_gram() && (is_folded_gram(static_cast<Gram>(key.gram)) ||
                                                  is_pending(static_cast<Gram>(key.gram)))))
                bits.subtract(renewed);
        }
        for (std::uint32_t slot : touched_) out[BitmapKey::of_gram(slots_.gram(slot))] |= bits_[slot];
        for (const auto& [key, bits] : values_) out[key] |= bits;
        std::erase_if(out, [](const auto& entry) { return entry.second.empty(); });
        return out;
    }

    ChunkBits renewed;

  private:
    bool is_pending(Gram gram) const {
        const std::uint32_t slot = slots_.find(gram);
        return slot != GramSlots::none && slot < wanted_.pending.size() && wanted_.pending[slot];
    }
    void mark(std::uint32_t slot, std::int64_t offset) {
        if (slot >= bits_.size()) {
            bits_.resize(slot + 1);
            seen_.resize(slot + 1);
        }
        if (!seen_[slot]) {
            seen_[slot] = true;
            touched_.push_back(slot);
        }
        bits_[slot].set(offset);
    }
    // A gram of the text: marked in its slot when the pass computes it, else counted.
    void note(std::uint32_t slot, Gram gram, std::int64_t offset, GramTally* tally,
              std::uint32_t row_number) {
        if (slot != GramSlots::none) {
            mark(slot, offset);
        } else if (tally) {
            tally->count(gram, row_number);
        }
    }

    Wanted& wanted_;
    GramSlots& slots_;
    bool everything_;
    std::vector<ChunkBits> bits_;
    std::vector<bool> seen_;
    std::vector<std::uint32_t> touched_;
    ChunkMap values_;
};

Result<Wanted> wanted_grams(sqlite3* db, bool with_dictionary) {
    Wanted wanted;
    auto add_all = [&](const char* sql, bool pending) -> Status {
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, sql));
        return stmt.for_each_row([&]() -> Status {
            std::uint32_t slot =
                wanted.slots.insert(static_cast<Gram>(sqlite3_column_int64(stmt.handle(), 0)));
            if (slot >= wanted.pending.size()) wanted.pending.resize(slot + 1);
            wanted.pending[slot] = wanted.pending[slot] || pending;
            return {};
        });
    };
    if (with_dictionary) QUORVEL_TRY(add_all("SELECT gram FROM search_dictionary", false));
    QUORVEL_TRY(add_all("SELECT gram FROM search_pending_grams", true));
    wanted.count = wanted.slots.size();
    wanted.look_up_ascii();
    return wanted;
}

// How much a step has read.
struct Budget {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    std::size_t chunks = 0;
    // A row that would take the step past its bytes is left for the next one (the first row of a
    // step is read whatever its length).
    bool full = false;
    bool spent() const { return full || rows >= step_rows || bytes >= step_text_bytes; }
    // Whether the step goes on to another chunk (counted in when it starts on one, so that the
    // last one is read too).
    bool room_for_chunk() const { return !spent() && chunks < step_chunks; }
    // Counts the row in, when the step takes it.
    bool take(sqlite3_stmt* row) {
        std::size_t size = 0;
        for (int column : text_columns) size += static_cast<std::size_t>(sqlite3_column_bytes(row, column));
        if (rows > 0 && bytes + size > step_text_bytes) {
            full = true;
            return false;
        }
        ++rows;
        bytes += size;
        return true;
    }
};

// The boundary only ever moves on. A lower one could only come from a state read before another
// connection's step moved it: the rows between would keep that step's bitmaps while the stale-row
// triggers, which note only rows below the boundary, no longer kept them right. Such a write is
// refused (busy: the step, rolled back, works from the current state when it runs again).
Status write_state(sqlite3* db, std::int64_t sealed) {
    QUORVEL_TRY_ASSIGN(auto written,
                       sqlite::run_counting_changes(
                           db,
                           "INSERT INTO search_bitmap_state (id, sealed, basis) VALUES (1, ?1, ?2)"
                           " ON CONFLICT(id) DO UPDATE SET sealed = excluded.sealed, basis = excluded.basis"
                           " WHERE excluded.sealed >= search_bitmap_state.sealed",
                           sealed, stepwise_basis));
    if (written == 0)
        return fail("The search index's upkeep read a state that has changed since", ErrorKind::busy);
    return {};
}

Status write_sweep(sqlite3* db, std::optional<std::int64_t> folding, std::optional<std::int64_t> sweep_row) {
    return sqlite::run(
        db,
        "INSERT INTO search_bitmap_sweep (id, folding, sweep_row, sweep_folding) VALUES (1, ?1, ?2, ?3)"
        " ON CONFLICT(id) DO UPDATE SET folding = excluded.folding, sweep_row = excluded.sweep_row,"
        " sweep_folding = excluded.sweep_folding",
        folding, sweep_row, current_folding);
}

// Bitmaps left by an older upkeep: its dictionary's bitmaps and its boundary hold, the folded
// characters' bitmaps are computed by a sweep. Grams of values beyond U+10FFFF leave the
// dictionary (their gram could be taken for beyond_unicode_gram), folded characters too (they
// have bitmaps anyway), and grams pending before the older upkeep ran are forgotten.
Status adopt(sqlite3* db, const BitmapState& state) {
    std::vector<std::int64_t> leaving;
    {
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT gram FROM search_dictionary"));
        QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
            auto gram = static_cast<Gram>(sqlite3_column_int64(stmt.handle(), 0));
            if (is_folded_gram(gram) || (gram >> 32) > 0x10FFFF || (gram & 0xFFFFFFFF) > 0x10FFFF)
                leaving.push_back(static_cast<std::int64_t>(gram));
            return {};
        }));
    }
    for (std::int64_t gram : leaving) {
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_dictionary WHERE gram = ?1", gram));
        if (!is_folded_gram(static_cast<Gram>(gram)))
            QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_bitmaps WHERE feature = 0 AND value = ?1", gram));
    }
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_pending_grams"));
    QUORVEL_TRY(write_state(db, state.sealed));
    return write_sweep(db, std::nullopt, std::int64_t{0});
}

// Computes `rows` (ascending, one chunk's) anew: read by `read`, which steps a rows statement and
// calls back for each row until the budget is spent.
template <class Read>
Status renew_chunk(sqlite3* db, std::int64_t chunk, Wanted& wanted, bool everything, Read&& read) {
    QUORVEL_TRY_ASSIGN(ChunkMap before, load_chunk(db, chunk));
    RowPass pass(wanted, everything);
    QUORVEL_TRY(read(pass));
    ChunkMap after = pass.after(before);
    QUORVEL_TRY(store_chunk(db, chunk, before, after));
    return {};
}

// Stale rows, computed anew chunk by chunk.
Status renew_stale_rows(sqlite3* db, const BitmapState& state) {
    std::vector<std::int64_t> stale;
    {
        QUORVEL_TRY_ASSIGN(auto stmt,
                           sqlite::prepare(db,
                                           "SELECT item_rowid FROM search_stale_rows ORDER BY item_rowid"
                                           " LIMIT ?1",
                                           static_cast<std::int64_t>(step_rows)));
        QUORVEL_TRY(stmt.for_each_row([&] { return stmt.get(0, stale.emplace_back()); }));
    }
    QUORVEL_TRY_ASSIGN(Wanted wanted, wanted_grams(db, true));
    Budget budget;
    std::vector<std::int64_t> done;
    for (std::size_t at = 0; at < stale.size() && budget.room_for_chunk();) {
        // Rows no bitmap describes only leave the list.
        if (stale[at] < 0 || stale[at] >= state.sealed) {
            done.push_back(stale[at++]);
            continue;
        }
        const std::int64_t chunk = chunk_of(stale[at]);
        ++budget.chunks;
        QUORVEL_TRY(renew_chunk(db, chunk, wanted, true, [&](RowPass& pass) -> Status {
            QUORVEL_TRY_ASSIGN(auto stmt, sqlite::Statement::prepare(db, row_sql));
            for (; at < stale.size() && stale[at] < state.sealed && chunk_of(stale[at]) == chunk; ++at) {
                if (budget.spent()) break;
                stmt.bind(1, stale[at]);
                QUORVEL_TRY_ASSIGN(bool found, stmt.step());
                if (found && !budget.take(stmt.handle())) break;
                // A row that is gone leaves its bits, and nothing in their place.
                pass.renewed.set(stale[at] % bitmap_chunk_rows);
                if (found) {
                    pass.add(stmt.handle(), nullptr, 0);
                } else {
                    ++budget.rows;
                }
                stmt.reset();
                done.push_back(stale[at]);
            }
            return {};
        }));
    }
    for (std::int64_t row : done)
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_stale_rows WHERE item_rowid = ?1", row));
    return {};
}

// Rows from `from` on in rowid order, chunk by chunk, until the budget is spent or `until`; the
// row after the last one read (or `until`).
Result<std::int64_t> renew_range(sqlite3* db, std::int64_t from, std::int64_t until, Wanted& wanted,
                                 bool everything, GramTally* tally, std::size_t& rows_read) {
    Budget budget;
    std::int64_t next = from;
    while (next < until && budget.room_for_chunk()) {
        // Past rowids no row has, without reading their chunks.
        QUORVEL_TRY_ASSIGN(
            auto first,
            sqlite::query_one<std::optional<std::int64_t>>(
                db, "SELECT min(rowid) FROM items WHERE rowid >= ?1 AND rowid < ?2", next, until));
        if (!first) {
            next = until;
            break;
        }
        next = *first;
        const std::int64_t chunk = chunk_of(next);
        const std::int64_t end = std::min(until, (chunk + 1) * bitmap_chunk_rows);
        ++budget.chunks;
        QUORVEL_TRY(renew_chunk(db, chunk, wanted, everything, [&](RowPass& pass) -> Status {
            QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, range_sql, next, end));
            std::int64_t reached = end;
            QUORVEL_TRY_ASSIGN(bool more, stmt.step());
            for (; more;) {
                std::int64_t row = sqlite3_column_int64(stmt.handle(), 0);
                if (budget.spent() || !budget.take(stmt.handle())) {
                    reached = row;
                    break;
                }
                pass.add(stmt.handle(), tally, static_cast<std::uint32_t>(budget.rows));
                QUORVEL_TRY_ASSIGN(more, stmt.step());
            }
            next = reached;
            return {};
        }));
    }
    rows_read = budget.rows;
    return next;
}

// Counts of grams without bitmaps, from the rows a step took in: a gram found in only one or two
// of many rows is left out, and when the list grows long its rarest grams are forgotten.
Status count_grams(sqlite3* db, const GramTally& tally, std::size_t rows) {
    const std::uint32_t least = 1 + static_cast<std::uint32_t>(rows / 256);
    for (std::uint32_t slot = 0; slot < tally.size(); ++slot) {
        const std::uint32_t items = tally.items(slot);
        const Gram gram = tally.gram(slot);
        if (items < least) continue;
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT INTO search_gram_counts (gram, items) VALUES (?1, ?2)"
                                " ON CONFLICT(gram) DO UPDATE SET items = items + excluded.items",
                                static_cast<std::int64_t>(gram), std::int64_t{items}));
    }
    QUORVEL_TRY_ASSIGN(auto kept,
                       sqlite::query_one<std::int64_t>(db, "SELECT count(*) FROM search_gram_counts"));
    if (kept > static_cast<std::int64_t>(counted_grams + counted_grams / 4)) {
        QUORVEL_TRY(
            sqlite::run(db,
                        "DELETE FROM search_gram_counts WHERE gram IN (SELECT gram FROM search_gram_counts"
                        " ORDER BY items, gram LIMIT ?1)",
                        kept - static_cast<std::int64_t>(counted_grams)));
    }
    return {};
}

// The rows beyond the boundary, taken in.
Status take_in_rows(sqlite3* db, const BitmapState& state, std::int64_t until) {
    QUORVEL_TRY_ASSIGN(Wanted wanted, wanted_grams(db, true));
    GramTally tally;
    std::size_t rows = 0;
    QUORVEL_TRY_ASSIGN(auto next, renew_range(db, state.sealed, until, wanted, true, &tally, rows));
    // The boundary moves past the last row read, not to the end of its chunk: rows written later
    // come after it.
    QUORVEL_TRY_ASSIGN(auto last, sqlite::query_one<std::optional<std::int64_t>>(
                                      db, "SELECT max(rowid) FROM items WHERE rowid >= ?1 AND rowid < ?2",
                                      state.sealed, next));
    QUORVEL_TRY(write_state(db, last ? *last + 1 : next));
    return count_grams(db, tally, rows);
}

// The sweep's next rows; when it has passed every sealed row, the folded characters' bitmaps are
// complete and the pending grams join the dictionary.
Status sweep_on(sqlite3* db, const BitmapState& state) {
    QUORVEL_TRY_ASSIGN(Wanted wanted, wanted_grams(db, false));
    std::size_t rows = 0;
    QUORVEL_TRY_ASSIGN(auto next,
                       renew_range(db, *state.sweep_row, state.sealed, wanted, false, nullptr, rows));
    if (next < state.sealed) return write_sweep(db, state.folding, next);
    QUORVEL_TRY(sqlite::run(
        db, "INSERT OR IGNORE INTO search_dictionary (gram) SELECT gram FROM search_pending_grams"));
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_pending_grams"));
    return write_sweep(db, state.sweep_folding, std::nullopt);
}

// How many items hold each gram of the dictionary, estimated from a sample of chunks.
Result<std::unordered_map<Gram, double>> estimated_items(sqlite3* db, std::int64_t sealed) {
    std::unordered_map<Gram, double> items;
    const std::int64_t chunks = (sealed + bitmap_chunk_rows - 1) / bitmap_chunk_rows;
    if (chunks <= 0) return items;
    const auto samples = std::min<std::int64_t>(chunks, sampled_chunks);
    const double scale = static_cast<double>(chunks) / static_cast<double>(samples);
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::Statement::prepare(
                           db, "SELECT value, bits FROM search_bitmaps WHERE chunk = ?1 AND feature = 0"));
    for (std::int64_t i = 0; i < samples; ++i) {
        stmt.bind(1, i * chunks / samples);
        QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
            auto bits =
                ChunkBits::decode(static_cast<const unsigned char*>(sqlite3_column_blob(stmt.handle(), 1)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 1)));
            items[static_cast<Gram>(sqlite3_column_int64(stmt.handle(), 0))] +=
                static_cast<double>(bits.count()) * scale;
            return {};
        }));
        stmt.reset();
    }
    return items;
}

// Lets the dictionary follow the history (see the top of the file); whether anything changed.
Result<bool> follow_history(sqlite3* db, const BitmapState& state) {
    struct Candidate {
        std::int64_t gram;
        std::int64_t items;
    };
    std::vector<Candidate> candidates;
    {
        QUORVEL_TRY_ASSIGN(
            auto stmt,
            sqlite::prepare(db,
                            "SELECT gram, items FROM search_gram_counts WHERE items >= ?1"
                            " ORDER BY items DESC, gram LIMIT ?2",
                            static_cast<std::int64_t>(least_items_for_bitmaps(
                                static_cast<std::uint64_t>(std::max<std::int64_t>(state.sealed, 0)))),
                            static_cast<std::int64_t>(max_grams)));
        QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
            Candidate& c = candidates.emplace_back();
            return stmt.read_row(c.gram, c.items);
        }));
    }
    if (candidates.empty()) return false;
    QUORVEL_TRY_ASSIGN(auto size,
                       sqlite::query_one<std::int64_t>(db, "SELECT count(*) FROM search_dictionary"));
    std::vector<std::int64_t> joining;
    std::size_t at = 0;
    for (; at < candidates.size() && static_cast<std::size_t>(size) + joining.size() < max_grams; ++at)
        joining.push_back(candidates[at].gram);
    if (at < candidates.size()) {
        QUORVEL_TRY_ASSIGN(auto estimates, estimated_items(db, state.sealed));
        std::vector<std::pair<double, std::int64_t>> rarest;
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, "SELECT gram FROM search_dictionary"));
        QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
            std::int64_t gram = sqlite3_column_int64(stmt.handle(), 0);
            auto found = estimates.find(static_cast<Gram>(gram));
            rarest.emplace_back(found == estimates.end() ? 0.0 : found->second, gram);
            return {};
        }));
        std::sort(rarest.begin(), rarest.end());
        std::size_t replaced = 0;
        for (; at < candidates.size(); ++at) {
            const Candidate& c = candidates[at];
            if (replaced == replaced_per_step) break;  // the next ones in a later step
            if (replaced < rarest.size() && static_cast<double>(c.items) > 2 * rarest[replaced].first) {
                const std::int64_t gone = rarest[replaced++].second;
                QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_dictionary WHERE gram = ?1", gone));
                QUORVEL_TRY(
                    sqlite::run(db, "DELETE FROM search_bitmaps WHERE feature = 0 AND value = ?1", gone));
                joining.push_back(c.gram);
            } else {
                // Not frequent enough to take a place: counted afresh from here on.
                QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_gram_counts WHERE gram = ?1", c.gram));
            }
        }
    }
    for (std::int64_t gram : joining) {
        QUORVEL_TRY(sqlite::run(db, "INSERT OR IGNORE INTO search_pending_grams (gram) VALUES (?1)", gram));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM search_gram_counts WHERE gram = ?1", gram));
    }
    if (!joining.empty()) QUORVEL_TRY(write_sweep(db, state.folding, std::int64_t{0}));
    return true;
}

}  // namespace

Result<bool> refresh_search_bitmaps_step(sqlite3* db) {
    // The state is read under the write lock: a step of another connection can neither commit
    // between the read and this step's writes nor be overwritten by them.
    return sqlite::in_write_transaction(db, [&]() -> Result<bool> {
        QUORVEL_TRY_ASSIGN(BitmapState state, read_bitmap_state(db));
        QUORVEL_TRY_ASSIGN(
            auto last, sqlite::query_one<std::optional<std::int64_t>>(db, "SELECT max(rowid) FROM items"));
        const std::int64_t until = std::clamp<std::int64_t>(last.value_or(-1) + 1, 0, sealed_rowid_limit);
        if (!state.stored) {
            if (until <= 0) return false;
            QUORVEL_TRY(write_state(db, 0));
            QUORVEL_TRY(write_sweep(db, current_folding, std::nullopt));
            return true;
        }
        if (state.basis != stepwise_basis) {
            QUORVEL_TRY(adopt(db, state));
            return true;
        }
        const bool sweep_current = state.sweep_row && state.sweep_folding == current_folding;
        if ((state.folding != current_folding || state.sweep_row) && !sweep_current) {
            // A sweep for this engine's folding, from the first row (one for another's starts over).
            QUORVEL_TRY(write_sweep(db, state.folding == current_folding ? state.folding : std::nullopt,
                                    std::int64_t{0}));
            return true;
        }
        QUORVEL_TRY_ASSIGN(bool stale, sqlite::exists(db, "SELECT 1 FROM search_stale_rows"));
        if (stale) {
            QUORVEL_TRY(renew_stale_rows(db, state));
            return true;
        }
        if (state.sealed < until) {
            QUORVEL_TRY_ASSIGN(bool beyond,
                               sqlite::exists(db, "SELECT 1 FROM items WHERE rowid >= ?1 AND rowid < ?2",
                                              state.sealed, until));
            if (beyond) {
                QUORVEL_TRY(take_in_rows(db, state, until));
                return true;
            }
        }
        if (state.sweep_row) {
            QUORVEL_TRY(sweep_on(db, state));
            return true;
        }
        return follow_history(db, state);
    });
}

}  // namespace quorvel::store_detail
