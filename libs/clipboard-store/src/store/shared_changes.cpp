#include "quorvel/store/shared_changes.hpp"

#include "item_row.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "sqlite.hpp"
#include "shared_state.hpp"
#include "sync_state.hpp"

namespace quorvel {

using sqlite::Statement;
using store_detail::active_owner;
using store_detail::read_live_item;

namespace {

Result<bool> metadata_ready(sqlite3* db, std::string_view owner) {
    return sqlite::exists(db, "SELECT 1 FROM sync_state WHERE key = ?1",
                          "metadata-ready:" + std::string(owner));
}

}  // namespace

namespace store_detail {

Result<bool> queue_shared_change(HistoryStore& store, const SharedPayload& payload, std::uint64_t delay_ms) {
    sqlite3* db = store.connection();
    QUORVEL_TRY_ASSIGN(auto owner, active_owner(db));
    if (!owner) return false;
    QUORVEL_TRY_ASSIGN(bool ready, metadata_ready(db, *owner));
    if (!ready) return false;
    QUORVEL_TRY(validate_shared_payload(payload));

    std::string entity = shared_entity_key(payload);
    QUORVEL_TRY_ASSIGN(
        auto base,
        sqlite::query_one<std::int64_t>(
            db,
            "SELECT COALESCE((SELECT revision FROM shared_cache WHERE owner = ?1 AND entity = ?2), 0)"
            " + (SELECT COUNT(*) FROM shared_outbox WHERE owner = ?1 AND entity = ?2)",
            *owner, entity));
    std::int64_t due = now_ms() + static_cast<std::int64_t>(delay_ms);
    QUORVEL_TRY(sqlite::run(db,
                            "INSERT INTO shared_outbox (id, owner, entity, base, payload, due)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            new_uuid_v4(), *owner, entity, base, serialize_shared_payload(payload), due));
    return true;
}

}  // namespace store_detail

Status enqueue_shared_change(HistoryStore& store, const SharedPayload& payload, std::uint64_t delay_ms) {
    QUORVEL_TRY(store_detail::queue_shared_change(store, payload, delay_ms));
    return {};
}

Status enqueue_item_record(HistoryStore& store, std::string_view item_id, bool deleted,
                           std::string_view reason, std::uint64_t delay_ms) {
    sqlite3* db = store.connection();
    SharedRecord record;
    {
        QUORVEL_TRY_ASSIGN(
            auto row, sqlite::prepare(db, "SELECT fingerprint, favorite FROM items WHERE id = ?1", item_id));
        QUORVEL_TRY(row.row(record.fingerprint, record.favorite));
    }
    {
        QUORVEL_TRY_ASSIGN(auto groups, sqlite::prepare(db,
                                                        "SELECT group_id FROM item_groups WHERE item_id = ?1"
                                                        " ORDER BY group_id",
                                                        item_id));
        QUORVEL_TRY(groups.for_each_row([&] { return groups.get(0, record.group_ids.emplace_back()); }));
    }
    record.deleted = deleted;
    record.reason = std::string(reason);
    bool kept = !deleted && (record.favorite || !record.group_ids.empty());
    QUORVEL_TRY_ASSIGN(bool queued, store_detail::queue_shared_change(store, record, delay_ms));
    // A keep that no account hears of is noted, so that a rebuild from the shared state that later
    // takes it away does not leave the item to the age purge; once shared, the note goes.
    if (queued) {
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM unshared_keeps WHERE item_id = ?1", item_id));
    } else if (kept) {
        QUORVEL_TRY(sqlite::run(db, "INSERT OR IGNORE INTO unshared_keeps (item_id) VALUES (?1)", item_id));
    }
    if (!kept) return {};

    // Shared metadata now keeps the item, so its content must reach the other devices too.
    QUORVEL_TRY_ASSIGN(auto owner, active_owner(db));
    if (!owner) return {};
    bool ready = false;
    bool pending = false;
    {
        QUORVEL_TRY_ASSIGN(auto check,
                           sqlite::prepare(db,
                                           "SELECT EXISTS (SELECT 1 FROM sync_state WHERE key = ?1),"
                                           " EXISTS (SELECT 1 FROM sync_outbox WHERE owner = ?2"
                                           " AND item_id = ?3)",
                                           "metadata-ready:" + *owner, *owner, item_id));
        QUORVEL_TRY(check.row(ready, pending));
    }
    if (!ready || pending) return {};

    QUORVEL_TRY_ASSIGN(ClipboardItem item, read_live_item(db, item_id));
    // The item was just read live, so the live item's formats are all of its formats.
    QUORVEL_TRY_ASSIGN(FormatMap formats, load_item_formats(store, item_id));
    CapturePayload payload;
    payload.history_only = true;
    payload.formats = encode_payload_formats(formats);
    if (item.kind == "image") {
        QUORVEL_TRY_ASSIGN(Bytes png, sqlite::query_one<Bytes>(
                                          db, "SELECT png FROM item_assets WHERE item_id = ?1", item_id));
        payload.png = base64_encode(png);
    }
    payload.item = std::move(item);
    return sqlite::run(db, "INSERT INTO sync_outbox (id, owner, payload, item_id) VALUES (?1, ?2, ?3, ?4)",
                       new_uuid_v4(), *owner, serialize_capture_payload(payload), item_id);
}

Status enqueue_groups_snapshot(HistoryStore& store) {
    QUORVEL_TRY_ASSIGN(auto rows,
                       sqlite::prepare(store.connection(),
                                       "SELECT id, name, created_at FROM groups ORDER BY created_at, id"));
    SharedGroups snapshot;
    QUORVEL_TRY(rows.for_each_row([&] {
        Group& group = snapshot.groups.emplace_back();
        return rows.read_row(group.id, group.name, group.created_at);
    }));
    return enqueue_shared_change(store, snapshot, 0);
}

Result<std::optional<SharedPayload>> latest_shared_payload(HistoryStore& store, std::string_view owner,
                                                           std::string_view fingerprint) {
    // The newest queued change wins over the cache, which answers only when nothing is queued;
    // both payload columns are NOT NULL, so NULL means neither has one.
    QUORVEL_TRY_ASSIGN(auto text, sqlite::query_one<std::optional<std::string>>(
                                      store.connection(),
                                      "SELECT COALESCE("
                                      "(SELECT payload FROM shared_outbox WHERE owner = ?1 AND entity = ?2"
                                      " ORDER BY rowid DESC LIMIT 1),"
                                      " (SELECT payload FROM shared_cache WHERE owner = ?1 AND entity = ?2))",
                                      owner, "item:" + std::string(fingerprint)));
    if (!text) return std::optional<SharedPayload>{};
    QUORVEL_TRY_ASSIGN(SharedPayload payload,
                       sqlite::from_stored(parse_shared_payload(std::string_view(*text))));
    return std::optional<SharedPayload>(std::move(payload));
}

Status apply_shared_record(HistoryStore& store, const SharedPayload& payload, bool revive) {
    const auto* record = std::get_if<SharedRecord>(&payload);
    if (!record) return {};
    sqlite3* db = store.connection();

    bool keep = record->favorite;
    if (!keep) {
        auto exists = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)");
        for (std::size_t i = 0; exists && !keep && i < record->group_ids.size(); ++i) {
            exists->bind(1, record->group_ids[i]);
            // A failed check counts as "no such group", unless the failure ended the caller's
            // transaction, after which nothing may be written.
            auto found = exists->row();
            if (found) keep = exists->boolean(0).value_or(false);
            if (!found && sqlite3_get_autocommit(db)) return found;
            exists->reset();
        }
    }

    QUORVEL_TRY(
        sqlite::run(db,
                    "UPDATE items SET favorite = ?2, deleted_at = CASE WHEN ?3 THEN COALESCE(deleted_at, ?4)"
                    " WHEN ?5 OR ?6 THEN NULL ELSE deleted_at END WHERE fingerprint = ?1",
                    record->fingerprint, record->favorite, record->deleted, now_ms(), revive, keep));
    QUORVEL_TRY(sqlite::run(
        db, "DELETE FROM item_groups WHERE item_id IN (SELECT id FROM items WHERE fingerprint = ?1)",
        record->fingerprint));
    QUORVEL_TRY_ASSIGN(
        auto link, sqlite::prepare(db,
                                   "INSERT OR IGNORE INTO item_groups (item_id, group_id) SELECT i.id, g.id"
                                   " FROM items i, groups g WHERE i.fingerprint = ?1 AND g.id = ?2"));
    for (const auto& group_id : record->group_ids) {
        QUORVEL_TRY(link.bind_all(record->fingerprint, group_id).run());
        link.reset();
    }
    return {};
}

}  // namespace quorvel
