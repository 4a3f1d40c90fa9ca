#include "quorvel/store/history_store.hpp"

#include <array>

#include "quorvel/store/migration.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/crypto.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace quorvel {

using namespace store_detail;

HistoryStore::~HistoryStore() {
    if (db_) sqlite3_close_v2(db_);
}

std::string key_to_hex(DatabaseKey key) {
    return to_hex(ByteView(key.data(), key.size()));
}

namespace {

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
    if (auto st = sqlite::exec(db, "PRAGMA cipher_memory_security = ON"); !st) return st;
    {
        KeyPragma pragma(key);
        if (auto st = sqlite::exec(db, pragma.text.data()); !st) return st;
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
        if (auto st = sqlite::exec(db, pragma); !st) return st;
    }
    if (int rc = sqlite3_busy_timeout(db, 3000); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    return {};
}

Status bring_schema_up_to_date(HistoryStore& store) {
    sqlite3* db = store.connection();
    // The version is read before the journal mode is set, since switching a database to WAL writes
    // to it, and a database that is refused must stay exactly as it was.
    auto version = sqlite::query_int64(db, "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*version > schema_version) return fail("Database was created by a newer app version");
    if (auto st = sqlite::exec(db, "PRAGMA journal_mode = WAL"); !st) return st;

    if (auto st = sqlite::exec(db, schema_script); !st) return st;
    if (*version < 9) {
        if (auto st = migrate_text_fingerprints(store); !st) return st;
    }
    if (auto st = sqlite::exec(db, "PRAGMA user_version = 10"); !st) return st;
    auto purged = purge_expired(store);
    if (!purged) return std::unexpected(purged.error());
    return {};
}

}  // namespace

Result<HistoryStore> open_store(const std::filesystem::path& path, DatabaseKey key) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    HistoryStore store(db);  // closes the connection on every failure below
    if (rc != SQLITE_OK) return std::unexpected(sqlite::error_of(db, rc));
    if (auto st = configure(db, key); !st) return std::unexpected(st.error());
    if (auto st = bring_schema_up_to_date(store); !st) return std::unexpected(st.error());
    return store;
}

Result<Settings> load_settings(HistoryStore& store) {
    auto stmt = sqlite::Statement::prepare(store.connection(), "SELECT json FROM settings WHERE id = 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return default_settings();
    auto text = stmt->text(0);
    if (!text) return std::unexpected(text.error());
    return sqlite::from_stored(parse_settings(std::string_view(*text)));
}

Status save_settings(HistoryStore& store, const Settings& settings) {
    auto stmt = sqlite::Statement::prepare(
        store.connection(),
        "INSERT INTO settings (id, json) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET json = excluded.json");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, serialize_settings(settings));
    return stmt->run();
}

}  // namespace quorvel
