#include "item_row.hpp"

#include "quorvel/json/read.hpp"

namespace quorvel::store_detail {

// The format names come as a JSON array, so a name holding any character (names arrive from other
// devices) reads back as exactly one name; ascending order is asked for explicitly.
#define QUORVEL_ITEM_ROW_TAIL                                                                        \
    "items.kind, items.source, items.source_id, items.device, items.captured_at, items.created_at, " \
    "items.favorite, items.fingerprint, a.width, a.height, a.byte_length, "                          \
    "(SELECT json_group_array(f.name ORDER BY f.name) FROM item_formats f WHERE f.item_id = items.id)"

const char* const item_row_columns_listed = "items.id, substr(items.text, 1, 240), " QUORVEL_ITEM_ROW_TAIL;
const char* const item_row_columns_whole = "items.id, items.text, " QUORVEL_ITEM_ROW_TAIL;
const char* const item_row_from = " FROM items LEFT JOIN item_assets a ON a.item_id = items.id";

#undef QUORVEL_ITEM_ROW_TAIL

namespace {

Status format_names(const sqlite::Statement& row, std::vector<std::string>& out) {
    if (row.is_null(13)) return {};
    auto text = row.text(13);
    if (!text) return std::unexpected(text.error());
    auto value = sqlite::from_stored(json::parse(*text));
    if (!value) return std::unexpected(value.error());
    std::vector<std::string> names;
    if (auto st = sqlite::from_stored(json::read_value(*value, "richFormats", names)); !st) return st;
    for (auto& name : names) {
        if (!name.empty()) out.push_back(std::move(name));
    }
    return {};
}

}  // namespace

Result<ClipboardItem> row_to_item(const sqlite::Statement& row) {
    ClipboardItem item;
    auto st = json::first_failure({
        assign_to(row.text(0), item.id),
        assign_to(row.text(1), item.text),
        assign_to(row.text(2), item.kind),
        assign_to(row.text(3), item.source),
        assign_to(row.text(4), item.source_id),
        assign_to(row.text(5), item.device),
        assign_to(row.int64(6), item.captured_at),
        assign_to(row.int64(7), item.created_at),
        assign_to(row.boolean(8), item.favorite),
        assign_to(row.text(9), item.fingerprint),
    });
    if (!st) return std::unexpected(st.error());
    if (!row.is_null(10)) {
        ImageInfo info;
        st = json::first_failure({assign_to(row.uint32(10), info.width),
                                  assign_to(row.uint32(11), info.height),
                                  assign_to(row.uint64(12), info.byte_length)});
        if (!st) return std::unexpected(st.error());
        item.image = info;
    }
    if (st = format_names(row, item.rich_formats); !st) return std::unexpected(st.error());
    return item;
}

Result<ClipboardItem> read_live_item(sqlite3* db, std::string_view id) {
    std::string sql = std::string("SELECT ") + item_row_columns_whole + item_row_from +
                      " WHERE items.id = ?1 AND items.deleted_at IS NULL";
    auto stmt = sqlite::Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    if (auto found = stmt->row(); !found) return std::unexpected(found.error());
    return row_to_item(*stmt);
}

}  // namespace quorvel::store_detail
