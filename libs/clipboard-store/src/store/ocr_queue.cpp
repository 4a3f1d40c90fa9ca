#include "quorvel/store/ocr_queue.hpp"

#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"

namespace quorvel {

// The images come from item_assets, and the small recognition tables decide first: once the queue
// has caught up, every image is ruled out by its text of the current version without reading its
// items row, and only the few candidates are sorted by time. The outcome is that of walking every
// live image item in time order.
Result<std::vector<std::string>> next_ocr_candidates(HistoryStore& store) {
    QUORVEL_TRY_ASSIGN(
        auto rows,
        sqlite::prepare(store.connection(),
                        "SELECT i.id FROM item_assets a"
                        " LEFT JOIN item_ocr o ON o.item_id = a.item_id"
                        " LEFT JOIN ocr_versions v ON v.item_id = a.item_id"
                        " LEFT JOIN ocr_retries r ON r.item_id = a.item_id AND r.engine_version = ?1"
                        " CROSS JOIN items i ON i.id = a.item_id"
                        " WHERE (o.item_id IS NULL OR COALESCE(v.engine_version, 0) <> ?1)"
                        " AND (r.item_id IS NULL OR (r.attempts < ?3 AND r.next_attempt <= ?2))"
                        " AND i.kind = 'image' AND i.deleted_at IS NULL"
                        " ORDER BY i.captured_at DESC, i.id DESC LIMIT ?4",
                        std::int64_t{current_ocr_engine_version}, now_ms(), ocr_max_attempts,
                        ocr_candidates_per_call));
    std::vector<std::string> ids;
    QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, ids.emplace_back()); }));
    return ids;
}

// One statement: a first failure (or the first under a new engine version) waits a minute, each
// further one five minutes.
Status schedule_ocr_retry(HistoryStore& store, std::string_view item_id) {
    return sqlite::run(store.connection(),
                       "INSERT INTO ocr_retries (item_id, engine_version, attempts, next_attempt)"
                       " SELECT id, ?2, 1, ?3 + ?4 FROM items WHERE id = ?1 AND deleted_at IS NULL"
                       " ON CONFLICT(item_id) DO UPDATE SET engine_version = ?2,"
                       " attempts = CASE WHEN engine_version = ?2 THEN attempts + 1 ELSE 1 END,"
                       " next_attempt = CASE WHEN engine_version = ?2 THEN ?3 + ?5 ELSE ?3 + ?4 END",
                       item_id, std::int64_t{current_ocr_engine_version}, now_ms(), ocr_first_retry_delay_ms,
                       ocr_later_retry_delay_ms);
}

Status save_ocr(HistoryStore& store, std::string_view item_id, const OcrText& ocr) {
    const std::string title = ocr_title(ocr.text);
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(bool image, sqlite::exists(db,
                                                      "SELECT 1 FROM items WHERE id = ?1 AND kind = 'image'"
                                                      " AND deleted_at IS NULL",
                                                      item_id));
        if (!image) return fail("图片已不存在", ErrorKind::not_found);
        // The full-text index of recognised texts follows through the table's triggers.
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT INTO item_ocr (item_id, text, language, recognized_at)"
                                " VALUES (?1, ?2, ?3, ?4) ON CONFLICT(item_id) DO UPDATE SET"
                                " text = excluded.text, language = excluded.language,"
                                " recognized_at = excluded.recognized_at",
                                item_id, ocr.text, ocr.language, ocr.recognized_at));
        QUORVEL_TRY(
            sqlite::run(db,
                        "INSERT INTO ocr_versions (item_id, engine_version) VALUES (?1, ?2)"
                        " ON CONFLICT(item_id) DO UPDATE SET engine_version = excluded.engine_version",
                        item_id, std::int64_t{ocr.engine_version}));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM ocr_retries WHERE item_id = ?1", item_id));
        // The title replaces the image's caption in the list and in search.
        if (title.empty()) return {};
        return sqlite::run(db, "UPDATE items SET text = ?2 WHERE id = ?1", item_id, title);
    });
}

}  // namespace quorvel
