#include "quorvel/store/shared_receiving.hpp"

#include "quorvel/json/text.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "shared_state.hpp"
#include "sqlite.hpp"
#include "sync_state.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

// Whether the owner's cached revision of the entity is a tombstone.
Result<bool> cached_tombstone(sqlite3* db, std::string_view owner, std::string_view entity) {
    QUORVEL_TRY_ASSIGN(
        auto cached,
        sqlite::query_optional<std::string>(
            db, "SELECT payload FROM shared_cache WHERE owner = ?1 AND entity = ?2", owner, entity));
    if (!cached) return false;
    QUORVEL_TRY_ASSIGN(SharedPayload payload,
                       sqlite::from_stored(parse_shared_payload(std::string_view(*cached))));
    const auto* record = std::get_if<SharedRecord>(&payload);
    return record && record->deleted;
}

// Settles the owner's queued changes of the entity against a received revision; true when local
// changes were dropped because the revision was made elsewhere on an older base.
Result<bool> settle_queued_changes(sqlite3* db, std::string_view owner, std::string_view entity,
                                   std::int64_t revision, std::string_view operation) {
    QUORVEL_TRY_ASSIGN(auto confirmed, sqlite::query_optional<std::int64_t>(
                                           db, "SELECT rowid FROM shared_outbox WHERE owner = ?1 AND id = ?2",
                                           owner, operation));
    if (confirmed) {
        QUORVEL_TRY(sqlite::run(db,
                                "DELETE FROM shared_outbox WHERE entity = ?2 AND owner = ?1 AND rowid <= ?3",
                                owner, entity, *confirmed));
        return false;
    }
    QUORVEL_TRY_ASSIGN(bool stale,
                       sqlite::exists(db,
                                      "SELECT 1 FROM shared_outbox WHERE entity = ?2 AND owner = ?1"
                                      " AND base < ?3",
                                      owner, entity, revision));
    if (!stale) return false;
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM shared_outbox WHERE entity = ?2 AND owner = ?1", owner, entity));
    return true;
}

Status write_backfill_marker(sqlite3* db, std::string_view owner, const SharedRecord& record,
                             std::optional<std::string_view> event) {
    const std::string key = store_detail::backfill_marker_prefix(owner) + record.fingerprint;
    if (record.deleted) return sqlite::run(db, "DELETE FROM sync_state WHERE key = ?1", key);
    if (!event) return {};
    // The event goes in as received; it has been read as a JSON object.
    std::string value =
        "{\"event\":" + std::string(*event) + ",\"fingerprint\":" + json::quote(record.fingerprint) + "}";
    return sqlite::run(db,
                       "INSERT INTO sync_state (key, value) VALUES (?1, ?2)"
                       " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       key, value);
}

// Live items kept here (a favourite, or in a group) by changes that were never shared, because
// sync was off when they were made. Notes of items no longer kept are dropped.
Result<std::vector<std::string>> unshared_kept_items(sqlite3* db) {
    constexpr const char* kept =
        "i.deleted_at IS NULL AND (i.favorite = 1 OR EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = "
        "i.id))";
    QUORVEL_TRY(
        sqlite::run(db, std::string("DELETE FROM unshared_keeps WHERE item_id NOT IN (SELECT i.id FROM"
                                    " unshared_keeps u JOIN items i ON i.id = u.item_id WHERE ") +
                            kept + ")"));
    QUORVEL_TRY_ASSIGN(auto rows,
                       Statement::prepare(db, "SELECT item_id FROM unshared_keeps ORDER BY item_id"));
    std::vector<std::string> ids;
    QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, ids.emplace_back()); }));
    return ids;
}

// Of those items, the ones the rebuild left live but no longer kept stay out of the age purge: the
// user kept them, and the shared state never knew.
Status spare_from_purge(sqlite3* db, const std::vector<std::string>& ids) {
    QUORVEL_TRY_ASSIGN(auto spare,
                       Statement::prepare(db,
                                          "INSERT OR IGNORE INTO purge_exempt_items (item_id)"
                                          " SELECT id FROM items WHERE id = ?1 AND deleted_at IS NULL"
                                          " AND favorite = 0 AND NOT EXISTS (SELECT 1 FROM item_groups g"
                                          " WHERE g.item_id = items.id)"));
    QUORVEL_TRY_ASSIGN(auto done,
                       Statement::prepare(db,
                                          "DELETE FROM unshared_keeps WHERE item_id = ?1 AND EXISTS"
                                          " (SELECT 1 FROM purge_exempt_items e WHERE e.item_id = ?1)"));
    for (const std::string& id : ids) {
        QUORVEL_TRY(spare.bind_all(id).run());
        spare.reset();
        QUORVEL_TRY(done.bind_all(id).run());
        done.reset();
    }
    return {};
}

}  // namespace

Status apply_shared_revision(HistoryStore& store, std::string_view owner, const SharedPayload& payload,
                             std::int64_t revision, std::string_view operation,
                             std::optional<std::string_view> cursor, bool apply,
                             std::optional<std::string_view> event) {
    QUORVEL_TRY(validate_shared_payload(payload));
    if (event) {
        QUORVEL_TRY_ASSIGN(json::Value value, json::parse(*event));
        if (!value.object()) return fail("The backfill event is not a JSON object", ErrorKind::invalid_input);
    }
    const std::string entity = shared_entity_key(payload);
    const std::string payload_text = serialize_shared_payload(payload);
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(
            auto cached_revision,
            sqlite::query_optional<std::int64_t>(
                db, "SELECT revision FROM shared_cache WHERE owner = ?1 AND entity = ?2", owner, entity));
        // A revision older than the cached one (a reply delayed or served again) revives nothing:
        // the state it held was replaced by the cached one, a deletion for instance.
        const bool older = cached_revision && *cached_revision > revision;
        QUORVEL_TRY_ASSIGN(bool revive, cached_tombstone(db, owner, entity));
        QUORVEL_TRY_ASSIGN(bool dropped, settle_queued_changes(db, owner, entity, revision, operation));
        revive = (revive || dropped) && !older;
        QUORVEL_TRY(
            sqlite::run(db,
                        "INSERT INTO shared_cache (owner, entity, revision, payload, operation)"
                        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(owner, entity) DO UPDATE SET"
                        " revision = excluded.revision, payload = excluded.payload,"
                        " operation = excluded.operation WHERE shared_cache.revision <= excluded.revision",
                        owner, entity, revision, payload_text, operation));
        if (const auto* record = std::get_if<SharedRecord>(&payload))
            QUORVEL_TRY(write_backfill_marker(db, owner, *record, event));
        if (apply) {
            QUORVEL_TRY_ASSIGN(auto unshared, unshared_kept_items(db));
            QUORVEL_TRY(rebuild_groups_from_shared(store, owner));
            if (revive) QUORVEL_TRY(apply_shared_record(store, payload, true));
            QUORVEL_TRY(spare_from_purge(db, unshared));
        }
        if (!cursor) return {};
        return sqlite::run(
            db,
            "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET"
            " value = CAST(MAX(CAST(sync_state.value AS INTEGER), CAST(excluded.value AS INTEGER))"
            " AS TEXT)",
            "metadata-cursor:" + std::string(owner), *cursor);
    });
}

}  // namespace quorvel
