#include "quorvel/store/history_store.hpp"

#include <array>
#include <filesystem>

#include "quorvel/store/migration.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/crypto.hpp"
#include "schema.hpp"
#include "schema_update.hpp"
#include "sqlite.hpp"
#include "sqlite_heap.hpp"

namespace quorvel {

using namespace store_detail;

HistoryStore::HistoryStore(sqlite3* connection)
    : db_(connection), statements_(sqlite::attach_statement_cache(connection)) {}

HistoryStore::~HistoryStore() {
    if (!db_) return;
    sqlite::detach_statement_cache(db_, statements_);
    statements_.reset();
    sqlite3_close_v2(db_);
}

std::string key_to_hex(DatabaseKey key) {
    return to_hex(ByteView(key.data(), key.size()));
}

namespace {

// The connection's lookaside: 128 slots of 1200 bytes (150 KiB, SQLite's own slot size), more than a
// capture uses at once.
constexpr int lookaside_slot_bytes = 1200;
constexpr int lookaside_slots = 128;

// The key texts live in fixed buffers that are wiped on every path out of open_store.
struct KeyPragma {
    // PRAGMA key = 'x''<64 digits>''' (an SQL string literal) and the terminating zero.
    std::array<char, 128> text{};
    explicit KeyPragma(DatabaseKey key) {
        static constexpr char digits[] = "0123456789abcdef";
        static constexpr std::string_view head = "PRAGMA key = 'x''";
        static constexpr std::string_view tail = "''';";
        std::size_t n = 0;
        for (char c : head) text[n++] = c;
        for (std::uint8_t b : key) {
            text[n++] = digits[b >> 4];
            text[n++] = digits[b & 0x0f];
        }
        for (char c : tail) text[n++] = c;
        text[n] = '\0';
    }
    ~KeyPragma() { secure_wipe(text.data(), text.size()); }
    KeyPragma(const KeyPragma&) = delete;
    KeyPragma& operator=(const KeyPragma&) = delete;
};

Status configure(sqlite3* db, DatabaseKey key) {
    // Wiping freed memory is switched on before the key is given, so that the copies of the key
    // text that parsing the pragma makes inside SQLite are wiped when they are freed too.
    QUORVEL_TRY(sqlite::exec(db, "PRAGMA cipher_memory_security = ON"));
    {
        KeyPragma pragma(key);
        QUORVEL_TRY(sqlite::exec(db, pragma.text.data()));
    }
    {
        auto stmt = sqlite::Statement::prepare(db, "PRAGMA cipher_version");
        if (!stmt) return fail("SQLCipher is required; refusing a plaintext database");
        auto row = stmt->step();
        if (!row || !*row) return fail("SQLCipher is required; refusing a plaintext database");
        auto version = stmt->optional_text(0);
        if (!version || !*version || (*version)->empty()) return fail("SQLCipher unavailable");
    }
    for (const char* pragma :
         {"PRAGMA cipher_memory_security = ON", "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY"}) {
        QUORVEL_TRY(sqlite::exec(db, pragma));
    }
    if (int rc = sqlite3_busy_timeout(db, 3000); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    return {};
}

// The schema version of the file, which must not be newer than ours.
Result<std::int64_t> openable_version(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto version, sqlite::query_one<std::int64_t>(db, "PRAGMA user_version"));
    if (version > schema_version) return fail("Database was created by a newer app version");
    return version;
}

// Whether closing the connection moves the WAL into the database file (SQLite's default) or
// leaves both as they are.
Status checkpoint_on_close(sqlite3* db, bool on) {
    int now = 0;
    if (int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, &now); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    return {};
}

bool wal_file_exists(sqlite3* db) {
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db, "main"));
    std::error_code error;
    return wal && std::filesystem::exists(std::filesystem::path(wal), error);
}

Status open_connection(const std::string& name, sqlite3** db) {
    install_block_cache();
    int rc = sqlite3_open_v2(
        name.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite::error_of(*db, rc));
    return {};
}

// Everything for which the store refuses a file (a wrong key, a damaged or unencrypted first page,
// a newer version) is found on a connection of its own that changes none of the database's three
// files: in exclusive locking mode the WAL's index lives in this connection's memory, so the -shm
// file is never opened, and a WAL that is there is not checkpointed when the connection closes.
// (One that reading the database creates, empty, is removed again as it closes.) The store's own
// connection would rewrite the -shm file as the first to open it, and its closing would move the
// WAL into the database file and delete both: the user would be told the history does not open
// while its bytes were being changed, and the WAL may hold the only copy of the latest captures.
// When another connection has the database open, this one cannot lock it alone and leaves the
// checks to the store's connection, which is then neither the first to open the files nor the last
// to close them.
Status check_openable(const std::string& name, DatabaseKey key) {
    sqlite3* db = nullptr;
    Status opened = open_connection(name, &db);
    HistoryStore probe(db);
    QUORVEL_TRY(opened);
    if (wal_file_exists(db)) QUORVEL_TRY(checkpoint_on_close(db, false));
    QUORVEL_TRY(sqlite::exec(db, "PRAGMA locking_mode = EXCLUSIVE"));
    QUORVEL_TRY(configure(db, key));
    if (int rc = sqlite3_busy_timeout(db, 0); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    auto version = openable_version(db);
    if (!version && version.error().kind == ErrorKind::busy) return {};
    QUORVEL_TRY(version);
    return {};
}

Status bring_schema_up_to_date(HistoryStore& store) {
    sqlite3* db = store.connection();
    // The version is read before the journal mode is set, since switching a database to WAL writes
    // to it.
    QUORVEL_TRY_ASSIGN(auto version, openable_version(db));
    // SQLite answers the mode in force, which stays the old one where the file system cannot share
    // the WAL's index; the store's durability and concurrency rest on WAL, so that is a failure.
    QUORVEL_TRY_ASSIGN(auto mode, sqlite::query_one<std::string>(db, "PRAGMA journal_mode = WAL"));
    if (mode != "wal")
        return fail("Cannot switch the database to write-ahead logging (journal mode " + mode + ")");

    QUORVEL_TRY(bring_schema_current(db));
    if (version < text_fingerprint_version) QUORVEL_TRY(migrate_text_fingerprints(store));
    // Written only when it changes: writing the same number would still be a transaction of its own.
    if (version != schema_version) {
        QUORVEL_TRY(sqlite::exec(db, ("PRAGMA user_version = " + std::to_string(schema_version)).c_str()));
    }
    // The last step: once the purge has committed, nothing can fail any more. The search's
    // bitmaps are left to the maintenance, which computes them in short steps.
    QUORVEL_TRY(purge_expired(store));
    return {};
}

}  // namespace

Result<HistoryStore> open_store(const std::filesystem::path& path, DatabaseKey key) {
    // SQLite takes file names in UTF-8 on every platform; the native form is UTF-16 on Windows.
    const std::u8string utf8 = path.u8string();
    const std::string name(utf8.begin(), utf8.end());
    QUORVEL_TRY(check_openable(name, key));
    sqlite3* db = nullptr;
    Status opened = open_connection(name, &db);
    HistoryStore store(db);  // closes the connection on every failure below
    QUORVEL_TRY(opened);
    // Room for a capture's small allocations in the connection's own lookaside, allocated (and,
    // with memory security on, locked) once: every allocation SQLite makes from the heap instead
    // costs a lock and an unlock of its pages and a wipe when it is freed.
    if (const int rc =
            sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, lookaside_slot_bytes, lookaside_slots);
        rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    // An opening that fails later on (the journal mode, the schema, the purge) closes without
    // moving the WAL into the file either; the store once open checkpoints as it closes.
    QUORVEL_TRY(checkpoint_on_close(db, false));
    QUORVEL_TRY(configure(db, key));
    QUORVEL_TRY(bring_schema_up_to_date(store));
    QUORVEL_TRY(checkpoint_on_close(db, true));
    return store;
}

Result<Settings> load_settings(HistoryStore& store) {
    QUORVEL_TRY_ASSIGN(auto text, sqlite::query_optional<std::string>(
                                      store.connection(), "SELECT json FROM settings WHERE id = 1"));
    if (!text) return default_settings();
    return sqlite::from_stored(parse_settings(std::string_view(*text)));
}

void release_cache_memory(HistoryStore& store) {
    sqlite3_db_release_memory(store.connection());
    // The pages just freed, and the small blocks of the last reads, would otherwise stay in the
    // block cache, locked and unused until the next capture.
    store_detail::release_kept_blocks();
}

Status save_settings(HistoryStore& store, const Settings& settings) {
    return sqlite::run(
        store.connection(),
        "INSERT INTO settings (id, json) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET json = excluded.json",
        serialize_settings(settings));
}

}  // namespace quorvel
