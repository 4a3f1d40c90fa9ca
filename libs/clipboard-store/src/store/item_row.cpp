#include "item_row.hpp"

#include "quorvel/json/read.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::store_detail {

// The format names come as a JSON array, so a name holding any character (names arrive from other
// devices) reads back as exactly one name; ascending order is asked for explicitly, from an
// ordered subquery that the primary key (item_id, name) answers in order, since an ORDER BY inside
// the aggregate would build and drop a temporary table for every row read.
#define QUORVEL_ITEM_ROW_TAIL                                                                        \
    "items.kind, items.source, items.source_id, items.device, items.captured_at, items.created_at, " \
    "items.favorite, items.fingerprint, a.width, a.height, a.byte_length, "                          \
    "(SELECT json_group_array(name) FROM"                                                            \
    " (SELECT f.name FROM item_formats f WHERE f.item_id = items.id ORDER BY f.name))"

const std::string item_row_columns_listed =
    "items.id, substr(items.text, 1, " + std::to_string(listed_text_chars) + "), " QUORVEL_ITEM_ROW_TAIL;
const std::string item_row_columns_whole = "items.id, items.text, " QUORVEL_ITEM_ROW_TAIL;
const std::string item_row_from = " FROM items LEFT JOIN item_assets a ON a.item_id = items.id";

#undef QUORVEL_ITEM_ROW_TAIL

namespace {

Status format_names(const sqlite::Statement& row, std::vector<std::string>& out) {
    if (row.is_null(13)) return {};
    QUORVEL_TRY_ASSIGN(std::string text, row.text(13));
    QUORVEL_TRY_ASSIGN(json::Value value, sqlite::from_stored(json::parse(text)));
    std::vector<std::string> names;
    QUORVEL_TRY(sqlite::from_stored(json::read_value(value, "richFormats", names)));
    for (auto& name : names) {
        if (!name.empty()) out.push_back(std::move(name));
    }
    return {};
}

}  // namespace

Result<ClipboardItem> row_to_item(const sqlite::Statement& row) {
    ClipboardItem item;
    QUORVEL_TRY(row.read_row(item.id, item.text, item.kind, item.source, item.source_id, item.device,
                             item.captured_at, item.created_at, item.favorite, item.fingerprint));
    if (!row.is_null(10)) {
        ImageInfo& info = item.image.emplace();
        QUORVEL_TRY(assign_to(row.uint32(10), info.width));
        QUORVEL_TRY(assign_to(row.uint32(11), info.height));
        QUORVEL_TRY(assign_to(row.uint64(12), info.byte_length));
    }
    QUORVEL_TRY(format_names(row, item.rich_formats));
    return item;
}

Result<ClipboardItem> read_live_item(sqlite3* db, std::string_view id) {
    std::string sql = "SELECT " + item_row_columns_whole + item_row_from +
                      " WHERE items.id = ?1 AND items.deleted_at IS NULL";
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, sql, id));
    QUORVEL_TRY(stmt.row());
    return row_to_item(stmt);
}

}  // namespace quorvel::store_detail
