#include "quorvel/store/retention.hpp"

#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

// Items that clearing and expiry spare: favourites and items in any group.
constexpr const char* unkept =
    "deleted_at IS NULL AND favorite = 0 AND NOT EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = "
    "items.id)";

Result<std::vector<std::string>> select_ids(sqlite3* db, const std::string& sql,
                                            std::optional<std::int64_t> param) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (param) stmt->bind(1, *param);
    std::vector<std::string> ids;
    auto st = stmt->for_each_row([&] { return stmt->get(0, ids.emplace_back()); });
    if (!st) return std::unexpected(st.error());
    return ids;
}

}  // namespace

Status update_favorite(HistoryStore& store, std::string_view id, bool favorite) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        auto update =
            Statement::prepare(db, "UPDATE items SET favorite = ?2 WHERE id = ?1 AND deleted_at IS NULL");
        if (!update) return std::unexpected(update.error());
        update->bind(1, id).bind(2, favorite);
        if (auto st = update->run(); !st) return st;
        if (update->changes() == 0) return fail("Record no longer exists", ErrorKind::not_found);
        return enqueue_item_record(store, id, false, "", 0);
    });
}

Status soft_delete_item(HistoryStore& store, std::string_view id) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    return sqlite::in_transaction(db, [&]() -> Status {
        auto update =
            Statement::prepare(db, "UPDATE items SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
        if (!update) return std::unexpected(update.error());
        update->bind(1, id).bind(2, now);
        if (auto st = update->run(); !st) return st;
        if (update->changes() == 0) return fail("Record no longer exists", ErrorKind::not_found);
        return enqueue_item_record(store, id, true, "explicit", delete_share_delay_ms);
    });
}

Status restore_deleted_item(HistoryStore& store, std::string_view id) {
    sqlite3* db = store.connection();
    std::int64_t cutoff = now_ms() - delete_undo_window_ms;
    return sqlite::in_transaction(db, [&]() -> Status {
        auto update =
            Statement::prepare(db, "UPDATE items SET deleted_at = NULL WHERE id = ?1 AND deleted_at >= ?2");
        if (!update) return std::unexpected(update.error());
        update->bind(1, id).bind(2, cutoff);
        if (auto st = update->run(); !st) return st;
        if (update->changes() == 0) return fail("Undo has expired", ErrorKind::invalid_input);
        // Withdraw the deletion's shared record while it has not become due.
        auto withdraw =
            Statement::prepare(db,
                               "DELETE FROM shared_outbox WHERE entity = 'item:' || (SELECT fingerprint FROM "
                               "items WHERE id = ?1)"
                               " AND owner = (SELECT value FROM sync_state WHERE key = 'active_owner')"
                               " AND json_extract(payload, '$.deleted') = 1 AND due > ?2");
        if (!withdraw) return std::unexpected(withdraw.error());
        withdraw->bind(1, id).bind(2, now_ms());
        return withdraw->run();
    });
}

Result<ClearedItems> mark_history_cleared(HistoryStore& store) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Result<ClearedItems> {
        auto ids = select_ids(db, std::string("SELECT id FROM items WHERE ") + unkept, std::nullopt);
        if (!ids) return std::unexpected(ids.error());
        std::int64_t now = now_ms();
        auto update = Statement::prepare(db, std::string("UPDATE items SET deleted_at = ?1 WHERE ") + unkept);
        if (!update) return std::unexpected(update.error());
        update->bind(1, now);
        if (auto st = update->run(); !st) return std::unexpected(st.error());
        return ClearedItems{std::move(*ids), now};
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
        auto update =
            Statement::prepare(db, "UPDATE items SET deleted_at = NULL WHERE id = ?1 AND deleted_at = ?2");
        if (!update) return std::unexpected(update.error());
        std::uint64_t restored = 0;
        for (const auto& id : ids) {
            update->bind(1, id).bind(2, deleted_at);
            if (auto st = update->run(); !st) return std::unexpected(st.error());
            restored += static_cast<std::uint64_t>(update->changes());
            update->reset();
        }
        return restored;
    });
}

Result<std::uint64_t> purge_expired(HistoryStore& store) {
    sqlite3* db = store.connection();
    std::int64_t now = now_ms();
    auto settings = load_settings(store);
    if (!settings) return std::unexpected(settings.error());
    std::int64_t cutoff = now - static_cast<std::int64_t>(settings->retention_days) * day_ms;

    return sqlite::in_transaction(db, [&]() -> Result<std::uint64_t> {
        auto expired =
            select_ids(db, std::string("SELECT id FROM items WHERE captured_at < ?1 AND ") + unkept, cutoff);
        if (!expired) return std::unexpected(expired.error());
        auto mark = Statement::prepare(db, "UPDATE items SET deleted_at = ?2 WHERE id = ?1");
        if (!mark) return std::unexpected(mark.error());
        for (const auto& id : *expired) {
            if (auto st = enqueue_item_record(store, id, true, "expired", 0); !st)
                return std::unexpected(st.error());
            mark->bind(1, id).bind(2, now);
            if (auto st = mark->run(); !st) return std::unexpected(st.error());
            mark->reset();
        }
        // A tombstone stays while a shared change of its entity still waits to be sent.
        auto remove = Statement::prepare(
            db,
            "DELETE FROM items WHERE deleted_at < ?1 AND NOT EXISTS"
            " (SELECT 1 FROM shared_outbox o WHERE o.entity = 'item:' || items.fingerprint)");
        if (!remove) return std::unexpected(remove.error());
        remove->bind(1, now - delete_undo_window_ms);
        if (auto st = remove->run(); !st) return std::unexpected(st.error());
        return static_cast<std::uint64_t>(expired->size()) + static_cast<std::uint64_t>(remove->changes());
    });
}

}  // namespace quorvel
