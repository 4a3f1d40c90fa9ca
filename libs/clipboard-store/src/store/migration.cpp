/*
 * Gives text and link items new fingerprints computed from their text. Rows sharing a text would
 * end up with the same fingerprint, so each such group is first reduced to one surviving row that
 * takes over data from the others. Then fingerprints are rewritten in two passes, and the schema
 * version is set last. All of this runs in one transaction, so a failing step leaves neither
 * half-merged rows nor a raised version.
 */
#include "quorvel/store/migration.hpp"

#include <optional>
#include <string>
#include <vector>

#include "quorvel/model/item.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;
using store_detail::text_fingerprint_version;

namespace {

struct Duplicate {
    std::string id;
    std::int64_t captured_at = 0;
    bool favorite = false;
    // True when deleted_at is NULL. merge compares it with the survivor's value to decide whether
    // a row contributes anything.
    bool live = false;
};

Result<std::vector<std::string>> duplicate_texts(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db,
                                                  "SELECT text FROM items WHERE kind IN ('text', 'link')"
                                                  " GROUP BY text HAVING COUNT(*) > 1"));
    // The texts are gathered in full before any merge, so the query isn't still walking items
    // while rows are being deleted from it. Text and link rows are grouped together, so a link and
    // a plain text with equal content count as duplicates.
    std::vector<std::string> texts;
    QUORVEL_TRY(stmt.for_each_row([&] { return stmt.get(0, texts.emplace_back()); }));
    return texts;
}

// The rows of one text, survivor first: live, then favourite, then edited, then newest, then id.
Result<std::vector<Duplicate>> rows_of(sqlite3* db, const std::string& text) {
    QUORVEL_TRY_ASSIGN(auto stmt,
                       sqlite::prepare(db,
                                       "SELECT id, captured_at, favorite, deleted_at FROM items"
                                       " WHERE kind IN ('text', 'link') AND text = ?1"
                                       " ORDER BY (deleted_at IS NULL) DESC, favorite DESC,"
                                       " EXISTS (SELECT 1 FROM item_edits e WHERE e.item_id = items.id) DESC,"
                                       " captured_at DESC, id ASC",
                                       text));
    std::vector<Duplicate> rows;
    QUORVEL_TRY(stmt.for_each_row([&] {
        // The reference holds for this one row; the next emplace_back may move the vector's
        // storage.
        Duplicate& d = rows.emplace_back();
        d.live = stmt.is_null(3);
        return stmt.read_row(d.id, d.captured_at, d.favorite);
    }));
    return rows;
}

// Needs at least one row, in the order rows_of gives, because the front row is taken as the
// survivor.
Status merge(sqlite3* db, const std::vector<Duplicate>& rows) {
    const Duplicate& survivor = rows.front();
    // Only rows of the survivor's liveness count towards its time and favourite flag.
    std::int64_t captured_at = survivor.captured_at;
    bool favorite = survivor.favorite;
    for (const Duplicate& row : rows) {
        // A live row of time 1 and a deleted favourite of time 9 thus leave a live row of time 1
        // that is no favourite.
        if (row.live != survivor.live) continue;
        captured_at = std::max(captured_at, row.captured_at);
        favorite = favorite || row.favorite;
    }

    QUORVEL_TRY_ASSIGN(auto copy_groups,
                       Statement::prepare(db,
                                          "INSERT OR IGNORE INTO item_groups (item_id, group_id)"
                                          " SELECT ?1, group_id FROM item_groups WHERE item_id = ?2"));
    QUORVEL_TRY_ASSIGN(auto copy_formats,
                       Statement::prepare(db,
                                          "INSERT OR IGNORE INTO item_formats (item_id, name, data)"
                                          " SELECT ?1, name, data FROM item_formats WHERE item_id = ?2"));
    QUORVEL_TRY_ASSIGN(auto remove, Statement::prepare(db, "DELETE FROM items WHERE id = ?1"));
    // Rows are handled in rank order and existing entries are ignored on insert, so when two
    // copies hold a format of the same name, the survivor's data stays, then that of the better
    // ranked copy. Copying has to precede the delete, as it reads the links and formats still
    // stored under the old id.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const Duplicate& row = rows[i];
        if (row.live == survivor.live) {
            QUORVEL_TRY(copy_groups.bind_all(survivor.id, row.id).run());
            copy_groups.reset();
            QUORVEL_TRY(copy_formats.bind_all(survivor.id, row.id).run());
            copy_formats.reset();
        }
        QUORVEL_TRY(remove.bind_all(row.id).run());
        remove.reset();
    }
    return sqlite::run(db, "UPDATE items SET captured_at = ?2, favorite = ?3 WHERE id = ?1", survivor.id,
                       captured_at, favorite);
}

Status recompute_fingerprints(sqlite3* db) {
    // Ids and texts are read completely, and the reading statement is closed by the inner scope,
    // before the table is updated.
    std::vector<std::pair<std::string, std::string>> rows;
    {
        QUORVEL_TRY_ASSIGN(auto stmt,
                           sqlite::prepare(db, "SELECT id, text FROM items WHERE kind IN ('text', 'link')"));
        QUORVEL_TRY(stmt.for_each_row([&] {
            auto& [id, text] = rows.emplace_back();
            return stmt.read_row(id, text);
        }));
    }
    // Placeholders first, so that no old fingerprint collides with a new one while they change.
    QUORVEL_TRY(sqlite::exec(
        db, "UPDATE items SET fingerprint = 'migration/text/' || id WHERE kind IN ('text', 'link')"));
    QUORVEL_TRY_ASSIGN(auto update,
                       Statement::prepare(db, "UPDATE items SET fingerprint = ?2 WHERE id = ?1"));
    for (const auto& [id, text] : rows) {
        QUORVEL_TRY(update.bind_all(id, text_fingerprint(text)).run());
        update.reset();
    }
    return {};
}

}  // namespace

Status migrate_text_fingerprints(HistoryStore& store) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(auto texts, duplicate_texts(db));
        for (const auto& text : texts) {
            QUORVEL_TRY_ASSIGN(auto rows, rows_of(db, text));
            // merge reads the front row, so an empty list must not reach it, and a single row has
            // nothing to merge.
            if (rows.size() > 1) QUORVEL_TRY(merge(db, rows));
        }
        QUORVEL_TRY(recompute_fingerprints(db));
        return sqlite::exec(db,
                            ("PRAGMA user_version = " + std::to_string(text_fingerprint_version)).c_str());
    });
}

}  // namespace quorvel
