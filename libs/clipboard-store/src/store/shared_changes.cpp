#include "quorvel/store/shared_changes.hpp"

#include <algorithm>
#include <set>

#include "item_row.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "shared_state.hpp"
#include "sqlite.hpp"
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
        // Builds that know no item_id column queue uploads with it NULL, also into a file this
        // build has already opened: such a row names its item in its payload alone. Both questions
        // are seeks of (owner, item_id), and only the NULL rows have their payload read.
        QUORVEL_TRY_ASSIGN(auto check,
                           sqlite::prepare(db,
                                           "SELECT EXISTS (SELECT 1 FROM sync_state WHERE key = ?1),"
                                           " EXISTS (SELECT 1 FROM sync_outbox WHERE owner = ?2"
                                           " AND item_id = ?3) OR EXISTS (SELECT 1 FROM sync_outbox"
                                           " WHERE owner = ?2 AND item_id IS NULL AND CASE WHEN"
                                           " json_valid(payload) THEN json_extract(payload, '$.item.id')"
                                           " END = ?3)",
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

namespace store_detail {

Status apply_record(sqlite3* db, const SharedRecord& record, bool revive, const std::set<std::string>* groups,
                    std::int64_t now) {
    // The item first: nothing to do for content this history does not hold.
    std::string id;
    std::int64_t favorite = 0;
    std::optional<std::int64_t> deleted_at;
    {
        QUORVEL_TRY_ASSIGN(
            auto item,
            sqlite::prepare(db, "SELECT id, favorite, deleted_at FROM items WHERE fingerprint = ?1",
                            record.fingerprint));
        QUORVEL_TRY_ASSIGN(bool found, item.optional_row(id, favorite, deleted_at));
        if (!found) return {};
    }

    // The record keeps the item when it is a favourite or names a group that exists here.
    std::vector<std::string> wanted;
    {
        // A check that cannot be made counts as "no such group".
        std::optional<Statement> exists;
        if (!groups) {
            auto prepared = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)");
            if (prepared) exists.emplace(std::move(*prepared));
        }
        for (const std::string& group_id : record.group_ids) {
            bool found = false;
            if (groups) {
                found = groups->contains(group_id);
            } else if (exists) {
                exists->bind(1, group_id);
                // A failed check counts as "no such group", unless the failure ended the caller's
                // transaction, after which nothing may be written.
                auto checked = exists->row();
                if (checked) found = exists->boolean(0).value_or(false);
                if (!checked && sqlite3_get_autocommit(db)) return checked;
                exists->reset();
            }
            if (found && std::find(wanted.begin(), wanted.end(), group_id) == wanted.end())
                wanted.push_back(group_id);
        }
    }
    const bool keep = record.favorite || !wanted.empty();
    // A deletion keeps the time of an earlier one; a record that is not deleted brings the item
    // back when it is revived or kept, and otherwise leaves it as it is.
    std::optional<std::int64_t> deleted = record.deleted     ? std::optional(deleted_at.value_or(now))
                                          : (revive || keep) ? std::nullopt
                                                             : deleted_at;
    // Only what differs is written: a rebuild re-applies every record, and rewriting them all
    // would cost a statement and a page write each for every revision received.
    if (favorite != (record.favorite ? 1 : 0) || deleted != deleted_at) {
        QUORVEL_TRY(sqlite::run(db, "UPDATE items SET favorite = ?2, deleted_at = ?3 WHERE id = ?1", id,
                                record.favorite, deleted));
    }
    std::vector<std::string> linked;
    {
        QUORVEL_TRY_ASSIGN(auto links,
                           sqlite::prepare(db, "SELECT group_id FROM item_groups WHERE item_id = ?1", id));
        QUORVEL_TRY(links.for_each_row([&] { return links.get(0, linked.emplace_back()); }));
    }
    for (const std::string& group_id : linked) {
        if (std::find(wanted.begin(), wanted.end(), group_id) != wanted.end()) continue;
        QUORVEL_TRY(
            sqlite::run(db, "DELETE FROM item_groups WHERE item_id = ?1 AND group_id = ?2", id, group_id));
    }
    for (const std::string& group_id : wanted) {
        if (std::find(linked.begin(), linked.end(), group_id) != linked.end()) continue;
        QUORVEL_TRY(
            sqlite::run(db, "INSERT INTO item_groups (item_id, group_id) VALUES (?1, ?2)", id, group_id));
    }
    return {};
}

}  // namespace store_detail

Status apply_shared_record(HistoryStore& store, const SharedPayload& payload, bool revive) {
    const auto* record = std::get_if<SharedRecord>(&payload);
    if (!record) return {};
    return store_detail::apply_record(store.connection(), *record, revive, nullptr, now_ms());
}

}  // namespace quorvel
