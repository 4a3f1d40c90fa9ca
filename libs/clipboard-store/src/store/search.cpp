// search_history: the history list, filtered, searched and paged, with its total.
//
// A search text is looked up in the trigram indexes of the items (text, source, device) and of the
// recognised texts, which both key their entries by the item's rowid and index each value up to
// its first zero character with two end markers (see the schema). A text of three characters or
// more is found through its trigrams (search_phrase.hpp); a text of one or two characters through
// the search bitmaps when its gram has them, else as a range of the index's terms, since every
// character of a value starts a term. The index folds case as the tokenizer does, LIKE only for
// ASCII letters, so what the index finds is a superset of what LIKE accepts. Where every character
// of the text folds the same way in both (the generated table of search_folding.hpp), the index
// finds exactly what LIKE accepts: then no text is read at all, and for the whole history the
// total is the index's matches less the tombstones among them, and the page comes from the
// recency index. Otherwise only the rows that hold a character the index takes for one of the
// text's (trigram_confusers; the bitmaps know which rows hold them) are checked with LIKE.
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "item_row.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/unicode.hpp"
#include "search.hpp"
#include "search_bitmaps.hpp"
#include "search_folding.hpp"
#include "search_phrase.hpp"

namespace quorvel {
namespace store_detail {
namespace {

bool is_builtin_filter(std::string_view filter) {
    return filter == "all" || filter == "saved" || filter == "image" || filter == "link";
}

// Decides how the indexes take part in the search for `text` (trimmed, not empty).
void plan_lookup(SearchPlan& plan) {
    const std::string& text = plan.search_text;
    // LIKE reads a text only up to a zero character, and a text that is not UTF-8 may be read as
    // other characters than its length suggests: every item is checked.
    if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
        plan.lookup = TextLookup::scan;
        return;
    }
    for (std::int32_t i = 0, size = static_cast<std::int32_t>(text.size()); i < size;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        // SQLite reads U+FFFE and U+FFFF as U+FFFD, in stored texts as in the search text.
        plan.characters.push_back(c == 0xFFFE || c == 0xFFFF ? 0xFFFD : static_cast<char32_t>(c));
    }
    plan.exact = std::all_of(plan.characters.begin(), plan.characters.end(), trigram_exact);
    plan.confusers_known =
        std::find(plan.characters.begin(), plan.characters.end(), U'\x01') == plan.characters.end();
    if (plan.characters.size() >= 3) {
        plan.lookup = TextLookup::phrase;
        return;
    }
    // The terms that start with the text as the index keeps it.
    plan.lookup = TextLookup::prefix;
    for (char32_t c : plan.characters) {
        char bytes[U8_MAX_LENGTH];
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(trigram_fold(c)));
        plan.term_from.append(bytes, static_cast<std::size_t>(size));
    }
    // The last byte of UTF-8 is never 0xff, so the next term that does not start so is this one.
    plan.term_until = plan.term_from;
    plan.term_until.back() = static_cast<char>(static_cast<unsigned char>(plan.term_until.back()) + 1);
}

// The condition over items, assembled from fixed pieces only; every value is a bound parameter.
// Each filter piece keeps all terms of the general condition that can still hold for that filter
// value, so the result is the same as the general form.
std::string condition(const SearchPlan& plan) {
    std::string sql = "1";
    if (plan.filter == "saved") {
        sql +=
            " AND (items.favorite = 1 OR items.kind = ?1"
            " OR items.id IN (SELECT item_id FROM item_groups WHERE group_id = ?1))";
    } else if (plan.filter != "all") {
        sql += " AND (items.kind = ?1 OR items.id IN (SELECT item_id FROM item_groups WHERE group_id = ?1))";
    }
    if (plan.lookup == TextLookup::scan) {
        // Every item: the recognised texts are matched once per statement, not once per item.
        sql +=
            " AND (items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\'"
            " OR items.device LIKE ?3 ESCAPE '\\'"
            " OR items.id IN (SELECT o.item_id FROM item_ocr o WHERE o.text LIKE ?3 ESCAPE '\\'))";
    } else if (plan.lookup != TextLookup::none) {
        // The rows chosen otherwise: each one's recognised text, if it has one.
        sql +=
            " AND (items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\'"
            " OR items.device LIKE ?3 ESCAPE '\\' OR EXISTS (SELECT 1 FROM item_ocr o"
            " WHERE o.item_id = items.id AND o.text LIKE ?3 ESCAPE '\\'))";
    }
    if (plan.source) sql += " AND items.source_id = ?4";
    if (plan.device) sql += " AND items.device = ?5";
    // Last: deleted_at is the row's last column, which lies beyond a long text's overflow pages, so
    // it is read only for rows that already passed the cheaper checks. With a text condition the
    // rows are read anyway, and "+" keeps the planner from walking a partial index of live items
    // (which would seek each row at random) instead of taking the candidates in order.
    sql +=
        plan.lookup == TextLookup::none ? " AND items.deleted_at IS NULL" : " AND +items.deleted_at IS NULL";
    return sql;
}

// The index's term lists, per connection: virtual tables of the temporary schema, which reads
// nothing and writes nothing to the file.
Status open_term_lists(sqlite3* db) {
    QUORVEL_TRY(sqlite::run(db,
                            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.items_fts_terms"
                            " USING fts5vocab(main, items_fts, instance)"));
    return sqlite::run(db,
                       "CREATE VIRTUAL TABLE IF NOT EXISTS temp.ocr_fts_terms"
                       " USING fts5vocab(main, ocr_fts, instance)");
}

// One row more than the page was read: it tells whether a further page exists.
HistoryPage finish_page(HistoryPage page, const SearchPlan& plan) {
    if (page.items.size() > static_cast<std::size_t>(plan.page_size)) {
        page.items.resize(static_cast<std::size_t>(plan.page_size));
        page.next_cursor = HistoryCursor{page.items.back().captured_at, page.items.back().id};
    }
    return page;
}

Status append_item(const sqlite::Statement& row, HistoryPage& page) {
    QUORVEL_TRY_ASSIGN(page.items.emplace_back(), row_to_item(row));
    return {};
}

Result<HistoryPage> collect_page(sqlite::Statement& rows, const SearchPlan& plan, HistoryPage page) {
    QUORVEL_TRY(rows.for_each_row([&] { return append_item(rows, page); }));
    return finish_page(std::move(page), plan);
}

constexpr const char* after_cursor = "(items.captured_at < ?6 OR (items.captured_at = ?6 AND items.id < ?7))";

// The listed rows of `rows` (item rowids, in page order), read one by one.
Result<HistoryPage> read_page(sqlite3* db, const SearchPlan& plan, const std::vector<std::int64_t>& rows,
                              HistoryPage page) {
    QUORVEL_TRY_ASSIGN(auto row,
                       sqlite::Statement::prepare(db, std::string("SELECT ") + item_row_columns_listed +
                                                          item_row_from + " WHERE items.rowid = ?1"));
    for (std::int64_t rowid : rows) {
        row.bind(1, rowid);
        QUORVEL_TRY(row.row());
        QUORVEL_TRY(append_item(row, page));
        row.reset();
    }
    return finish_page(std::move(page), plan);
}

struct Key {
    std::int64_t row = 0;
    std::int64_t captured_at = 0;
    std::string id;
};

// Of the matching rows' keys, those after the cursor, newest first, as many as a page and one
// more. Equal times are ordered by id, compared byte by byte as SQLite's binary collation does.
std::vector<std::int64_t> page_of_keys(std::vector<Key> keys, const SearchPlan& plan) {
    const HistoryCursor& cursor = plan.cursor;
    std::erase_if(keys, [&](const Key& k) {
        return !(k.captured_at < cursor.captured_at ||
                 (k.captured_at == cursor.captured_at && k.id < cursor.id));
    });
    auto newer = [](const Key& a, const Key& b) {
        return a.captured_at != b.captured_at ? a.captured_at > b.captured_at : a.id > b.id;
    };
    std::size_t wanted = std::min(keys.size(), static_cast<std::size_t>(plan.page_size) + 1);
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(wanted), keys.end(), newer);
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < wanted; ++i) rows.push_back(keys[i].row);
    return rows;
}

// A text condition is costly per row (the LIKE check reads the whole text, the filters read the
// row), so the matching rows are found once: their keys come back in one pass, the total is their
// number, the page is picked from them here, and only the page's rows are read in full.
Result<HistoryPage> search_in_one_pass(sqlite3* db, const SearchPlan& plan) {
    std::vector<Key> keys;
    {
        QUORVEL_TRY_ASSIGN(
            auto stmt,
            sqlite::Statement::prepare(
                db, "SELECT items.rowid, items.captured_at, items.id FROM items WHERE " + condition(plan)));
        bind_condition(stmt, plan);
        QUORVEL_TRY(stmt.for_each_row([&] {
            Key& k = keys.emplace_back();
            return stmt.read_row(k.row, k.captured_at, k.id);
        }));
    }
    HistoryPage page;
    page.total = keys.size();
    return read_page(db, plan, page_of_keys(std::move(keys), plan), std::move(page));
}

void sort_unique(std::vector<std::int64_t>& rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

// How many index entries of a one- or two-character text are read, per item of the history,
// before checking every item is found the cheaper way: there is an entry for each place the
// characters occur at (some forty of them cost about as much as reading an item), so a text found
// nearly everywhere, such as one common letter, is rather looked for in the texts themselves.
constexpr std::uint64_t term_entries_per_item = 4;

// Rows gathered without repeats: in a bitmap over the rowids up to the largest an item has (as a
// list, sorted at the end, should that be too large or a row lie beyond it).
class RowSet {
  public:
    explicit RowSet(std::int64_t last) {
        if (last >= 0 && last < (std::int64_t{1} << 27)) bits_.resize(static_cast<std::size_t>(last) + 1);
    }
    void add(std::int64_t row) {
        if (row >= 0 && static_cast<std::uint64_t>(row) < bits_.size()) {
            bits_[static_cast<std::size_t>(row)] = true;
        } else {
            others_.push_back(row);
        }
    }
    std::vector<std::int64_t> rows() {
        for (std::size_t i = 0; i < bits_.size(); ++i) {
            if (bits_[i]) others_.push_back(static_cast<std::int64_t>(i));
        }
        sort_unique(others_);
        return std::move(others_);
    }

  private:
    std::vector<bool> bits_;
    std::vector<std::int64_t> others_;
};

// The rows whose text, source, device or recognised text holds a term of the plan's range; none
// when there are too many entries to read (see above).
Result<std::optional<std::vector<std::int64_t>>> term_matches(sqlite3* db, const SearchPlan& plan) {
    QUORVEL_TRY_ASSIGN(auto last,
                       sqlite::query_one<std::optional<std::int64_t>>(db, "SELECT max(rowid) FROM items"));
    std::uint64_t budget =
        term_entries_per_item * static_cast<std::uint64_t>(std::max<std::int64_t>(last.value_or(0), 0));
    RowSet rows(last.value_or(0));
    for (const char* sql : {"SELECT doc FROM temp.items_fts_terms WHERE term >= ?1 AND term < ?2",
                            "SELECT doc FROM temp.ocr_fts_terms WHERE term >= ?1 AND term < ?2"}) {
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, sql, plan.term_from, plan.term_until));
        for (;;) {
            QUORVEL_TRY_ASSIGN(bool more, stmt.step());
            if (!more) break;
            if (budget-- == 0) return std::optional<std::vector<std::int64_t>>{};
            rows.add(sqlite3_column_int64(stmt.handle(), 0));
        }
    }
    return std::optional<std::vector<std::int64_t>>(rows.rows());
}

// The matching rows of a search: those the bitmaps describe as a set over the sealed rows, the
// others (rows beyond the boundary, stale ones, or every row where no bitmap takes part) as an
// ascending list. No row is in both.
struct Matches {
    RowBits sealed;
    std::vector<std::int64_t> others;

    std::uint64_t count() const { return sealed.count() + others.size(); }
    bool contains(std::int64_t row) const {
        return sealed.test(row) || std::binary_search(others.begin(), others.end(), row);
    }
    std::vector<std::int64_t> rows() const {
        std::vector<std::int64_t> in_bits = sealed.rows();
        std::vector<std::int64_t> all;
        all.reserve(in_bits.size() + others.size());
        std::merge(in_bits.begin(), in_bits.end(), others.begin(), others.end(), std::back_inserter(all));
        return all;
    }
};

// How many entries of the recency index are walked for the cost of reading one row's key: the
// walk reads small index entries in order, a key read seeks a row (and, for a long text, its
// overflow pages, since the time lies behind the text: then it costs some hundred entries).
constexpr std::size_t walk_entries_per_key_read = 32;
// How much further than the matches' share of the history suggests the walk goes before the keys
// are read instead: matches spread evenly over the recency order fill the page after
// wanted * rows / count entries, wherever their texts are long.
constexpr std::uint64_t walk_beyond_expected = 4;

// The page of the matching rows: walked along the recency index from the cursor while matches lie
// close enough together, else from the rows' own keys.
Result<std::vector<std::int64_t>> page_rows(sqlite3* db, const SearchPlan& plan, const Matches& matches) {
    const std::size_t wanted = static_cast<std::size_t>(plan.page_size) + 1;
    const std::uint64_t count = matches.count();
    std::vector<std::int64_t> rows;
    if (count > 2 * wanted) {
        QUORVEL_TRY_ASSIGN(
            auto last, sqlite::query_one<std::optional<std::int64_t>>(db, "SELECT max(rowid) FROM items"));
        const auto history = static_cast<std::uint64_t>(std::max<std::int64_t>(last.value_or(0), 0));
        QUORVEL_TRY_ASSIGN(auto walk, sqlite::Statement::prepare(db,
                                                                 "SELECT rowid FROM items"
                                                                 " WHERE (captured_at, id) < (?1, ?2)"
                                                                 " ORDER BY captured_at DESC, id DESC"));
        walk.bind(1, plan.cursor.captured_at).bind(2, plan.cursor.id);
        const std::uint64_t budget = std::max<std::uint64_t>(walk_entries_per_key_read * count,
                                                             walk_beyond_expected * wanted * history / count);
        std::uint64_t walked = 0;
        for (;;) {
            QUORVEL_TRY_ASSIGN(bool more, walk.step());
            if (!more) return rows;
            std::int64_t rowid = sqlite3_column_int64(walk.handle(), 0);
            if (matches.contains(rowid)) {
                rows.push_back(rowid);
                if (rows.size() == wanted) return rows;
            }
            if (++walked == budget) break;
        }
    }
    std::vector<Key> keys;
    QUORVEL_TRY_ASSIGN(auto key,
                       sqlite::Statement::prepare(db, "SELECT captured_at, id FROM items WHERE rowid = ?1"));
    for (std::int64_t rowid : matches.rows()) {
        key.bind(1, rowid);
        Key& k = keys.emplace_back();
        k.row = rowid;
        QUORVEL_TRY(key.row(k.captured_at, k.id));
        key.reset();
    }
    return page_of_keys(std::move(keys), plan);
}

Result<HistoryPage> page_of(sqlite3* db, const SearchPlan& plan, const Matches& matches) {
    HistoryPage page;
    page.total = matches.count();
    QUORVEL_TRY_ASSIGN(auto rows, page_rows(db, plan, matches));
    return read_page(db, plan, rows, std::move(page));
}

// The rows of `sql` (one rowid column; `bind` binds its parameters), ascending.
template <class Bind>
Result<std::vector<std::int64_t>> rows_of(sqlite3* db, std::string_view sql, Bind&& bind) {
    std::vector<std::int64_t> rows;
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::Statement::prepare(db, sql));
    bind(stmt);
    QUORVEL_TRY(stmt.for_each_row([&] { return stmt.get(0, rows.emplace_back()); }));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows of `sql` (one rowid column) among [0, size), as a set.
template <class Bind>
Result<RowBits> row_set_of(sqlite3* db, std::string_view sql, std::int64_t size, Bind&& bind) {
    RowBits rows(size);
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::Statement::prepare(db, sql));
    bind(stmt);
    QUORVEL_TRY(stmt.for_each_row([&] {
        rows.set(sqlite3_column_int64(stmt.handle(), 0));
        return Status{};
    }));
    return rows;
}

void no_parameters(sqlite::Statement&) {}

// The index keeps tombstones until the purge removes their rows; they are few.
constexpr const char* tombstones_sql = "SELECT rowid FROM items WHERE deleted_at IS NOT NULL";

std::vector<std::int64_t> without(const std::vector<std::int64_t>& rows,
                                  const std::vector<std::int64_t>& gone) {
    std::vector<std::int64_t> kept;
    std::set_difference(rows.begin(), rows.end(), gone.begin(), gone.end(), std::back_inserter(kept));
    return kept;
}

// Whether nothing but the text decides.
bool takes_every_item(const SearchPlan& plan) {
    return plan.filter == "all" && !plan.source && !plan.device;
}

// The sealed rows that the bitmaps describe, live and taken by the plan's filter, source and
// device: the filter's own bitmap, its group's members and (for "saved") the favourites, each
// read through an index of its own.
Result<RowBits> sealed_filter(sqlite3* db, const SearchPlan& plan, std::int64_t sealed,
                              const RowBits& stale) {
    RowBits taken(sealed, plan.filter == "all");
    if (plan.filter != "all") {
        QUORVEL_TRY_ASSIGN(auto kind, load_value_bitmap(db, Feature::kind, plan.filter, sealed));
        taken |= kind;
        QUORVEL_TRY_ASSIGN(auto members, row_set_of(db,
                                                    "SELECT rowid FROM items WHERE id IN"
                                                    " (SELECT item_id FROM item_groups WHERE group_id = ?1)",
                                                    sealed, [&](auto& stmt) { stmt.bind(1, plan.filter); }));
        taken |= members;
        if (plan.filter == "saved") {
            QUORVEL_TRY_ASSIGN(
                auto favourites,
                row_set_of(db, "SELECT rowid FROM items WHERE deleted_at IS NULL AND favorite = 1", sealed,
                           no_parameters));
            taken |= favourites;
        }
    }
    if (plan.source) {
        QUORVEL_TRY_ASSIGN(auto source, load_value_bitmap(db, Feature::source_id, *plan.source, sealed));
        taken &= source;
    }
    if (plan.device) {
        QUORVEL_TRY_ASSIGN(auto device, load_value_bitmap(db, Feature::device, *plan.device, sealed));
        taken &= device;
    }
    QUORVEL_TRY_ASSIGN(auto gone, row_set_of(db, tombstones_sql, sealed, no_parameters));
    taken.subtract(gone);
    taken.subtract(stale);
    return taken;
}

// The rows the bitmaps do not describe, as a condition over items (?20: the boundary).
constexpr const char* unsealed_rows =
    " AND items.rowid IN (SELECT item_rowid FROM search_stale_rows"
    " UNION SELECT rowid FROM items WHERE rowid >= ?20 UNION SELECT rowid FROM items WHERE rowid < 0)";

// The rows the bitmaps do not describe that the plan's condition takes, ascending.
Result<std::vector<std::int64_t>> unsealed_matches(sqlite3* db, const SearchPlan& plan, std::int64_t sealed) {
    return rows_of(db, "SELECT items.rowid FROM items WHERE " + condition(plan) + unsealed_rows,
                   [&](auto& stmt) {
                       bind_condition(stmt, plan);
                       stmt.bind(20, sealed);
                   });
}

// The matching live rows (`matches`: the rows the text condition holds for, ascending, exactly),
// with their total and page; no item is read but those of the page.
Result<HistoryPage> page_of_index_matches(sqlite3* db, const SearchPlan& plan,
                                          const std::vector<std::int64_t>& matches) {
    Matches live;
    if (takes_every_item(plan)) {
        QUORVEL_TRY_ASSIGN(auto gone, rows_of(db, tombstones_sql, no_parameters));
        live.others = without(matches, gone);
        return page_of(db, plan, live);
    }
    QUORVEL_TRY_ASSIGN(const std::int64_t sealed, sealed_rows(db));
    QUORVEL_TRY_ASSIGN(auto stale, stale_rows(db, sealed));
    QUORVEL_TRY_ASSIGN(auto taken, sealed_filter(db, plan, sealed, stale));
    SearchPlan filter_only = plan;
    filter_only.lookup = TextLookup::none;
    QUORVEL_TRY_ASSIGN(auto others, unsealed_matches(db, filter_only, sealed));
    live.sealed = RowBits(sealed);
    for (std::int64_t row : matches) {
        if (taken.test(row)) {
            live.sealed.set(row);
        } else if (std::binary_search(others.begin(), others.end(), row)) {
            live.others.push_back(row);
        }
    }
    return page_of(db, plan, live);
}

// A text of one or two characters whose gram has bitmaps: the sealed rows from the gram's and
// the filter's bitmaps, the others checked one by one.
Result<HistoryPage> search_in_bitmaps(sqlite3* db, const SearchPlan& plan, Gram gram) {
    QUORVEL_TRY_ASSIGN(const std::int64_t sealed, sealed_rows(db));
    QUORVEL_TRY_ASSIGN(auto stale, stale_rows(db, sealed));
    Matches matches;
    QUORVEL_TRY_ASSIGN(matches.sealed, load_gram_bitmap(db, gram, sealed));
    QUORVEL_TRY_ASSIGN(auto taken, sealed_filter(db, plan, sealed, stale));
    matches.sealed &= taken;
    SearchPlan checked = plan;
    checked.lookup = TextLookup::check;
    QUORVEL_TRY_ASSIGN(matches.others, unsealed_matches(db, checked, sealed));
    return page_of(db, plan, matches);
}

// The rows of `rows` (ascending) whose text, source, device or recognised text LIKE matches,
// ascending: each row's texts are read.
Result<std::vector<std::int64_t>> like_matches(sqlite3* db, const SearchPlan& plan,
                                               const std::vector<std::int64_t>& rows) {
    if (rows.empty()) return rows;
    std::string list = "[";
    for (std::int64_t row : rows) {
        if (list.size() > 1) list += ',';
        list += std::to_string(row);
    }
    list += ']';
    return rows_of(db,
                   "SELECT items.rowid FROM items WHERE items.rowid IN (SELECT value FROM json_each(?1))"
                   " AND (items.text LIKE ?2 ESCAPE '\\' OR items.source LIKE ?2 ESCAPE '\\'"
                   " OR items.device LIKE ?2 ESCAPE '\\' OR EXISTS (SELECT 1 FROM item_ocr o"
                   " WHERE o.item_id = items.id AND o.text LIKE ?2 ESCAPE '\\'))",
                   [&](auto& stmt) { stmt.bind(1, list).bind(2, plan.like_pattern); });
}

// The rows of the bitmaps of a character as LIKE compares it (see search_bitmaps.hpp), as a set
// over the sealed rows.
Result<RowBits> rows_holding(sqlite3* db, char32_t c, std::int64_t sealed) {
    return load_gram_bitmap(db, character_gram(c), sealed);
}

// Of `rows` (ascending), which the index found for the plan's text as it folds it (`whole`) or a
// superset of those, the ones LIKE matches, ascending. A row can be one the index found only by a
// character it folds with another that LIKE keeps apart only where it holds such a character
// (trigram_confusers), and the bitmaps of the characters the index folds with others tell which
// sealed rows do; only those, and the rows the bitmaps do not describe, are read. A row that
// lacks one of the text's own such characters cannot match at all.
Result<std::vector<std::int64_t>> settled_matches(sqlite3* db, const SearchPlan& plan,
                                                  const std::vector<std::int64_t>& rows, bool whole) {
    bool known = whole && plan.confusers_known;
    if (known) {
        QUORVEL_TRY_ASSIGN(known, folded_characters_complete(db));
    }
    if (!known) return like_matches(db, plan, rows);
    QUORVEL_TRY_ASSIGN(const std::int64_t sealed, sealed_rows(db));
    QUORVEL_TRY_ASSIGN(auto stale, stale_rows(db, sealed));
    std::vector<char32_t> own, confusers;
    bool beyond_unicode = false;
    for (char32_t c : plan.characters) {
        if (trigram_exact(c)) continue;
        own.push_back(like_folded(c));
        TrigramConfusers taken = trigram_confusers(c);
        confusers.insert(confusers.end(), taken.characters.begin(), taken.characters.end());
        beyond_unicode |= taken.beyond_unicode;
    }
    for (auto* list : {&own, &confusers}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    RowBits holds_own(sealed, true);
    for (char32_t c : own) {
        QUORVEL_TRY_ASSIGN(auto holding, rows_holding(db, c, sealed));
        holds_own &= holding;
    }
    RowBits doubtful(sealed);
    for (char32_t c : confusers) {
        QUORVEL_TRY_ASSIGN(auto holding, rows_holding(db, c, sealed));
        doubtful |= holding;
    }
    if (beyond_unicode) {
        QUORVEL_TRY_ASSIGN(auto holding, load_gram_bitmap(db, beyond_unicode_gram, sealed));
        doubtful |= holding;
    }
    std::vector<std::int64_t> settled, unsettled;
    for (std::int64_t row : rows) {
        const bool described = row >= 0 && row < sealed && !stale.test(row);
        if (!described || doubtful.test(row)) {
            if (!described || holds_own.test(row)) unsettled.push_back(row);
        } else if (holds_own.test(row)) {
            settled.push_back(row);
        }
    }
    QUORVEL_TRY_ASSIGN(auto checked, like_matches(db, plan, unsettled));
    std::vector<std::int64_t> all;
    all.reserve(settled.size() + checked.size());
    std::merge(settled.begin(), settled.end(), checked.begin(), checked.end(), std::back_inserter(all));
    return all;
}

// The gram of the plan's text, when it is one or two characters that have bitmaps.
Result<std::optional<Gram>> bitmap_gram(sqlite3* db, const SearchPlan& plan) {
    auto gram = search_gram(plan.search_text);
    if (!gram) return std::optional<Gram>{};
    QUORVEL_TRY_ASSIGN(bool has, has_bitmaps(db, *gram));
    return has ? gram : std::optional<Gram>{};
}

}  // namespace

std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Result<SearchPlan> plan_search(sqlite3* db, const HistoryQuery& query) {
    if (!is_builtin_filter(query.filter)) {
        QUORVEL_TRY_ASSIGN(bool group,
                           sqlite::exists(db, "SELECT 1 FROM groups WHERE id = ?1", query.filter));
        if (!group) return fail("Unknown filter", ErrorKind::invalid_input);
    }
    if (query.text.size() > max_search_bytes) return fail("Search is too long", ErrorKind::invalid_input);

    SearchPlan plan;
    plan.filter = query.filter;
    plan.search_text = std::string(trim_white_space(query.text));
    plan.like_pattern = like_pattern(plan.search_text);
    if (!plan.search_text.empty()) plan_lookup(plan);
    plan.source = query.source;
    plan.device = query.device;
    plan.cursor = query.before.value_or(HistoryCursor{INT64_MAX, ""});
    std::uint64_t size = query.limit.value_or(default_page_size);
    plan.page_size = static_cast<std::int64_t>(std::clamp<std::uint64_t>(size, 1, max_page_size));
    return plan;
}

void bind_condition(sqlite::Statement& stmt, const SearchPlan& plan) {
    // Each condition uses only the parameters its pieces need.
    stmt.bind_if_used(1, plan.filter).bind_if_used(2, plan.search_text).bind_if_used(3, plan.like_pattern);
    stmt.bind_if_used(4, plan.source).bind_if_used(5, plan.device);
}

Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where) {
    HistoryPage page;
    QUORVEL_TRY_ASSIGN(auto count,
                       sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM items WHERE " + where));
    bind_condition(count, plan);
    QUORVEL_TRY(count.row(page.total));

    QUORVEL_TRY_ASSIGN(auto rows, sqlite::Statement::prepare(
                                      db, std::string("SELECT ") + item_row_columns_listed + item_row_from +
                                              " WHERE " + where + " AND " + after_cursor +
                                              " ORDER BY items.captured_at DESC, items.id DESC LIMIT ?8"));
    bind_condition(rows, plan);
    rows.bind(6, plan.cursor.captured_at).bind(7, plan.cursor.id).bind(8, plan.page_size + 1);
    return collect_page(rows, plan, std::move(page));
}

Result<HistoryPage> run_planned_search(sqlite3* db, const SearchPlan& plan) {
    switch (plan.lookup) {
        case TextLookup::none:
            return run_search(db, plan, condition(plan));
        case TextLookup::scan:
            return search_in_one_pass(db, plan);
        case TextLookup::phrase: {
            QUORVEL_TRY_ASSIGN(auto found, phrase_matches(db, plan.characters, plan.search_text));
            if (found.whole && plan.exact) return page_of_index_matches(db, plan, found.rows);
            QUORVEL_TRY_ASSIGN(auto matches, settled_matches(db, plan, found.rows, found.whole));
            return page_of_index_matches(db, plan, matches);
        }
        case TextLookup::check:
        case TextLookup::prefix:
            break;
    }
    QUORVEL_TRY_ASSIGN(auto gram, bitmap_gram(db, plan));
    if (gram) return search_in_bitmaps(db, plan, *gram);
    QUORVEL_TRY(open_term_lists(db));
    QUORVEL_TRY_ASSIGN(auto found, term_matches(db, plan));
    if (!found) {
        SearchPlan every_item = plan;
        every_item.lookup = TextLookup::scan;
        return search_in_one_pass(db, every_item);
    }
    if (plan.exact) return page_of_index_matches(db, plan, *found);
    QUORVEL_TRY_ASSIGN(auto matches, settled_matches(db, plan, *found, true));
    return page_of_index_matches(db, plan, matches);
}

}  // namespace store_detail

namespace {

// The progress handler of a search that may be stopped, for as long as the search runs.
class StopWatch {
  public:
    StopWatch(sqlite3* db, const std::function<bool()>& stop) : db_(db) {
        sqlite3_progress_handler(db_, steps_between_asks, ask, const_cast<std::function<bool()>*>(&stop));
    }
    ~StopWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

  private:
    // A few microseconds of work.
    static constexpr int steps_between_asks = 1000;
    static int ask(void* stop) { return (*static_cast<std::function<bool()>*>(stop))() ? 1 : 0; }
    sqlite3* db_;
};

// A search runs a dozen statements: in one read transaction they see one state of the history
// (the total and the page agree whatever another connection writes meanwhile), and the database's
// read lock is taken once instead of once per statement, which is much of the cost of a search
// with few matches. A search that is stopped (`stop`, when given) stops before the transaction
// ends, so that its end is never stopped itself.
Result<HistoryPage> search_in_one_read(HistoryStore& store, const HistoryQuery& query,
                                       const std::function<bool()>* stop) {
    sqlite3* db = store.connection();
    auto search = [&]() -> Result<HistoryPage> {
        std::optional<StopWatch> watch;
        if (stop) watch.emplace(db, *stop);
        QUORVEL_TRY_ASSIGN(store_detail::SearchPlan plan, store_detail::plan_search(db, query));
        return store_detail::run_planned_search(db, plan);
    };
    if (!sqlite3_get_autocommit(db)) return search();
    return sqlite::in_transaction(db, search);
}

}  // namespace

Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query) {
    return search_in_one_read(store, query, nullptr);
}

Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query,
                                   const std::function<bool()>& stop) {
    return search_in_one_read(store, query, &stop);
}

Result<bool> refresh_search_index(HistoryStore& store) {
    return store_detail::refresh_search_bitmaps_step(store.connection());
}

}  // namespace quorvel
