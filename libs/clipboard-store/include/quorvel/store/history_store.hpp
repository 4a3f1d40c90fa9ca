#pragma once
// The local history store: one open SQLCipher connection to "history.sqlite3" and nothing else.
// Every operation takes the handle and runs synchronously on the calling thread; callers hold the
// application's data lock around each call, so the store takes no lock of its own.
//
// Every operation answers its result or one Error (quorvel/support/error.hpp), whose text is shown
// or logged as it stands and whose kind tells the caller what it may do:
//   invalid_input  the caller's data or request was refused ("Unknown filter", "Search is too
//                  long", a group name, an undo that has expired, a model reader's text); the
//                  text is meant for the user;
//   not_found      the row asked for is not there ("Record no longer exists", a single-row read
//                  that finds nothing);
//   busy           another connection holds the database; the same call may work later;
//   io             the storage under the database failed (a read or write error, a full disk);
//   broken         this connection cannot be used again. After one failed page read SQLCipher's
//                  codec stays in error, and every later call on the handle fails as well, reads
//                  and writes alike (a damaged or foreign file fails the same way). The caller
//                  drops the handle and opens the store again, with open_store and the same key;
//                  the new connection reads everything that was committed before the failure;
//   database       any other failure of the database engine, its own text passed on;
//   failed         anything else: a stored row that does not read, the refusals of open_store.
// A store text laid over another failure ("Record no longer exists" of load_item, the missing
// image of load_image_asset) keeps the kind of the failure beneath, so a broken connection shows
// through it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "quorvel/model/settings.hpp"
#include "quorvel/support/error.hpp"

struct sqlite3;

namespace quorvel {

namespace sqlite {
class StatementCache;
}

// The handle keeps the connection's prepared statements with it (statements are state of the
// connection, like its page cache; no result depends on them) and finalizes them before it closes
// the connection.
class HistoryStore {
  public:
    explicit HistoryStore(sqlite3* connection);
    HistoryStore(HistoryStore&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}
    HistoryStore& operator=(HistoryStore&& other) noexcept {
        std::swap(db_, other.db_);
        std::swap(statements_, other.statements_);
        return *this;
    }
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;
    ~HistoryStore();  // closes the connection

    sqlite3* connection() const { return db_; }

  private:
    sqlite3* db_;
    std::shared_ptr<sqlite::StatementCache> statements_;
};

// The raw key of the database: exactly 32 bytes.
using DatabaseKey = std::span<const std::uint8_t, 32>;

// Opens (creating when missing) the encrypted database at `path` with the raw key, refuses a
// database without encryption or of a newer version, brings the schema up to date and runs the
// retention purge once. Keeps no copy of the key.
Result<HistoryStore> open_store(const std::filesystem::path& path, DatabaseKey key);

// The 64 lowercase hexadecimal digits of the key.
std::string key_to_hex(DatabaseKey key);

// The settings row; the defaults when there is none.
Result<Settings> load_settings(HistoryStore& store);
Status save_settings(HistoryStore& store, const Settings& settings);

// Frees what the connection's page cache holds that no statement uses, and the blocks that SQLite's
// heap keeps for its next allocations (all wiped as they are freed), for a program that will wait a
// long time before its next read; the pages are read again when needed.
void release_cache_memory(HistoryStore& store);

}  // namespace quorvel
