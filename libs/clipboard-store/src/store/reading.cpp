#include "quorvel/store/reading.hpp"

#include <algorithm>

#include "item_row.hpp"
#include "quorvel/support/unicode.hpp"
#include "search.hpp"

namespace quorvel {
namespace store_detail {
namespace {

bool is_builtin_filter(std::string_view filter) {
    return filter == "all" || filter == "saved" || filter == "image" || filter == "link";
}

// The trigram index answers any search of three or more characters: an FTS5 phrase of the text
// finds every row whose text, source or device holds it with Unicode case folded, which is a
// superset of what the LIKE condition (ASCII case folded) accepts; the exact LIKE check then runs
// on those candidates only. Shorter texts (and texts with a zero character, which LIKE and the
// tokenizer read differently) fall back to the scan.
std::optional<std::string> trigram_phrase(std::string_view text) {
    if (code_point_count(text) < 3 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string phrase = "\"";
    for (char c : text) {
        if (c == '"') phrase += '"';
        phrase += c;
    }
    phrase += '"';
    return phrase;
}

// The condition is assembled from fixed pieces only; every value is a bound parameter. Each
// filter piece keeps all terms of the general condition that can still hold for that filter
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
    if (!plan.search_text.empty()) {
        if (plan.match_query) {
            sql +=
                " AND items.rowid IN (SELECT rowid FROM items_fts WHERE items_fts MATCH ?9"
                " UNION SELECT i.rowid FROM ocr_fts JOIN item_ocr o ON o.rowid = ocr_fts.rowid"
                " JOIN items i ON i.id = o.item_id WHERE ocr_fts MATCH ?9)";
        }
        // The exact check; recognised texts are matched once per statement, not once per item.
        sql +=
            " AND (items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\'"
            " OR items.device LIKE ?3 ESCAPE '\\' OR items.id IN (SELECT o.item_id FROM item_ocr o WHERE ";
        if (plan.match_query) sql += "o.rowid IN (SELECT rowid FROM ocr_fts WHERE ocr_fts MATCH ?9) AND ";
        sql += "o.text LIKE ?3 ESCAPE '\\'))";
    }
    if (plan.source) sql += " AND items.source_id = ?4";
    if (plan.device) sql += " AND items.device = ?5";
    // Last: deleted_at is the row's last column, which lies beyond a long text's overflow pages, so
    // it is read only for rows that already passed the cheaper checks. With a text condition every
    // row is read anyway, and "+" keeps the planner from walking a partial index of live items
    // (which would seek each row at random) instead of scanning the table in order.
    sql += plan.search_text.empty() ? " AND items.deleted_at IS NULL" : " AND +items.deleted_at IS NULL";
    return sql;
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
    plan.match_query = trigram_phrase(plan.search_text);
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
    if (plan.match_query) stmt.bind_if_used(9, *plan.match_query);
}

namespace {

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

// A text condition is costly per row (the LIKE check reads the whole text), so the matching rows
// are found once: their keys come back in one pass, the total is their number, the page is picked
// from them here, and only the page's rows are read in full.
Result<HistoryPage> search_in_one_pass(sqlite3* db, const SearchPlan& plan, const std::string& where) {
    struct Match {
        std::int64_t row = 0;
        std::int64_t captured_at = 0;
        std::string id;
    };
    std::vector<Match> matches;
    {
        QUORVEL_TRY_ASSIGN(
            auto keys, sqlite::Statement::prepare(
                           db, "SELECT items.rowid, items.captured_at, items.id FROM items WHERE " + where));
        bind_condition(keys, plan);
        QUORVEL_TRY(keys.for_each_row([&] {
            Match& m = matches.emplace_back();
            return keys.read_row(m.row, m.captured_at, m.id);
        }));
    }
    HistoryPage page;
    page.total = matches.size();

    // Newest first; equal times by id, compared byte by byte as SQLite's binary collation does.
    auto newer = [](const Match& a, const Match& b) {
        return a.captured_at != b.captured_at ? a.captured_at > b.captured_at : a.id > b.id;
    };
    const HistoryCursor& cursor = plan.cursor;
    std::erase_if(matches, [&](const Match& m) {
        return !(m.captured_at < cursor.captured_at ||
                 (m.captured_at == cursor.captured_at && m.id < cursor.id));
    });
    std::size_t wanted = std::min(matches.size(), static_cast<std::size_t>(plan.page_size) + 1);
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(wanted), matches.end(),
                      newer);
    matches.resize(wanted);

    QUORVEL_TRY_ASSIGN(auto rows,
                       sqlite::Statement::prepare(db, std::string("SELECT ") + item_row_columns_listed +
                                                          item_row_from + " WHERE items.rowid = ?1"));
    for (const Match& m : matches) {
        rows.bind(1, m.row);
        QUORVEL_TRY(rows.row());
        QUORVEL_TRY(append_item(rows, page));
        rows.reset();
    }
    return finish_page(std::move(page), plan);
}

}  // namespace

Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where, bool one_pass) {
    if (one_pass) return search_in_one_pass(db, plan, where);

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

}  // namespace store_detail

using namespace store_detail;

Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query) {
    QUORVEL_TRY_ASSIGN(SearchPlan plan, plan_search(store.connection(), query));
    return run_search(store.connection(), plan, condition(plan), !plan.search_text.empty());
}

Result<ClipboardItem> load_item(HistoryStore& store, std::string_view id) {
    auto item = read_live_item(store.connection(), id);
    // Any failure of the read carries the same text; its kind still tells a missing row (not_found)
    // from a connection that failed.
    if (!item) return fail("Record no longer exists", item.error().kind);
    QUORVEL_TRY_ASSIGN(item->ocr, load_ocr_text(store, id));
    QUORVEL_TRY_ASSIGN(auto edits,
                       sqlite::prepare(store.connection(),
                                       "SELECT original_text, edited_at, undo_until FROM item_edits"
                                       " WHERE item_id = ?1",
                                       id));
    QUORVEL_TRY(edits.optional_row(item->original_text, item->edited_at, item->edit_undo_until));
    return item;
}

Result<FormatMap> load_item_formats(HistoryStore& store, std::string_view id) {
    QUORVEL_TRY_ASSIGN(
        auto stmt, sqlite::prepare(store.connection(),
                                   "SELECT name, data FROM item_formats WHERE item_id = ?1"
                                   " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL)"
                                   " ORDER BY name",
                                   id));
    FormatMap formats;
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        std::string name;
        Bytes data;
        QUORVEL_TRY(stmt.read_row(name, data));
        formats.insert_or_assign(std::move(name), std::move(data));
        return {};
    }));
    return formats;
}

Result<Bytes> load_image_asset(HistoryStore& store, std::string_view id, bool thumbnail) {
    // The column name is the only part of the statement that varies.
    std::string sql = std::string("SELECT ") + (thumbnail ? "thumbnail" : "png") +
                      " FROM item_assets WHERE item_id = ?1"
                      " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL)";
    auto bytes = sqlite::query_one<Bytes>(store.connection(), sql, id);
    // Every failure, a missing image included, carries the one text the panel shows; its kind stays.
    if (!bytes) return fail("图片已不存在，请刷新历史", bytes.error().kind);
    return bytes;
}

Result<std::optional<OcrText>> load_ocr_text(HistoryStore& store, std::string_view id) {
    QUORVEL_TRY_ASSIGN(
        auto stmt, sqlite::prepare(store.connection(),
                                   "SELECT o.text, o.language, o.recognized_at,"
                                   " COALESCE(v.engine_version, 0)"
                                   " FROM item_ocr o LEFT JOIN ocr_versions v ON v.item_id = o.item_id"
                                   " WHERE o.item_id = ?1"
                                   " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL)",
                                   id));
    OcrText ocr;
    QUORVEL_TRY_ASSIGN(bool found,
                       stmt.optional_row(ocr.text, ocr.language, ocr.recognized_at, ocr.engine_version));
    if (!found) return std::optional<OcrText>{};
    return std::optional<OcrText>(std::move(ocr));
}

Result<std::vector<DeviceCount>> count_by_device(HistoryStore& store, std::string_view local_device) {
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(store.connection(),
                                       "SELECT device, COUNT(*) FROM items WHERE deleted_at IS NULL"
                                       " GROUP BY device ORDER BY COUNT(*) DESC, device ASC"));
    std::vector<DeviceCount> counts;
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        DeviceCount& count = counts.emplace_back();
        QUORVEL_TRY(stmt.read_row(count.name, count.count));
        count.is_local = count.name == local_device;
        return {};
    }));
    return counts;
}

Result<std::vector<SourceCount>> count_by_source(HistoryStore& store) {
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(store.connection(),
                                       "SELECT source_id, MAX(source), COUNT(*) FROM items"
                                       " WHERE deleted_at IS NULL"
                                       " GROUP BY source_id ORDER BY COUNT(*) DESC, source_id ASC"));
    std::vector<SourceCount> counts;
    QUORVEL_TRY(stmt.for_each_row([&] {
        SourceCount& count = counts.emplace_back();
        return stmt.read_row(count.id, count.name, count.count);
    }));
    return counts;
}

}  // namespace quorvel
