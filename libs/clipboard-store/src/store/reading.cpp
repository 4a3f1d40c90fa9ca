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
        auto stmt = sqlite::Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, query.filter);
        if (auto st = stmt->row(); !st) return std::unexpected(st.error());
        auto exists = stmt->boolean(0);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return fail("Unknown filter", ErrorKind::invalid_input);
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
    stmt.bind(1, plan.filter).bind(2, plan.search_text).bind(3, plan.like_pattern);
    stmt.bind(4, plan.source).bind(5, plan.device);
    if (plan.match_query) stmt.bind(9, *plan.match_query);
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
    auto item = row_to_item(row);
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
    return {};
}

Result<HistoryPage> collect_page(sqlite::Statement& rows, const SearchPlan& plan, HistoryPage page) {
    if (auto st = rows.for_each_row([&] { return append_item(rows, page); }); !st)
        return std::unexpected(st.error());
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
        auto keys = sqlite::Statement::prepare(
            db, "SELECT items.rowid, items.captured_at, items.id FROM items WHERE " + where);
        if (!keys) return std::unexpected(keys.error());
        bind_condition(*keys, plan);
        auto st = keys->for_each_row([&]() -> Status {
            Match m;
            if (auto read = keys->read_row(m.row, m.captured_at, m.id); !read) return read;
            matches.push_back(std::move(m));
            return {};
        });
        if (!st) return std::unexpected(st.error());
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

    auto rows = sqlite::Statement::prepare(
        db, std::string("SELECT ") + item_row_columns_listed + item_row_from + " WHERE items.rowid = ?1");
    if (!rows) return std::unexpected(rows.error());
    for (const Match& m : matches) {
        rows->bind(1, m.row);
        if (auto st = rows->row(); !st) return std::unexpected(st.error());
        if (auto st = append_item(*rows, page); !st) return std::unexpected(st.error());
        rows->reset();
    }
    return finish_page(std::move(page), plan);
}

}  // namespace

Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where, bool one_pass) {
    if (one_pass) return search_in_one_pass(db, plan, where);

    HistoryPage page;
    auto count = sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM items WHERE " + where);
    if (!count) return std::unexpected(count.error());
    bind_condition(*count, plan);
    if (auto st = count->row(); !st) return std::unexpected(st.error());
    auto total = count->uint64(0);
    if (!total) return std::unexpected(total.error());
    page.total = *total;

    auto rows = sqlite::Statement::prepare(
        db, std::string("SELECT ") + item_row_columns_listed + item_row_from + " WHERE " + where + " AND " +
                after_cursor + " ORDER BY items.captured_at DESC, items.id DESC LIMIT ?8");
    if (!rows) return std::unexpected(rows.error());
    bind_condition(*rows, plan);
    rows->bind(6, plan.cursor.captured_at).bind(7, plan.cursor.id).bind(8, plan.page_size + 1);
    return collect_page(*rows, plan, std::move(page));
}

}  // namespace store_detail

using namespace store_detail;

Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query) {
    auto plan = plan_search(store.connection(), query);
    if (!plan) return std::unexpected(plan.error());
    return run_search(store.connection(), *plan, condition(*plan), !plan->search_text.empty());
}

Result<ClipboardItem> load_item(HistoryStore& store, std::string_view id) {
    auto item = read_live_item(store.connection(), id);
    // Any failure of the read carries the same text; its kind still tells a missing row (not_found)
    // from a connection that failed.
    if (!item) return fail("Record no longer exists", item.error().kind);
    auto ocr = load_ocr_text(store, id);
    if (!ocr) return std::unexpected(ocr.error());
    item->ocr = std::move(*ocr);

    auto edits = sqlite::Statement::prepare(
        store.connection(), "SELECT original_text, edited_at, undo_until FROM item_edits WHERE item_id = ?1");
    if (!edits) return std::unexpected(edits.error());
    edits->bind(1, id);
    auto found = edits->step();
    if (!found) return std::unexpected(found.error());
    if (*found) {
        auto original = edits->optional_text(0);
        auto edited_at = edits->optional_int64(1);
        auto undo_until = edits->optional_int64(2);
        if (!original) return std::unexpected(original.error());
        if (!edited_at) return std::unexpected(edited_at.error());
        if (!undo_until) return std::unexpected(undo_until.error());
        item->original_text = std::move(*original);
        item->edited_at = *edited_at;
        item->edit_undo_until = *undo_until;
    }
    return item;
}

Result<FormatMap> load_item_formats(HistoryStore& store, std::string_view id) {
    auto stmt = sqlite::Statement::prepare(
        store.connection(),
        "SELECT name, data FROM item_formats WHERE item_id = ?1"
        " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL) ORDER BY name");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    FormatMap formats;
    auto st = stmt->for_each_row([&]() -> Status {
        std::string name;
        Bytes data;
        if (auto read = stmt->read_row(name, data); !read) return read;
        formats.insert_or_assign(std::move(name), std::move(data));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return formats;
}

Result<Bytes> load_image_asset(HistoryStore& store, std::string_view id, bool thumbnail) {
    static constexpr const char* gone = "图片已不存在，请刷新历史";
    // The column name is the only part of the statement that varies.
    std::string sql = std::string("SELECT ") + (thumbnail ? "thumbnail" : "png") +
                      " FROM item_assets WHERE item_id = ?1"
                      " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL)";
    auto stmt = sqlite::Statement::prepare(store.connection(), sql);
    if (!stmt) return fail(gone, stmt.error().kind);
    stmt->bind(1, id);
    if (auto st = stmt->row(); !st) return fail(gone, st.error().kind);
    auto bytes = stmt->blob(0);
    if (!bytes) return fail(gone, bytes.error().kind);
    return bytes;
}

Result<std::optional<OcrText>> load_ocr_text(HistoryStore& store, std::string_view id) {
    auto stmt = sqlite::Statement::prepare(
        store.connection(),
        "SELECT o.text, o.language, o.recognized_at, COALESCE(v.engine_version, 0)"
        " FROM item_ocr o LEFT JOIN ocr_versions v ON v.item_id = o.item_id"
        " WHERE o.item_id = ?1 AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<OcrText>{};
    OcrText ocr;
    if (auto st = stmt->read_row(ocr.text, ocr.language, ocr.recognized_at, ocr.engine_version); !st) {
        return std::unexpected(st.error());
    }
    return std::optional<OcrText>(std::move(ocr));
}

Result<std::vector<DeviceCount>> count_by_device(HistoryStore& store, std::string_view local_device) {
    auto stmt = sqlite::Statement::prepare(store.connection(),
                                           "SELECT device, COUNT(*) FROM items WHERE deleted_at IS NULL"
                                           " GROUP BY device ORDER BY COUNT(*) DESC, device ASC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<DeviceCount> counts;
    auto st = stmt->for_each_row([&]() -> Status {
        DeviceCount count;
        if (auto read = stmt->read_row(count.name, count.count); !read) return read;
        count.is_local = count.name == local_device;
        counts.push_back(std::move(count));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return counts;
}

Result<std::vector<SourceCount>> count_by_source(HistoryStore& store) {
    auto stmt = sqlite::Statement::prepare(
        store.connection(),
        "SELECT source_id, MAX(source), COUNT(*) FROM items WHERE deleted_at IS NULL"
        " GROUP BY source_id ORDER BY COUNT(*) DESC, source_id ASC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SourceCount> counts;
    auto st = stmt->for_each_row([&]() -> Status {
        SourceCount count;
        if (auto read = stmt->read_row(count.id, count.name, count.count); !read) return read;
        counts.push_back(std::move(count));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return counts;
}

}  // namespace quorvel
