/*
 * Reads single items from the history database, with their formats, images and recognised text,
 * and counts the live items by device and by source. Functions that take an id leave out deleted
 * items, so a deleted id gives the same result as an unknown one. Depending on the function, that
 * is an error or an empty value.
 */
#include "quorvel/store/reading.hpp"

#include "item_row.hpp"
#include "sqlite.hpp"

namespace quorvel {

using namespace store_detail;

Result<ClipboardItem> load_item(HistoryStore& store, std::string_view id) {
    auto item = read_live_item(store.connection(), id);
    // Any failure of the read carries the same text; its kind still tells a missing row (not_found)
    // from a connection that failed.
    if (!item) return fail("Record no longer exists", item.error().kind);
    // An item without recognised text is still a success and leaves the field empty; only a failed
    // query ends the load here.
    QUORVEL_TRY_ASSIGN(item->ocr, load_ocr_text(store, id));
    // This query has no deleted_at condition of its own: it relies on read_live_item having run
    // first. An item that was never edited has no row here, and that is no error.
    QUORVEL_TRY_ASSIGN(auto edits,
                       sqlite::prepare(store.connection(),
                                       "SELECT original_text, edited_at, undo_until FROM item_edits"
                                       " WHERE item_id = ?1",
                                       id));
    QUORVEL_TRY(edits.optional_row(item->original_text, item->edited_at, item->edit_undo_until));
    return item;
}

// A deleted or unknown id gives an empty map, the same as an item without formats, so callers
// can't tell these cases apart.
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

// The flag chooses between two fixed column names, so no caller text enters the SQL; the id is
// bound as a parameter.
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

// The outer Result reports a failed query, the inner optional a missing text. The LEFT JOIN keeps
// a text that has no version row, and COALESCE then gives it engine version 0.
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

// Devices with equal counts are ordered by name, which keeps the list stable between calls. A
// local device without live items gets no entry.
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
    // One source_id can be stored under several names, so MAX picks the greatest by text order,
    // not the latest: "Code" and "VS Code" give "VS Code".
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(store.connection(),
                                       "SELECT source_id, MAX(source), COUNT(*) FROM items"
                                       " WHERE deleted_at IS NULL"
                                       " GROUP BY source_id ORDER BY COUNT(*) DESC, source_id ASC"));
    std::vector<SourceCount> counts;
    QUORVEL_TRY(stmt.for_each_row([&] {
        // The reference is used only within this row, because the next emplace_back may move the
        // elements.
        SourceCount& count = counts.emplace_back();
        return stmt.read_row(count.id, count.name, count.count);
    }));
    return counts;
}

}  // namespace quorvel
