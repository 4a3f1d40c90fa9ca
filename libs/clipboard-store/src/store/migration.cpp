#include "quorvel/store/migration.hpp"

#include <optional>
#include <string>
#include <vector>

#include "quorvel/model/item.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

struct Duplicate {
    std::string id;
    std::int64_t captured_at = 0;
    bool favorite = false;
    bool live = false;
};

Result<std::vector<std::string>> duplicate_texts(sqlite3* db) {
    auto stmt = Statement::prepare(
        db, "SELECT text FROM items WHERE kind IN ('text', 'link') GROUP BY text HAVING COUNT(*) > 1");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> texts;
    auto st = stmt->for_each_row([&] { return stmt->get(0, texts.emplace_back()); });
    if (!st) return std::unexpected(st.error());
    return texts;
}

// The rows of one text, survivor first: live, then favourite, then edited, then newest, then id.
Result<std::vector<Duplicate>> rows_of(sqlite3* db, const std::string& text) {
    auto stmt = Statement::prepare(db,
                                   "SELECT id, captured_at, favorite, deleted_at FROM items"
                                   " WHERE kind IN ('text', 'link') AND text = ?1"
                                   " ORDER BY (deleted_at IS NULL) DESC, favorite DESC,"
                                   " EXISTS (SELECT 1 FROM item_edits e WHERE e.item_id = items.id) DESC,"
                                   " captured_at DESC, id ASC");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, text);
    std::vector<Duplicate> rows;
    auto st = stmt->for_each_row([&]() -> Status {
        Duplicate& d = rows.emplace_back();
        d.live = stmt->is_null(3);
        return stmt->read_row(d.id, d.captured_at, d.favorite);
    });
    if (!st) return std::unexpected(st.error());
    return rows;
}

Status merge(sqlite3* db, const std::vector<Duplicate>& rows) {
    const Duplicate& survivor = rows.front();
    // Only rows of the survivor's liveness count towards its time and favourite flag.
    std::int64_t captured_at = survivor.captured_at;
    bool favorite = survivor.favorite;
    for (const Duplicate& row : rows) {
        if (row.live != survivor.live) continue;
        captured_at = std::max(captured_at, row.captured_at);
        favorite = favorite || row.favorite;
    }

    auto copy_groups = Statement::prepare(db,
                                          "INSERT OR IGNORE INTO item_groups (item_id, group_id) SELECT ?1, "
                                          "group_id FROM item_groups WHERE item_id = ?2");
    auto copy_formats = Statement::prepare(db,
                                           "INSERT OR IGNORE INTO item_formats (item_id, name, data) SELECT "
                                           "?1, name, data FROM item_formats WHERE item_id = ?2");
    auto remove = Statement::prepare(db, "DELETE FROM items WHERE id = ?1");
    if (!copy_groups) return std::unexpected(copy_groups.error());
    if (!copy_formats) return std::unexpected(copy_formats.error());
    if (!remove) return std::unexpected(remove.error());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const Duplicate& row = rows[i];
        if (row.live == survivor.live) {
            copy_groups->bind(1, survivor.id).bind(2, row.id);
            if (auto st = copy_groups->run(); !st) return st;
            copy_groups->reset();
            copy_formats->bind(1, survivor.id).bind(2, row.id);
            if (auto st = copy_formats->run(); !st) return st;
            copy_formats->reset();
        }
        remove->bind(1, row.id);
        if (auto st = remove->run(); !st) return st;
        remove->reset();
    }
    auto update = Statement::prepare(db, "UPDATE items SET captured_at = ?2, favorite = ?3 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, survivor.id).bind(2, captured_at).bind(3, favorite);
    return update->run();
}

Status recompute_fingerprints(sqlite3* db) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto stmt = Statement::prepare(db, "SELECT id, text FROM items WHERE kind IN ('text', 'link')");
        if (!stmt) return std::unexpected(stmt.error());
        auto st = stmt->for_each_row([&] {
            auto& [id, text] = rows.emplace_back();
            return stmt->read_row(id, text);
        });
        if (!st) return st;
    }
    // Placeholders first, so that no old fingerprint collides with a new one while they change.
    if (auto st = sqlite::exec(
            db, "UPDATE items SET fingerprint = 'migration/text/' || id WHERE kind IN ('text', 'link')");
        !st) {
        return st;
    }
    auto update = Statement::prepare(db, "UPDATE items SET fingerprint = ?2 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    for (const auto& [id, text] : rows) {
        update->bind(1, id).bind(2, text_fingerprint(text));
        if (auto st = update->run(); !st) return st;
        update->reset();
    }
    return {};
}

}  // namespace

Status migrate_text_fingerprints(HistoryStore& store) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        auto texts = duplicate_texts(db);
        if (!texts) return std::unexpected(texts.error());
        for (const auto& text : *texts) {
            auto rows = rows_of(db, text);
            if (!rows) return std::unexpected(rows.error());
            if (rows->size() > 1) {
                if (auto st = merge(db, *rows); !st) return st;
            }
        }
        if (auto st = recompute_fingerprints(db); !st) return st;
        return sqlite::exec(db, "PRAGMA user_version = 9");
    });
}

}  // namespace quorvel
