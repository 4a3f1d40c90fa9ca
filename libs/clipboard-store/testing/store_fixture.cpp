/*
 * Builds and inspects test stores through direct SQL on the store's connection. The row writers
 * share one path: prepare compiles the statement, the bind calls fill its parameters, and finish
 * runs and finalizes it. Failures caught on that path end in die, so callers have no error to
 * handle. logical_dump turns the schema and the listed tables into one string, and
 * logical_dump_without_ids masks the ids in that string, so two stores can be compared as text.
 */
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "quorvel/model/item.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::testing {
namespace {

// Abort runs no destructors, so after a failure the TempDir folder stays on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "test fixture failure: %s\n", what.c_str());
    std::abort();
}

// The caller owns the returned statement and must finalize it, through finish or directly. The
// length is passed along, so `sql` needs no terminating zero.
sqlite3_stmt* prepare(HistoryStore& store, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(store.connection(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        die(std::string(sql) + ": " + sqlite3_errmsg(store.connection()));
    }
    return stmt;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may end before the statement runs. A
// view with a null data pointer, such as a default-constructed one, is bound as NULL and not as an
// empty text.
void bind_text(sqlite3_stmt* stmt, int i, std::string_view text) {
    sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Steps once, which is enough for an INSERT, and releases the statement whatever the result.
void finish(HistoryStore& store, sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    // This text belongs to the statement, so it is copied before finalizing for use in the failure
    // message.
    std::string sql = sqlite3_sql(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) die(sql + ": " + sqlite3_errmsg(store.connection()));
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards
    // it holds the real path.
    if (!mkdtemp(pattern.data())) die("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // error is ignored.
    std::filesystem::remove_all(path_, ec);
}

HistoryStore open_test_store(const std::filesystem::path& path) {
    auto store = open_store(path, DatabaseKey(test_key));
    if (!store) die("open_store: " + store.error().message);
    return std::move(*store);
}

void insert_item(HistoryStore& store, const ItemRow& row) {
    auto* stmt =
        prepare(store,
                "INSERT INTO items (id, text, kind, source, source_id, device, captured_at, created_at,"
                " favorite, fingerprint, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    bind_text(stmt, 1, row.id);
    bind_text(stmt, 2, row.text);
    bind_text(stmt, 3, row.kind);
    bind_text(stmt, 4, row.source);
    bind_text(stmt, 5, row.source_id);
    bind_text(stmt, 6, row.device);
    sqlite3_bind_int64(stmt, 7, row.captured_at);
    // A row with captured_at 500 and no created_at is stored with 500 in both columns.
    sqlite3_bind_int64(stmt, 8, row.created_at.value_or(row.captured_at));
    sqlite3_bind_int(stmt, 9, row.favorite ? 1 : 0);
    // Text rows with equal text get equal fingerprints, while images are told apart by id, so two
    // images with the same text still differ. A test that needs a particular fingerprint sets it
    // in the row.
    std::string fingerprint =
        row.fingerprint.value_or(row.kind == "image" ? to_hex(sha256({as_bytes("image/"), as_bytes(row.id)}))
                                                     : text_fingerprint(row.text));
    bind_text(stmt, 10, fingerprint);
    // NULL marks a live item; the history search filters on deleted_at IS NULL.
    if (row.deleted_at) {
        sqlite3_bind_int64(stmt, 11, *row.deleted_at);
    } else {
        sqlite3_bind_null(stmt, 11);
    }
    finish(store, stmt);
}

void insert_format(HistoryStore& store, std::string_view item_id, std::string_view name, ByteView data) {
    auto* stmt = prepare(store, "INSERT INTO item_formats (item_id, name, data) VALUES (?1, ?2, ?3)");
    bind_text(stmt, 1, item_id);
    bind_text(stmt, 2, name);
    sqlite3_bind_blob64(stmt, 3, data.data(), data.size(), SQLITE_TRANSIENT);
    finish(store, stmt);
}

void insert_asset(HistoryStore& store, std::string_view item_id, std::uint32_t width, std::uint32_t height,
                  ByteView png, ByteView thumbnail) {
    auto* stmt = prepare(store,
                         "INSERT INTO item_assets (item_id, width, height, byte_length, png, thumbnail)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    bind_text(stmt, 1, item_id);
    // Width and height are unsigned 32-bit values, which the 64-bit bind holds in full; a plain
    // int could not hold those above 2147483647.
    sqlite3_bind_int64(stmt, 2, width);
    sqlite3_bind_int64(stmt, 3, height);
    sqlite3_bind_int64(stmt, 4, static_cast<sqlite3_int64>(png.size()));
    sqlite3_bind_blob64(stmt, 5, png.data(), png.size(), SQLITE_TRANSIENT);
    sqlite3_bind_blob64(stmt, 6, thumbnail.data(), thumbnail.size(), SQLITE_TRANSIENT);
    finish(store, stmt);
}

void insert_ocr(HistoryStore& store, std::string_view item_id, std::string_view text,
                std::optional<std::uint32_t> engine_version, std::int64_t recognized_at) {
    auto* stmt = prepare(
        store,
        "INSERT INTO item_ocr (item_id, text, language, recognized_at) VALUES (?1, ?2, 'zh-Hans', ?3)");
    bind_text(stmt, 1, item_id);
    bind_text(stmt, 2, text);
    sqlite3_bind_int64(stmt, 3, recognized_at);
    finish(store, stmt);
    // Passing nullopt leaves the item without an ocr_versions row, so a recognised text with no
    // recorded version can be set up. The two inserts share a transaction only if the caller has
    // opened one.
    if (engine_version) {
        stmt = prepare(store, "INSERT INTO ocr_versions (item_id, engine_version) VALUES (?1, ?2)");
        bind_text(stmt, 1, item_id);
        sqlite3_bind_int64(stmt, 2, *engine_version);
        finish(store, stmt);
    }
}

// SQLite's built-in lower() folds ASCII letters only: "Work" gives the key "work", but an accented
// capital stays as it is.
void insert_group(HistoryStore& store, std::string_view id, std::string_view name, std::int64_t created_at) {
    auto* stmt =
        prepare(store, "INSERT INTO groups (id, name, name_key, created_at) VALUES (?1, ?2, lower(?2), ?3)");
    bind_text(stmt, 1, id);
    bind_text(stmt, 2, name);
    sqlite3_bind_int64(stmt, 3, created_at);
    finish(store, stmt);
}

void link_group(HistoryStore& store, std::string_view item_id, std::string_view group_id) {
    auto* stmt = prepare(store, "INSERT INTO item_groups (item_id, group_id) VALUES (?1, ?2)");
    bind_text(stmt, 1, item_id);
    bind_text(stmt, 2, group_id);
    finish(store, stmt);
}

// Writing an existing key replaces its value, so a test may call this repeatedly for one key.
void set_sync_state_row(HistoryStore& store, std::string_view key, std::string_view value) {
    auto* stmt = prepare(store,
                         "INSERT INTO sync_state (key, value) VALUES (?1, ?2)"
                         " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    bind_text(stmt, 1, key);
    bind_text(stmt, 2, value);
    finish(store, stmt);
}

void insert_shared_cache(HistoryStore& store, std::string_view owner, std::string_view entity,
                         std::int64_t revision, std::string_view payload, std::string_view operation) {
    auto* stmt = prepare(store,
                         "INSERT INTO shared_cache (owner, entity, revision, payload, operation)"
                         " VALUES (?1, ?2, ?3, ?4, ?5)");
    bind_text(stmt, 1, owner);
    bind_text(stmt, 2, entity);
    sqlite3_bind_int64(stmt, 3, revision);
    bind_text(stmt, 4, payload);
    bind_text(stmt, 5, operation);
    finish(store, stmt);
}

// The queue is read in rowid order, and a new row normally gets the rowid after the largest one,
// so changes queue in the order of the calls.
void insert_shared_change(HistoryStore& store, std::string_view id, std::string_view owner,
                          std::string_view entity, std::int64_t base, std::string_view payload,
                          std::int64_t due) {
    auto* stmt = prepare(store,
                         "INSERT INTO shared_outbox (id, owner, entity, base, payload, due)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    bind_text(stmt, 1, id);
    bind_text(stmt, 2, owner);
    bind_text(stmt, 3, entity);
    sqlite3_bind_int64(stmt, 4, base);
    bind_text(stmt, 5, payload);
    sqlite3_bind_int64(stmt, 6, due);
    finish(store, stmt);
}

// Runs several statements in turn and stops at the first that fails, which is how whole schema
// scripts can be passed.
void exec_sql(HistoryStore& store, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(store.connection(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "?";
        // SQLite allocated the message, so it is copied first and then released with SQLite's own
        // function.
        sqlite3_free(message);
        die(std::string(sql) + ": " + text);
    }
}

// A query without a row aborts, but a NULL in the first column reads as 0.
std::int64_t query_int(HistoryStore& store, const std::string& sql) {
    auto* stmt = prepare(store, sql);
    if (sqlite3_step(stmt) != SQLITE_ROW) die(sql + ": no row");
    std::int64_t v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

std::string query_text(HistoryStore& store, const std::string& sql) {
    auto* stmt = prepare(store, sql);
    if (sqlite3_step(stmt) != SQLITE_ROW) die(sql + ": no row");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL
    // becomes "<null>", which a stored text of those characters would match.
    std::string v =
        text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))) : "<null>";
    sqlite3_finalize(stmt);
    return v;
}

std::string sql_quoted(std::string_view text) {
    std::string out = "'";
    // Doubling the quote keeps it inside the literal: it's becomes 'it''s'.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string logical_dump(HistoryStore& store) {
    // Tables ordered by their key; the two queues in the order they are sent, which is their rowid
    // order (a section marked "in queue order"); the schema itself first.
    static const char* const tables[][2] = {
        {"sqlite_master", "type, name"},
        {"items", "id"},
        {"settings", "id"},
        {"groups", "id"},
        {"item_groups", "item_id, group_id"},
        {"item_formats", "item_id, name"},
        {"item_assets", "item_id"},
        {"item_ocr", "item_id"},
        {"item_edits", "item_id"},
        {"ocr_versions", "item_id"},
        {"ocr_retries", "item_id"},
        {"sync_state", "key"},
        {"sync_outbox", "rowid"},
        {"capture_recent", "owner, fingerprint"},
        {"shared_cache", "owner, entity"},
        {"shared_outbox", "rowid"},
        {"unshared_keeps", "item_id"},
        {"purge_exempt_items", "item_id"},
        {"shared_followed", "id"},
        {"shared_unfollowed", "fingerprint"},
        {"shared_followed_groups", "id"},
        // The source (a queued change's random id) last, so that a dump without ids keeps its order.
        {"shared_record_groups", "owner, entity, group_id, source"},
    };
    std::string out = "user_version=" + std::to_string(query_int(store, "PRAGMA user_version")) + "\n";
    for (const auto& [table, key] : tables) {
        // SELECT * leaves out an implicit rowid, so a queue's dump shows the order of its rows but
        // not gaps in their numbering.
        const bool queue = std::string_view(key) == "rowid";
        out += "[" + std::string(table) + (queue ? ", in queue order]\n" : "]\n");
        // The schema's page numbers are not part of its contents.
        std::string columns = std::string_view(table) == "sqlite_master" ? "type, name, tbl_name, sql" : "*";
        std::string sql = "SELECT " + columns + " FROM " + std::string(table) + " ORDER BY " + key;
        sqlite3_stmt* stmt = nullptr;
        // Prepared directly, not through the helper that aborts, so that a store lacking a table,
        // such as one put into an earlier form, still gets a dump with "<missing>" in that
        // section.
        if (sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            out += "<missing>\n";
            sqlite3_finalize(stmt);
            continue;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                if (c) out += '|';
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_NULL:
                        out += "NULL";
                        break;
                    case SQLITE_INTEGER:
                        out += std::to_string(sqlite3_column_int64(stmt, c));
                        break;
                    case SQLITE_BLOB: {
                        const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
                        out += "x" +
                               to_hex(ByteView(b, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                        break;
                    }
                    // Quotes tell text from other types: the text 5 shows as '5' and the integer
                    // as 5, and likewise for a text reading NULL.
                    default:
                        out += "'";
                        out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
                        out += "'";
                }
            }
            out += '\n';
        }
        sqlite3_finalize(stmt);
    }
    return out;
}

// Masking comes after sorting, so rows ordered by a random id still appear in that id's order. It
// also hides whether two ids were equal.
std::string logical_dump_without_ids(HistoryStore& store) {
    const std::string dump = logical_dump(store);
    auto uuid_at = [&](std::size_t i) {
        if (i + 36 > dump.size()) return false;
        for (std::size_t k = 0; k < 36; ++k) {
            char c = dump[i + k];
            // A UUID has 8, 4, 4, 4 and 12 hex digits, which puts its hyphens at offsets 8, 13, 18
            // and 23 of 36 characters. Uppercase digits do not match.
            bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
            if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t i = 0; i < dump.size();) {
        if (uuid_at(i)) {
            out += "<uuid>";
            // Skips the whole match, so the search goes on behind it; elsewhere one character is
            // copied at a time.
            i += 36;
        } else {
            out += dump[i++];
        }
    }
    return out;
}

}  // namespace quorvel::testing
