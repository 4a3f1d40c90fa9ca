#include "quorvel/store/capture.hpp"

#include <algorithm>
#include <charconv>

#include "quorvel/json/write.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

// How long after a capture or receipt the same content counts as just seen.
constexpr std::int64_t recent_window_ms = 10'000;
// How long recent-capture rows are kept.
constexpr std::int64_t recent_retention_ms = 86'400'000;

// A signed 64-bit decimal: an optional single sign, then at least one ASCII digit, nothing else.
std::optional<std::int64_t> parse_cursor(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with its sign so that the smallest value still fits.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return value;
}

std::string event_key(std::string_view owner, std::string_view event_id) {
    return "event:" + std::string(owner) + ":" + std::string(event_id);
}

// Raises "cursor:" + owner to the cursor, never lowering it; a new key keeps the text as given.
Status advance_cursor(sqlite3* db, std::string_view owner, std::string_view cursor) {
    auto stmt = Statement::prepare(
        db,
        "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET"
        " value = CAST(MAX(CAST(sync_state.value AS INTEGER), CAST(excluded.value AS INTEGER))"
        " AS TEXT)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, "cursor:" + std::string(owner)).bind(2, cursor);
    return stmt->run();
}

Status record_event(sqlite3* db, std::string_view owner, std::string_view event_id, std::string_view marker) {
    auto stmt = Statement::prepare(
        db, "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, event_key(owner, event_id)).bind(2, marker);
    return stmt->run();
}

std::string event_marker(const ClipboardItem& item) {
    return json::dump(json::Json{{"capturedAt", item.captured_at}, {"device", item.device}});
}

// The owner of a local capture: the active account, or "" while sync is off.
Result<std::string> local_owner(HistoryStore& store) {
    auto owner = load_active_owner(store);
    if (!owner && owner.error().kind == ErrorKind::not_found) return std::string();
    return owner;
}

const SharedRecord* deleted_record(const std::optional<SharedPayload>& latest) {
    if (!latest) return nullptr;
    const auto* record = std::get_if<SharedRecord>(&*latest);
    return record && record->deleted ? record : nullptr;
}

Status capture_steps(HistoryStore& store, const ClipboardItem& item,
                     const std::optional<RemoteOrigin>& origin) {
    sqlite3* db = store.connection();
    const bool remote = origin.has_value();

    // A received event that was handled before only moves the cursor.
    if (remote && origin->event_id) {
        auto known = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM sync_state WHERE key = ?1)");
        if (!known) return std::unexpected(known.error());
        known->bind(1, event_key(origin->owner, *origin->event_id));
        if (auto st = known->row(); !st) return st;
        auto exists = known->boolean(0);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) return advance_cursor(db, origin->owner, origin->cursor);
    }

    const std::int64_t now = now_ms();
    std::string owner;
    if (remote) {
        owner = origin->owner;
    } else {
        auto active = local_owner(store);
        if (!active) return std::unexpected(active.error());
        owner = std::move(*active);
    }

    auto latest = latest_shared_payload(store, owner, item.fingerprint);
    if (!latest) return std::unexpected(latest.error());
    if (deleted_record(*latest)) {
        if (remote) {
            // Deleted on another device: the content is not stored again.
            if (origin->event_id) {
                if (auto st = record_event(db, owner, *origin->event_id, "deleted"); !st) return st;
            }
            return advance_cursor(db, owner, origin->cursor);
        }
        // Captured again here: withdraw a deletion that has not gone out yet.
        auto cancel =
            Statement::prepare(db,
                               "DELETE FROM shared_outbox WHERE owner = ?1 AND entity = ?2 AND due > ?3"
                               " AND envelope IS NULL AND json_extract(payload, '$.deleted') = 1");
        if (!cancel) return std::unexpected(cancel.error());
        cancel->bind(1, owner).bind(2, "item:" + item.fingerprint).bind(3, now);
        if (auto st = cancel->run(); !st) return st;
        latest = latest_shared_payload(store, owner, item.fingerprint);
        if (!latest) return std::unexpected(latest.error());
    }

    if (remote) {
        // A received item keeps the id "cloud-" + event id. Once it has been edited here, its
        // fingerprint differs while its id stays, so the same event fetched again would clash on
        // the id: it is taken as handled, and the local item is left as it is.
        auto clash = Statement::prepare(
            db, "SELECT EXISTS (SELECT 1 FROM items WHERE id = ?1 AND fingerprint IS NOT ?2)");
        if (!clash) return std::unexpected(clash.error());
        clash->bind(1, item.id).bind(2, item.fingerprint);
        if (auto st = clash->row(); !st) return st;
        auto taken = clash->boolean(0);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) {
            if (origin->event_id) {
                if (auto st = record_event(db, owner, *origin->event_id, event_marker(item)); !st) return st;
            }
            return advance_cursor(db, owner, origin->cursor);
        }
    }

    // Recent sighting and origin cursor.
    bool recent = false;
    std::optional<std::int64_t> row_cursor;
    {
        auto seen = Statement::prepare(
            db, "SELECT last_seen, origin_cursor FROM capture_recent WHERE owner = ?1 AND fingerprint = ?2");
        if (!seen) return std::unexpected(seen.error());
        seen->bind(1, owner).bind(2, item.fingerprint);
        auto found = seen->step();
        if (!found) return std::unexpected(found.error());
        if (*found) {
            auto last_seen = seen->int64(0);
            auto cursor = seen->optional_int64(1);
            if (!last_seen) return std::unexpected(last_seen.error());
            if (!cursor) return std::unexpected(cursor.error());
            std::int64_t age = now - *last_seen;
            recent = age >= 0 && age <= recent_window_ms;
            row_cursor = *cursor;
        }
    }
    std::optional<std::int64_t> parsed = remote ? parse_cursor(origin->cursor) : std::nullopt;
    std::optional<std::int64_t> origin_cursor = parsed;
    if (recent && row_cursor) origin_cursor = parsed ? std::min(*row_cursor, *parsed) : *row_cursor;

    {
        auto sighting =
            Statement::prepare(db,
                               "INSERT INTO capture_recent (owner, fingerprint, last_seen, origin_cursor)"
                               " VALUES (?1, ?2, ?3, ?4) ON CONFLICT(owner, fingerprint) DO UPDATE SET"
                               " last_seen = excluded.last_seen, origin_cursor = excluded.origin_cursor");
        if (!sighting) return std::unexpected(sighting.error());
        sighting->bind(1, owner).bind(2, item.fingerprint).bind(3, now).bind(4, origin_cursor);
        if (auto st = sighting->run(); !st) return st;
        auto age_out = Statement::prepare(db, "DELETE FROM capture_recent WHERE last_seen < ?1");
        if (!age_out) return std::unexpected(age_out.error());
        age_out->bind(1, now - recent_retention_ms);
        if (auto st = age_out->run(); !st) return st;
    }

    {
        auto upsert = Statement::prepare(
            db,
            "INSERT INTO items (id, text, kind, source, source_id, device, captured_at, created_at, "
            "favorite, fingerprint)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9) ON CONFLICT(fingerprint) DO UPDATE SET"
            " captured_at = MAX(items.captured_at, excluded.captured_at), deleted_at = NULL");
        if (!upsert) return std::unexpected(upsert.error());
        upsert->bind(1, item.id)
            .bind(2, item.text)
            .bind(3, item.kind)
            .bind(4, item.source)
            .bind(5, item.source_id);
        upsert->bind(6, item.device)
            .bind(7, item.captured_at)
            .bind(8, item.created_at)
            .bind(9, item.fingerprint);
        if (auto st = upsert->run(); !st) return st;
    }
    auto stored_id = find_item_by_fingerprint(store, item.fingerprint);
    if (!stored_id) return std::unexpected(stored_id.error());

    if (remote) {
        if (*latest) {
            if (auto st = apply_shared_record(store, **latest, false); !st) return st;
        }
    } else if (const SharedRecord* record = deleted_record(*latest)) {
        // The content is back: tell the other devices.
        SharedRecord revived = *record;
        revived.deleted = false;
        if (auto st = enqueue_shared_change(store, revived, 0); !st) return st;
    }

    {
        auto clear = Statement::prepare(db, "DELETE FROM item_formats WHERE item_id = ?1");
        if (!clear) return std::unexpected(clear.error());
        clear->bind(1, *stored_id);
        if (auto st = clear->run(); !st) return st;
        auto insert =
            Statement::prepare(db, "INSERT INTO item_formats (item_id, name, data) VALUES (?1, ?2, ?3)");
        if (!insert) return std::unexpected(insert.error());
        for (const auto& [name, data] : item.formats) {
            insert->bind(1, *stored_id).bind(2, name).bind_blob(3, data);
            if (auto st = insert->run(); !st) return st;
            insert->reset();
        }
    }

    if (const auto& image = item.captured_image) {
        auto asset =
            Statement::prepare(db,
                               "INSERT INTO item_assets (item_id, width, height, byte_length, png, thumbnail)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(item_id) DO UPDATE SET"
                               " width = excluded.width, height = excluded.height,"
                               " byte_length = excluded.byte_length, png = excluded.png,"
                               " thumbnail = excluded.thumbnail");
        if (!asset) return std::unexpected(asset.error());
        asset->bind(1, *stored_id)
            .bind(2, std::int64_t{image->info.width})
            .bind(3, std::int64_t{image->info.height});
        asset->bind(4, static_cast<std::int64_t>(image->info.byte_length)).bind_blob(5, image->png);
        asset->bind_blob(6, image->thumbnail);
        if (auto st = asset->run(); !st) return st;
    }

    if (remote) {
        if (origin->event_id) {
            if (auto st = record_event(db, owner, *origin->event_id, event_marker(item)); !st) return st;
        }
        return advance_cursor(db, owner, origin->cursor);
    }

    if (recent) return {};
    auto upload_owner = local_owner(store);
    if (!upload_owner) return std::unexpected(upload_owner.error());
    if (upload_owner->empty()) return {};
    auto stored_origin = load_item_origin(store, *stored_id);
    if (!stored_origin) return std::unexpected(stored_origin.error());
    CapturePayload payload;
    payload.item = item;
    payload.item.source = stored_origin->source;
    payload.item.source_id = stored_origin->source_id;
    payload.item.device = stored_origin->device;
    payload.item.captured_image.reset();
    payload.item.formats.clear();
    payload.formats = encode_payload_formats(item.formats);
    if (item.captured_image) payload.png = base64_encode(item.captured_image->png);
    auto queue = Statement::prepare(db, "INSERT INTO sync_outbox (id, owner, payload) VALUES (?1, ?2, ?3)");
    if (!queue) return std::unexpected(queue.error());
    queue->bind(1, new_uuid_v4()).bind(2, *upload_owner).bind(3, serialize_capture_payload(payload));
    return queue->run();
}

}  // namespace

Status capture_item(HistoryStore& store, const ClipboardItem& item,
                    const std::optional<RemoteOrigin>& origin) {
    return sqlite::in_transaction(store.connection(), [&] { return capture_steps(store, item, origin); });
}

Status capture_local_item(HistoryStore& store, const ClipboardItem& item) {
    return capture_item(store, item, std::nullopt);
}

Status capture_remote_item(HistoryStore& store, const ClipboardItem& item, std::string_view owner,
                           std::string_view cursor, std::optional<std::string_view> event_id) {
    RemoteOrigin origin{std::string(owner), std::string(cursor), std::nullopt};
    if (event_id) origin.event_id = std::string(*event_id);
    return capture_item(store, item, origin);
}

Result<std::string> find_item_by_fingerprint(HistoryStore& store, std::string_view fingerprint) {
    auto stmt = Statement::prepare(store.connection(), "SELECT id FROM items WHERE fingerprint = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, fingerprint);
    if (auto st = stmt->row(); !st) return std::unexpected(st.error());
    return stmt->text(0);
}

Result<ItemOrigin> load_item_origin(HistoryStore& store, std::string_view id) {
    auto stmt =
        Statement::prepare(store.connection(), "SELECT source, source_id, device FROM items WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    if (auto st = stmt->row(); !st) return std::unexpected(st.error());
    ItemOrigin origin;
    if (auto st = stmt->read_row(origin.source, origin.source_id, origin.device); !st)
        return std::unexpected(st.error());
    return origin;
}

Result<std::string> load_active_owner(HistoryStore& store) {
    auto stmt =
        Statement::prepare(store.connection(), "SELECT value FROM sync_state WHERE key = 'active_owner'");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->row(); !st) return std::unexpected(st.error());
    return stmt->text(0);
}

}  // namespace quorvel
