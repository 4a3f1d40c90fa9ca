/*
 * Moves favourites and groups between this device and the shared metadata of one owner, with rows
 * of sync_state as the record of how far that has come. Seeding queues the local state for
 * sending, adoption replaces the local state with the one rebuilt from the shared records, and the
 * backfill pass turns stored markers into events that have to be received again. The ready key
 * links the first two: seeding sets it to 'seeding' if it is absent, and adoption runs until it
 * reads '1'. Each function writes inside a single transaction, so a failure halfway leaves the
 * database as it was.
 */
#include "quorvel/store/metadata_joining.hpp"

#include "json/write.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/store/shared_checks.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/sync_state.hpp"
#include "sqlite.hpp"
#include "sync_state.hpp"

namespace quorvel {

using sqlite::Statement;
using store_detail::metadata_ready_key;

namespace {

// The local favourites and groups as one JSON object: every group, and every item (live or
// deleted) with its favourite flag and group ids.
constexpr const char* backup_query =
    "SELECT json_object("
    "'groups', json((SELECT json_group_array(json_object('id', id, 'name', name, 'createdAt', created_at))"
    " FROM groups)),"
    " 'records', json((SELECT json_group_array(json_object('id', i.id, 'favorite', i.favorite, 'groups',"
    " json((SELECT json_group_array(g.group_id) FROM item_groups g WHERE g.item_id = i.id)))) FROM items "
    "i)))";

// Gives null both for a value that is not an object and for a key that is absent, so lookups can
// be chained. The pointer leads into the object passed in and lives no longer than it; of repeated
// keys the first one counts.
const json::Value* member(const json::Value& object, std::string_view key) {
    const auto* members = object.object();
    if (!members) return nullptr;
    for (const json::Member& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

// The event with "_expectedFingerprint" set: the member in place when it is there (later repeats
// dropped), else added at the end.
std::string expected_event(const json::Value& event, const std::string& fingerprint) {
    json::Value copy = event;
    // std::get throws for anything but an object; the caller has already found a string "id"
    // inside the event, which proves that it is one.
    auto& members = std::get<json::Value::Object>(copy.data);
    bool set = false;
    std::erase_if(members, [&](json::Member& m) {
        if (m.key != "_expectedFingerprint") return false;
        if (set) return true;
        m.value = json::Value{fingerprint};
        set = true;
        return false;
    });
    if (!set) members.push_back(json::Member{"_expectedFingerprint", json::Value{fingerprint}});
    std::string out;
    json::append_value(copy, out);
    return out;
}

}  // namespace

Status seed_shared_metadata(HistoryStore& store, std::string_view owner) {
    const std::string seeded_key = "metadata-seeded:" + std::string(owner);
    QUORVEL_TRY_ASSIGN(auto seeded, get_sync_state(store, seeded_key));
    // The presence of the row decides, whatever its value. The key holds the owner, so seeding for
    // one owner does not stop it for another.
    if (seeded) return {};
    sqlite3* db = store.connection();
    std::vector<std::string> kept;
    {
        // The ids are read to the end in a scope of their own, so the statement is gone before the
        // transaction starts writing. EXISTS lists an item once even when it is in several groups,
        // where a join would queue it once per group.
        QUORVEL_TRY_ASSIGN(auto rows,
                           Statement::prepare(db,
                                              "SELECT id FROM items WHERE deleted_at IS NULL AND"
                                              " (favorite = 1 OR EXISTS (SELECT 1 FROM item_groups g"
                                              " WHERE g.item_id = items.id))"));
        QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, kept.emplace_back()); }));
    }
    return sqlite::in_transaction(db, [&]() -> Status {
        // An owner that was adopted before keeps its '1': overwriting it with 'seeding' would make
        // the next adoption clear the local state again.
        QUORVEL_TRY(sqlite::run(
            db, "INSERT INTO sync_state (key, value) VALUES (?1, 'seeding') ON CONFLICT(key) DO NOTHING",
            metadata_ready_key(owner)));
        QUORVEL_TRY(enqueue_groups_snapshot(store));
        for (const std::string& id : kept) QUORVEL_TRY(enqueue_item_record(store, id, false, "", 0));
        // Commits together with the queued rows: if one of them cannot be queued, no marker stays
        // behind and the next call starts over. It needs no conflict clause, since the check at
        // the top found the key absent.
        return sqlite::run(db, "INSERT INTO sync_state (key, value) VALUES (?1, '1')", seeded_key);
    });
}

// The order matters: the backup and the purge exemptions read the favourites and groups that the
// next statements clear, and the rebuild needs them cleared first. The shared state then decides
// alone what is kept.
Status adopt_shared_metadata(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(auto ready, get_sync_state(store, metadata_ready_key(owner)));
        // Only '1' ends the call here; a missing key and 'seeding' both go on to adopt.
        if (ready == "1") return {};
        // A backup that is already there wins, because a repeated adoption would otherwise replace
        // the user's original state with one that came from the shared records.
        QUORVEL_TRY(sqlite::run(db,
                                std::string("INSERT INTO sync_state (key, value) SELECT ?1, (") +
                                    backup_query + ") ON CONFLICT(key) DO NOTHING",
                                "metadata-backup:" + std::string(owner)));
        // What the user kept here stays in the history, whatever the shared state says of it.
        QUORVEL_TRY(sqlite::run(
            db,
            "INSERT OR IGNORE INTO purge_exempt_items (item_id) SELECT id FROM items"
            " WHERE favorite = 1 OR EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = items.id)"));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM unshared_keeps"));
        QUORVEL_TRY(sqlite::run(db, "UPDATE items SET favorite = 0 WHERE favorite <> 0"));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM item_groups"));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM groups"));
        // Seeding may have left this row at 'seeding', so it is updated when it exists. If the
        // rebuild below fails, this row goes back along with everything cleared above.
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT INTO sync_state (key, value) VALUES (?1, '1')"
                                " ON CONFLICT(key) DO UPDATE SET value = '1'",
                                metadata_ready_key(owner)));
        return rebuild_groups_from_shared(store, owner);
    });
}

// Each marker that belongs to the scope is either removed, because its item is live again or the
// shared metadata no longer keeps it, or answered with its event.
Result<std::vector<std::string>> pending_backfill_events(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    const std::string prefix = store_detail::backfill_marker_prefix(owner);
    // The prefix ends in ':'; every key that starts with it sorts before the prefix with ';' in its
    // place, so the primary key's range finds them. The prefix itself is compared exactly: an
    // owner may hold '%' or '_', and LIKE would also fold the letters' case.
    std::string past = prefix;
    past.back() = ';';
    return sqlite::in_transaction(db, [&]() -> Result<std::vector<std::string>> {
        // The markers are copied out first because the loop below deletes from the same table,
        // which must not happen under an open read of it.
        std::vector<std::pair<std::string, std::string>> markers;
        {
            QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db,
                                                          "SELECT key, value FROM sync_state WHERE key >= ?1"
                                                          " AND key < ?2 AND substr(key, 1, length(?1)) = ?1"
                                                          " ORDER BY key",
                                                          prefix, past));
            QUORVEL_TRY(rows.for_each_row([&] {
                auto& [key, value] = markers.emplace_back();
                return rows.read_row(key, value);
            }));
        }
        QUORVEL_TRY_ASSIGN(auto live,
                           Statement::prepare(db,
                                              "SELECT EXISTS (SELECT 1 FROM items WHERE fingerprint = ?1"
                                              " AND deleted_at IS NULL)"));
        std::vector<std::string> events;
        for (const auto& [key, value] : markers) {
            // A key of this scope is the prefix and one fingerprint; anything longer belongs to
            // another scope.
            if (!store_detail::is_fingerprint_text(std::string_view(key).substr(prefix.size()))) continue;
            // A marker that cannot be read fails the whole call, which also brings back the
            // markers deleted earlier in this loop.
            QUORVEL_TRY_ASSIGN(json::Value marker, sqlite::from_stored(json::parse(value)));
            const json::Value* fingerprint_value = member(marker, "fingerprint");
            const std::string* fingerprint = fingerprint_value ? fingerprint_value->string() : nullptr;
            if (!fingerprint) return fail("Missing backfill identity");

            bool back = false;
            QUORVEL_TRY(live.bind_all(*fingerprint).row(back));
            // Ends the read, so that the statement holds no cursor during the deletes below and
            // can be bound to the next fingerprint.
            live.reset();
            bool kept = false;
            // The shared state is asked only when no live item has the content. Otherwise kept
            // stays false, and one branch removes both kinds of finished marker.
            if (!back) {
                QUORVEL_TRY_ASSIGN(kept, shared_metadata_keeps_item(store, owner, *fingerprint));
            }
            if (!kept) {
                QUORVEL_TRY(sqlite::run(db, "DELETE FROM sync_state WHERE key = ?1", key));
                continue;
            }
            const json::Value* event = member(marker, "event");
            const json::Value* id_value = event ? member(*event, "id") : nullptr;
            const std::string* id = id_value ? id_value->string() : nullptr;
            if (!id) return fail("Missing backfill event");
            // Without its event marker the event can be received again. The backfill marker itself
            // stays, so a later call returns the event once more until the item is live or no
            // longer kept.
            QUORVEL_TRY(sqlite::run(db, "DELETE FROM sync_state WHERE key = ?1",
                                    store_detail::event_marker_key(owner, *id)));
            events.push_back(expected_event(*event, *fingerprint));
        }
        return events;
    });
}

}  // namespace quorvel
