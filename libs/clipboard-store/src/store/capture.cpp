#include "quorvel/store/capture.hpp"

#include <algorithm>
#include <charconv>

#include "json/write.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/unicode.hpp"
#include "sqlite.hpp"
#include "sync_state.hpp"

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
    return sqlite::run(db,
                       "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET"
                       " value = CAST(MAX(CAST(sync_state.value AS INTEGER), CAST(excluded.value AS INTEGER))"
                       " AS TEXT)",
                       "cursor:" + std::string(owner), cursor);
}

Status record_event(sqlite3* db, std::string_view owner, std::string_view event_id, std::string_view marker) {
    return sqlite::run(db, "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING",
                       event_key(owner, event_id), marker);
}

std::string event_marker(const ClipboardItem& item) {
    return json::dump(json::Json{{"capturedAt", item.captured_at}, {"device", item.device}});
}

// The owner of a local capture: the active account, or "" while sync is off.
Result<std::string> local_owner(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto owner, store_detail::active_owner(db));
    return owner.value_or("");
}

const SharedRecord* deleted_record(const std::optional<SharedPayload>& latest) {
    if (!latest) return nullptr;
    const auto* record = std::get_if<SharedRecord>(&*latest);
    return record && record->deleted ? record : nullptr;
}

// The recent-capture row of (owner, fingerprint), and the origin cursor it leads to.
struct Sighting {
    bool recent = false;
    std::optional<std::int64_t> origin_cursor;
};

Result<Sighting> sighting_of(sqlite3* db, std::string_view owner, const ClipboardItem& item, std::int64_t now,
                             const std::optional<RemoteOrigin>& origin) {
    QUORVEL_TRY_ASSIGN(auto seen, sqlite::prepare(db,
                                                  "SELECT last_seen, origin_cursor FROM capture_recent"
                                                  " WHERE owner = ?1 AND fingerprint = ?2",
                                                  owner, item.fingerprint));
    std::int64_t last_seen = 0;
    std::optional<std::int64_t> row_cursor;
    QUORVEL_TRY_ASSIGN(bool found, seen.optional_row(last_seen, row_cursor));
    Sighting sighting;
    sighting.recent = found && now - last_seen >= 0 && now - last_seen <= recent_window_ms;
    std::optional<std::int64_t> parsed = origin ? parse_cursor(origin->cursor) : std::nullopt;
    sighting.origin_cursor = parsed;
    if (sighting.recent && row_cursor)
        sighting.origin_cursor = parsed ? std::min(*row_cursor, *parsed) : *row_cursor;
    return sighting;
}

// The upload of a local capture: the item as stored (its origin from the stored row), its formats
// and image in base64.
Status queue_upload(HistoryStore& store, const ClipboardItem& item, const ItemOrigin& stored_origin,
                    const std::string& owner) {
    CapturePayload payload;
    payload.item = item;
    payload.item.source = stored_origin.source;
    payload.item.source_id = stored_origin.source_id;
    payload.item.device = stored_origin.device;
    payload.item.captured_image.reset();
    payload.item.formats.clear();
    payload.formats = encode_payload_formats(item.formats);
    if (item.captured_image) payload.png = base64_encode(item.captured_image->png);
    return sqlite::run(store.connection(), "INSERT INTO sync_outbox (id, owner, payload) VALUES (?1, ?2, ?3)",
                       new_uuid_v4(), owner, serialize_capture_payload(payload));
}

Status capture_steps(HistoryStore& store, const ClipboardItem& item,
                     const std::optional<RemoteOrigin>& origin) {
    sqlite3* db = store.connection();
    const bool remote = origin.has_value();

    // A received event that was handled before only moves the cursor.
    if (remote && origin->event_id) {
        QUORVEL_TRY_ASSIGN(bool known, sqlite::exists(db, "SELECT 1 FROM sync_state WHERE key = ?1",
                                                      event_key(origin->owner, *origin->event_id)));
        if (known) return advance_cursor(db, origin->owner, origin->cursor);
    }

    const std::int64_t now = now_ms();
    std::string owner;
    if (remote) {
        owner = origin->owner;
    } else {
        QUORVEL_TRY_ASSIGN(owner, local_owner(db));
    }

    QUORVEL_TRY_ASSIGN(auto latest, latest_shared_payload(store, owner, item.fingerprint));
    if (deleted_record(latest)) {
        if (remote) {
            // Deleted on another device: the content is not stored again.
            if (origin->event_id) QUORVEL_TRY(record_event(db, owner, *origin->event_id, "deleted"));
            return advance_cursor(db, owner, origin->cursor);
        }
        // Captured again here: withdraw a deletion that has not gone out yet.
        QUORVEL_TRY(sqlite::run(db,
                                "DELETE FROM shared_outbox WHERE owner = ?1 AND entity = ?2 AND due > ?3"
                                " AND envelope IS NULL AND json_extract(payload, '$.deleted') = 1",
                                owner, "item:" + item.fingerprint, now));
        QUORVEL_TRY_ASSIGN(latest, latest_shared_payload(store, owner, item.fingerprint));
    }

    if (remote) {
        // A received item keeps the id "cloud-" + event id. Once it has been edited here, its
        // fingerprint differs while its id stays, so the same event fetched again would clash on
        // the id: it is taken as handled, and the local item is left as it is.
        QUORVEL_TRY_ASSIGN(bool taken,
                           sqlite::exists(db, "SELECT 1 FROM items WHERE id = ?1 AND fingerprint IS NOT ?2",
                                          item.id, item.fingerprint));
        if (taken) {
            if (origin->event_id) QUORVEL_TRY(record_event(db, owner, *origin->event_id, event_marker(item)));
            return advance_cursor(db, owner, origin->cursor);
        }
    }

    // Recent sighting and origin cursor.
    QUORVEL_TRY_ASSIGN(Sighting sighting, sighting_of(db, owner, item, now, origin));
    QUORVEL_TRY(sqlite::run(db,
                            "INSERT INTO capture_recent (owner, fingerprint, last_seen, origin_cursor)"
                            " VALUES (?1, ?2, ?3, ?4) ON CONFLICT(owner, fingerprint) DO UPDATE SET"
                            " last_seen = excluded.last_seen, origin_cursor = excluded.origin_cursor",
                            owner, item.fingerprint, now, sighting.origin_cursor));
    QUORVEL_TRY(
        sqlite::run(db, "DELETE FROM capture_recent WHERE last_seen < ?1", now - recent_retention_ms));

    // The row as stored: the new one, or the one with that fingerprint. Read back by the fingerprint
    // rather than through RETURNING, whose rows SQLite first collects in a temporary table: pages
    // allocated and wiped on every capture.
    std::string stored_id;
    ItemOrigin stored_origin;
    // OR ROLLBACK: a violated constraint ends the whole capture anyway (a failure rolls it back),
    // so the statement needs no journal of its own for undoing just itself, which would copy every
    // page it touches (the row, its indexes, what its triggers write) into memory first.
    QUORVEL_TRY(
        sqlite::run(db,
                    "INSERT OR ROLLBACK INTO items (id, text, kind, source, source_id, device, captured_at,"
                    " created_at, favorite, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)"
                    " ON CONFLICT(fingerprint) DO UPDATE SET"
                    " captured_at = MAX(items.captured_at, excluded.captured_at), deleted_at = NULL",
                    item.id, item.text, item.kind, item.source, item.source_id, item.device, item.captured_at,
                    item.created_at, item.fingerprint));
    {
        QUORVEL_TRY_ASSIGN(auto stored, sqlite::prepare(db,
                                                        "SELECT id, source, source_id, device FROM items"
                                                        " WHERE fingerprint = ?1",
                                                        item.fingerprint));
        QUORVEL_TRY(
            stored.row(stored_id, stored_origin.source, stored_origin.source_id, stored_origin.device));
    }

    if (remote) {
        if (latest) QUORVEL_TRY(apply_shared_record(store, *latest, false));
    } else if (const SharedRecord* record = deleted_record(latest)) {
        // The content is back: tell the other devices.
        SharedRecord revived = *record;
        revived.deleted = false;
        QUORVEL_TRY(enqueue_shared_change(store, revived, 0));
    }

    QUORVEL_TRY(sqlite::run(db, "DELETE FROM item_formats WHERE item_id = ?1", stored_id));
    if (!item.formats.empty()) {
        QUORVEL_TRY_ASSIGN(
            auto insert,
            Statement::prepare(db, "INSERT INTO item_formats (item_id, name, data) VALUES (?1, ?2, ?3)"));
        for (const auto& [name, data] : item.formats) {
            QUORVEL_TRY(insert.bind_all(stored_id, name, data).run());
            insert.reset();
        }
    }

    if (const auto& image = item.captured_image) {
        QUORVEL_TRY(
            sqlite::run(db,
                        "INSERT INTO item_assets (item_id, width, height, byte_length, png, thumbnail)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(item_id) DO UPDATE SET"
                        " width = excluded.width, height = excluded.height,"
                        " byte_length = excluded.byte_length, png = excluded.png,"
                        " thumbnail = excluded.thumbnail",
                        stored_id, std::int64_t{image->info.width}, std::int64_t{image->info.height},
                        static_cast<std::int64_t>(image->info.byte_length), image->png, image->thumbnail));
    }

    if (remote) {
        if (origin->event_id) QUORVEL_TRY(record_event(db, owner, *origin->event_id, event_marker(item)));
        return advance_cursor(db, owner, origin->cursor);
    }

    // The active account as read at the start: nothing in the capture changes it.
    if (sighting.recent || owner.empty()) return {};
    return queue_upload(store, item, stored_origin, owner);
}

}  // namespace

Status capture_item(HistoryStore& store, const ClipboardItem& item,
                    const std::optional<RemoteOrigin>& origin) {
    // Format names are text wherever they are kept or sent (the history list reads them as JSON):
    // one that is not UTF-8 would make every page holding its item unreadable, so it never enters.
    for (const auto& [name, data] : item.formats) {
        if (!is_valid_utf8(name))
            return fail("Clipboard format name is not valid UTF-8", ErrorKind::invalid_input);
    }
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
    return sqlite::query_one<std::string>(store.connection(), "SELECT id FROM items WHERE fingerprint = ?1",
                                          fingerprint);
}

Result<ItemOrigin> load_item_origin(HistoryStore& store, std::string_view id) {
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(store.connection(), "SELECT source, source_id, device FROM items WHERE id = ?1", id));
    ItemOrigin origin;
    QUORVEL_TRY(stmt.row(origin.source, origin.source_id, origin.device));
    return origin;
}

}  // namespace quorvel
