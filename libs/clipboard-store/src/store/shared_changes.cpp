#include "quorvel/store/shared_changes.hpp"

#include "item_row.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;
using store_detail::read_live_item;

namespace {

// The active owner, when there is a non-empty one.
Result<std::optional<std::string>> active_owner(sqlite3* db) {
    auto stmt = Statement::prepare(db, "SELECT value FROM sync_state WHERE key = 'active_owner'");
    if (!stmt) return std::unexpected(stmt.error());
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>{};
    auto value = stmt->text(0);
    if (!value) return std::unexpected(value.error());
    if (value->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*value));
}

Result<bool> metadata_ready(sqlite3* db, std::string_view owner) {
    auto stmt = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM sync_state WHERE key = ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, "metadata-ready:" + std::string(owner));
    if (auto st = stmt->row(); !st) return std::unexpected(st.error());
    return stmt->boolean(0);
}

}  // namespace

Status enqueue_shared_change(HistoryStore& store, const SharedPayload& payload, std::uint64_t delay_ms) {
    sqlite3* db = store.connection();
    auto owner = active_owner(db);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return {};
    auto ready = metadata_ready(db, **owner);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return {};
    if (auto valid = validate_shared_payload(payload); !valid) return valid;

    std::string entity = shared_entity_key(payload);
    auto base = Statement::prepare(
        db,
        "SELECT COALESCE((SELECT revision FROM shared_cache WHERE owner = ?1 AND entity = ?2), 0)"
        " + (SELECT COUNT(*) FROM shared_outbox WHERE owner = ?1 AND entity = ?2)");
    if (!base) return std::unexpected(base.error());
    base->bind(1, **owner).bind(2, entity);
    if (auto st = base->row(); !st) return st;
    auto revision = base->int64(0);
    if (!revision) return std::unexpected(revision.error());

    auto insert = Statement::prepare(
        db,
        "INSERT INTO shared_outbox (id, owner, entity, base, payload, due) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return std::unexpected(insert.error());
    std::int64_t due = now_ms() + static_cast<std::int64_t>(delay_ms);
    insert->bind(1, new_uuid_v4()).bind(2, **owner).bind(3, entity).bind(4, *revision);
    insert->bind(5, serialize_shared_payload(payload)).bind(6, due);
    return insert->run();
}

Status enqueue_item_record(HistoryStore& store, std::string_view item_id, bool deleted,
                           std::string_view reason, std::uint64_t delay_ms) {
    sqlite3* db = store.connection();
    SharedRecord record;
    {
        auto row = Statement::prepare(db, "SELECT fingerprint, favorite FROM items WHERE id = ?1");
        if (!row) return std::unexpected(row.error());
        row->bind(1, item_id);
        if (auto st = row->row(); !st) return st;
        if (auto st = row->read_row(record.fingerprint, record.favorite); !st) return st;
    }
    {
        auto groups =
            Statement::prepare(db, "SELECT group_id FROM item_groups WHERE item_id = ?1 ORDER BY group_id");
        if (!groups) return std::unexpected(groups.error());
        groups->bind(1, item_id);
        auto st = groups->for_each_row([&] { return groups->get(0, record.group_ids.emplace_back()); });
        if (!st) return st;
    }
    record.deleted = deleted;
    record.reason = std::string(reason);
    bool kept = !deleted && (record.favorite || !record.group_ids.empty());
    if (auto st = enqueue_shared_change(store, record, delay_ms); !st) return st;
    if (!kept) return {};

    // Shared metadata now keeps the item, so its content must reach the other devices too.
    auto owner = active_owner(db);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return {};
    auto check = Statement::prepare(
        db,
        "SELECT EXISTS (SELECT 1 FROM sync_state WHERE key = ?1),"
        " EXISTS (SELECT 1 FROM sync_outbox WHERE owner = ?2 AND json_extract(payload, '$.item.id') = ?3)");
    if (!check) return std::unexpected(check.error());
    check->bind(1, "metadata-ready:" + **owner).bind(2, **owner).bind(3, item_id);
    if (auto st = check->row(); !st) return st;
    auto ready = check->boolean(0);
    auto pending = check->boolean(1);
    if (!ready) return std::unexpected(ready.error());
    if (!pending) return std::unexpected(pending.error());
    if (!*ready || *pending) return {};

    auto item = read_live_item(db, item_id);
    if (!item) return std::unexpected(item.error());
    // The item was just read live, so the live item's formats are all of its formats.
    auto formats = load_item_formats(store, item_id);
    if (!formats) return std::unexpected(formats.error());
    CapturePayload payload;
    payload.history_only = true;
    payload.formats = encode_payload_formats(*formats);
    if (item->kind == "image") {
        auto png = Statement::prepare(db, "SELECT png FROM item_assets WHERE item_id = ?1");
        if (!png) return std::unexpected(png.error());
        png->bind(1, item_id);
        Bytes bytes;
        if (auto st = png->row(); !st) return st;
        if (auto st = png->get(0, bytes); !st) return st;
        payload.png = base64_encode(bytes);
    }
    payload.item = std::move(*item);
    auto insert = Statement::prepare(db, "INSERT INTO sync_outbox (id, owner, payload) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, new_uuid_v4()).bind(2, **owner).bind(3, serialize_capture_payload(payload));
    return insert->run();
}

Status enqueue_groups_snapshot(HistoryStore& store) {
    auto rows = Statement::prepare(store.connection(),
                                   "SELECT id, name, created_at FROM groups ORDER BY created_at, id");
    if (!rows) return std::unexpected(rows.error());
    SharedGroups snapshot;
    auto st = rows->for_each_row([&] {
        Group& group = snapshot.groups.emplace_back();
        return rows->read_row(group.id, group.name, group.created_at);
    });
    if (!st) return st;
    return enqueue_shared_change(store, snapshot, 0);
}

Result<std::optional<SharedPayload>> latest_shared_payload(HistoryStore& store, std::string_view owner,
                                                           std::string_view fingerprint) {
    // The newest queued change wins over the cache, which answers only when nothing is queued.
    auto stmt = Statement::prepare(
        store.connection(),
        "SELECT payload FROM ("
        " SELECT payload, rowid AS sort FROM shared_outbox WHERE owner = ?1 AND entity = ?2"
        " UNION ALL"
        " SELECT payload, -1 AS sort FROM shared_cache WHERE owner = ?1 AND entity = ?2"
        ") ORDER BY sort DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, owner).bind(2, "item:" + std::string(fingerprint));
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<SharedPayload>{};
    auto text = stmt->text(0);
    if (!text) return std::unexpected(text.error());
    auto payload = sqlite::from_stored(parse_shared_payload(std::string_view(*text)));
    if (!payload) return std::unexpected(payload.error());
    return std::optional<SharedPayload>(std::move(*payload));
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

    auto update = Statement::prepare(
        db,
        "UPDATE items SET favorite = ?2, deleted_at = CASE WHEN ?3 THEN COALESCE(deleted_at, ?4)"
        " WHEN ?5 OR ?6 THEN NULL ELSE deleted_at END WHERE fingerprint = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, record->fingerprint).bind(2, record->favorite).bind(3, record->deleted).bind(4, now_ms());
    update->bind(5, revive).bind(6, keep);
    if (auto st = update->run(); !st) return st;

    auto unlink = Statement::prepare(
        db, "DELETE FROM item_groups WHERE item_id IN (SELECT id FROM items WHERE fingerprint = ?1)");
    if (!unlink) return std::unexpected(unlink.error());
    unlink->bind(1, record->fingerprint);
    if (auto st = unlink->run(); !st) return st;

    auto link = Statement::prepare(db,
                                   "INSERT OR IGNORE INTO item_groups (item_id, group_id) SELECT i.id, g.id"
                                   " FROM items i, groups g WHERE i.fingerprint = ?1 AND g.id = ?2");
    if (!link) return std::unexpected(link.error());
    for (const auto& group_id : record->group_ids) {
        link->bind(1, record->fingerprint).bind(2, group_id);
        if (auto st = link->run(); !st) return st;
        link->reset();
    }
    return {};
}

}  // namespace quorvel
