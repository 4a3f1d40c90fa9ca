/*
 * Recomputes groups, item links and the favorite and deleted_at columns of items from one owner's
 * shared payloads. All payloads are parsed into memory first, so a parse error returns before
 * anything is written. One transaction then replaces the groups and applies the records, in that
 * order because a record links only to groups present in the table.
 */
#include "rebuild_reference.hpp"

#include <vector>

#include "quorvel/model/shared_payload.hpp"
#include "quorvel/support/clock.hpp"
#include "shared_state.hpp"
#include "sqlite.hpp"

namespace quorvel::testing {
namespace {

// A record keeps its item when it is a favorite or names at least one existing group; the loop
// stops at the first hit.
Status apply_plainly(sqlite3* db, const SharedRecord& record) {
    bool keep = record.favorite;
    for (const auto& id : record.group_ids) {
        if (keep) break;
        QUORVEL_TRY_ASSIGN(
            keep, sqlite::query_one<bool>(db, "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)", id));
    }
    // Deletion wins over keeping: a deleted record retains an earlier deleted_at or gets the
    // current time. Otherwise keep clears deleted_at, and without keep the column stays as it was.
    QUORVEL_TRY(
        sqlite::run(db,
                    "UPDATE items SET favorite = ?2, deleted_at = CASE WHEN ?3 THEN COALESCE(deleted_at, ?4)"
                    " WHEN ?5 OR ?6 THEN NULL ELSE deleted_at END WHERE fingerprint = ?1",
                    record.fingerprint, record.favorite, record.deleted, now_ms(), false, keep));
    QUORVEL_TRY(sqlite::run(
        db, "DELETE FROM item_groups WHERE item_id IN (SELECT id FROM items WHERE fingerprint = ?1)",
        record.fingerprint));
    for (const auto& id : record.group_ids) {
        // The join yields no row when the item or group is absent, and OR IGNORE absorbs a group
        // id listed twice.
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT OR IGNORE INTO item_groups (item_id, group_id) SELECT i.id, g.id"
                                " FROM items i, groups g WHERE i.fingerprint = ?1 AND g.id = ?2",
                                record.fingerprint, id));
    }
    return {};
}

}  // namespace

Status rebuild_everything_plainly(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    std::vector<SharedPayload> state;
    {
        QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db, store_detail::shared_state_payloads, owner));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            QUORVEL_TRY_ASSIGN(std::string text, rows.text(0));
            QUORVEL_TRY_ASSIGN(SharedPayload payload, parse_shared_payload(std::string_view(text)));
            state.push_back(std::move(payload));
            return {};
        }));
    }
    return sqlite::in_transaction(db, [&]() -> Status {
        for (const SharedPayload& payload : state) {
            const auto* snapshot = std::get_if<SharedGroups>(&payload);
            if (!snapshot) continue;
            QUORVEL_TRY(sqlite::run(db, "DELETE FROM item_groups"));
            QUORVEL_TRY(sqlite::run(db, "DELETE FROM groups"));
            for (const Group& group : snapshot->groups) {
                QUORVEL_TRY(sqlite::run(
                    db, "INSERT INTO groups (id, name, name_key, created_at) VALUES (?1, ?2, ?3, ?4)",
                    group.id, group.name, group_name_key(group.name), group.created_at));
            }
            // Only the first group snapshot counts; with none, the groups stay untouched.
            break;
        }
        for (const SharedPayload& payload : state) {
            if (const auto* record = std::get_if<SharedRecord>(&payload))
                QUORVEL_TRY(apply_plainly(db, *record));
        }
        return {};
    });
}

}  // namespace quorvel::testing
