#pragma once
// The local history store: one open SQLCipher connection to "history.sqlite3" and nothing else.
// Every operation takes the handle and runs synchronously on the calling thread; callers hold the
// application's data lock around each call, so the store takes no lock of its own.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "quorvel/model/settings.hpp"
#include "quorvel/support/error.hpp"

struct sqlite3;

namespace quorvel {

class HistoryStore {
  public:
    explicit HistoryStore(sqlite3* connection) : db_(connection) {}
    HistoryStore(HistoryStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    HistoryStore& operator=(HistoryStore&& other) noexcept {
        std::swap(db_, other.db_);
        return *this;
    }
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;
    ~HistoryStore();  // closes the connection

    sqlite3* connection() const { return db_; }

  private:
    sqlite3* db_;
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

}  // namespace quorvel
