#include "quorvel/store/retention.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"
#include "sync_state.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

// Items that clearing and expiry spare: favourites and items in any group.
constexpr const char* unkept =
    "deleted_at IS NULL AND favorite = 0 AND NOT EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = "
    "items.id)";

Result<std::vector<std::string>> select_ids(sqlite3* db, const std::string& sql,
                                            std::optional<std::int64_t> param) {
    QUORVEL_TRY_ASSIGN(auto stmt, Statement::prepare(db, sql));
    if (param) stmt.bind(1, *param);
    std::vector<std::string> ids;
    QUORVEL_TRY(stmt.for_each_row([&] { return stmt.get(0, ids.emplace_back()); }));
    return ids;
}

}  // namespace

Status update_favorite(HistoryStore& store, std::string_view id, bool favorite) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(
            auto changed,
            sqlite::run_counting_changes(
                db, "UPDATE items SET favorite = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, favorite));
        if (changed == 0) return fail("Record no longer exists", ErrorKind::not_found);
        return enqueue_item_record(store, id, false, "", 0);
    });
}

Status soft_delete_item(HistoryStore& store, std::string_view id) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(
            auto changed,
            sqlite::run_counting_changes(
                db, "UPDATE items SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, now));
        if (changed == 0) return fail("Record no longer exists", ErrorKind::not_found);
        return enqueue_item_record(store, id, true, "explicit", delete_share_delay_ms);
    });
}

Status restore_deleted_item(HistoryStore& store, std::string_view id) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    std::int64_t cutoff = now - delete_undo_window_ms;
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY_ASSIGN(
            auto changed,
            sqlite::run_counting_changes(
                db, "UPDATE items SET deleted_at = NULL WHERE id = ?1 AND deleted_at >= ?2", id, cutoff));
        if (changed == 0) return fail("Undo has expired", ErrorKind::invalid_input);
        // Withdraw the deletion's shared record while it has not become due.
        QUORVEL_TRY_ASSIGN(auto owner, store_detail::active_owner(db));
        if (!owner) return {};
        return sqlite::run(
            db,
            "DELETE FROM shared_outbox WHERE entity = 'item:' || (SELECT fingerprint FROM items"
            " WHERE id = ?1) AND owner = ?3 AND json_extract(payload, '$.deleted') = 1 AND due > ?2",
            id, now, *owner);
    });
}

Result<ClearedItems> mark_history_cleared(HistoryStore& store) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Result<ClearedItems> {
        QUORVEL_TRY_ASSIGN(auto ids,
                           select_ids(db, std::string("SELECT id FROM items WHERE ") + unkept, std::nullopt));
        std::int64_t now = now_ms();
        QUORVEL_TRY(sqlite::run(db, std::string("UPDATE items SET deleted_at = ?1 WHERE ") + unkept, now));
        return ClearedItems{std::move(ids), now};
    });
}

Result<std::uint64_t> restore_cleared_items(HistoryStore& store, const std::vector<std::string>& ids,
                                            std::int64_t deleted_at) {
    // A time stamp from a forged or damaged token must not overflow the difference.
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now_ms(), deleted_at, &elapsed) || elapsed > clear_undo_window_ms) {
        return fail("撤销期限已过", ErrorKind::invalid_input);
    }
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Result<std::uint64_t> {
        QUORVEL_TRY_ASSIGN(
            auto update,
            Statement::prepare(db, "UPDATE items SET deleted_at = NULL WHERE id = ?1 AND deleted_at = ?2"));
        std::uint64_t restored = 0;
        for (const auto& id : ids) {
            QUORVEL_TRY(update.bind_all(id, deleted_at).run());
            restored += static_cast<std::uint64_t>(update.changes());
            update.reset();
        }
        return restored;
    });
}

namespace {

// Items the purge expires. Items the user kept before the shared state took their favourites and
// groups away (see adopt_shared_metadata) stay until the user deletes them.
const std::string expirable =
    std::string(unkept) + " AND NOT EXISTS (SELECT 1 FROM purge_exempt_items e WHERE e.item_id = items.id)";
// A tombstone stays while a shared change of its entity still waits to be sent.
constexpr const char* removable =
    " FROM items WHERE deleted_at < ?1 AND NOT EXISTS"
    " (SELECT 1 FROM shared_outbox o WHERE o.entity = 'item:' || items.fingerprint)";

Status expire_items(HistoryStore& store, const std::vector<std::string>& ids, std::int64_t now) {
    if (ids.empty()) return {};
    QUORVEL_TRY_ASSIGN(
        auto mark, Statement::prepare(store.connection(), "UPDATE items SET deleted_at = ?2 WHERE id = ?1"));
    for (const auto& id : ids) {
        QUORVEL_TRY(enqueue_item_record(store, id, true, "expired", 0));
        QUORVEL_TRY(mark.bind_all(id, now).run());
        mark.reset();
    }
    return {};
}

std::int64_t retention_cutoff(const Settings& settings, std::int64_t now) {
    return now - static_cast<std::int64_t>(settings.retention_days) * day_ms;
}

}  // namespace

Result<std::uint64_t> purge_expired(HistoryStore& store) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    QUORVEL_TRY_ASSIGN(Settings settings, load_settings(store));
    std::int64_t cutoff = retention_cutoff(settings, now);

    return sqlite::in_transaction(db, [&]() -> Result<std::uint64_t> {
        QUORVEL_TRY_ASSIGN(
            auto expired,
            select_ids(db, "SELECT id FROM items WHERE captured_at < ?1 AND " + expirable, cutoff));
        QUORVEL_TRY(expire_items(store, expired, now));
        // Asked first, so that a purge with nothing to do (nearly every one) only reads.
        const std::int64_t removed_before = now - delete_undo_window_ms;
        QUORVEL_TRY_ASSIGN(bool any, sqlite::exists(db, std::string("SELECT 1") + removable, removed_before));
        std::int64_t removed = 0;
        if (any) {
            QUORVEL_TRY_ASSIGN(
                removed, sqlite::run_counting_changes(db, std::string("DELETE") + removable, removed_before));
        }
        return static_cast<std::uint64_t>(expired.size()) + static_cast<std::uint64_t>(removed);
    });
}

Result<PurgeStep> purge_expired_step(HistoryStore& store, PurgeProgress& progress) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    QUORVEL_TRY_ASSIGN(Settings settings, load_settings(store));
    const std::int64_t cutoff = retention_cutoff(settings, now);
    const auto limit = static_cast<std::int64_t>(purge_step_items);

    // The position moves on only with a committed step: a step that fails or rolls back leaves it
    // where it was, so that a step tried again passes over nothing.
    PurgeProgress next = progress;
    auto done = sqlite::in_transaction(db, [&]() -> Result<PurgeStep> {
        PurgeStep step;
        if (!next.expired) {
            // Newest first along the recency index, from where the last step stopped, so that no
            // step reads again the rows the steps before it have expired or passed over. One more
            // than a step's share is read, to tell whether a next step has work. A position at the
            // cutoff itself or after it (the retention was lengthened since) starts again from the
            // cutoff: items captured exactly then are kept, as by the purge in one transaction.
            std::int64_t before_time = cutoff;
            std::string before_id;
            if (next.expired_before && next.expired_before->first < cutoff)
                std::tie(before_time, before_id) = *next.expired_before;
            QUORVEL_TRY_ASSIGN(
                auto stmt,
                Statement::prepare(db,
                                   "SELECT id, captured_at FROM items WHERE (captured_at, id) < (?1, ?2)"
                                   " AND " +
                                       expirable + " ORDER BY captured_at DESC, id DESC LIMIT ?3"));
            stmt.bind_all(before_time, before_id, limit + 1);
            std::vector<std::string> ids;
            std::int64_t last_time = 0;
            bool beyond = false;  // a row past this step's share
            QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
                if (static_cast<std::int64_t>(ids.size()) == limit) {
                    beyond = true;
                    return {};
                }
                QUORVEL_TRY(stmt.get(0, ids.emplace_back()));
                return stmt.get(1, last_time);
            }));
            if (beyond) {
                next.expired_before = std::pair(last_time, ids.back());
            } else {
                next.expired = true;
            }
            QUORVEL_TRY(expire_items(store, ids, now));
            step.purged += ids.size();
        }
        const std::int64_t removed_before = now - delete_undo_window_ms;
        QUORVEL_TRY_ASSIGN(
            auto removed,
            sqlite::run_counting_changes(
                db, std::string("DELETE FROM items WHERE rowid IN (SELECT rowid") + removable + " LIMIT ?2)",
                removed_before, limit));
        step.purged += static_cast<std::uint64_t>(removed);
        step.more = !next.expired || removed == limit;
        return step;
    });
    if (done) progress = std::move(next);
    return done;
}

}  // namespace quorvel
