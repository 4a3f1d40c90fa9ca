#pragma once
// The history's 32-byte key, kept in "database.key" beside the database under the platform's data
// protection for the current user. It is drawn once, when there is no database yet, and never
// replaced: a database whose key is lost is never paired with a new key.
#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/api/data_protection.hpp"
#include "platform/api/files.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view database_key_file = "database.key";
inline constexpr std::string_view database_file = "history.sqlite3";
// Every blob the program protects carries this description, the cloud session's too.
inline constexpr std::string_view protection_description = "Quorvel database";

// The key in memory. Wiped by wipe() and again when it goes away, with writes the compiler keeps.
class DatabaseKeyBytes {
  public:
    DatabaseKeyBytes() = default;
    DatabaseKeyBytes(DatabaseKeyBytes&& other) noexcept;
    DatabaseKeyBytes& operator=(DatabaseKeyBytes&& other) noexcept;
    DatabaseKeyBytes(const DatabaseKeyBytes&) = delete;
    DatabaseKeyBytes& operator=(const DatabaseKeyBytes&) = delete;
    ~DatabaseKeyBytes() { wipe(); }

    DatabaseKey view() const { return DatabaseKey(bytes_); }
    std::array<std::uint8_t, 32>& bytes() { return bytes_; }
    void wipe();

  private:
    std::array<std::uint8_t, 32> bytes_{};
};

// Protects (true) or unprotects (false) with the platform's data protection and the description
// above. Inputs of 2^32 bytes or more are refused before the platform is asked. The result holds
// exactly the platform's bytes; when unprotecting it is the only plaintext copy, to be wiped by the
// caller.
Result<Bytes> dpapi_transform(platform::DataProtection& protection, ByteView data, bool protect);

// Unlocks "database.key" in `data_dir`, or creates it when neither it nor "history.sqlite3" exists.
// Failures: the data protection's unlock_failure_text(cause) ("Unable to unlock the database with
// this Windows account" on Windows; cannot unprotect, the cause being unprotect's failure), the
// data protection's own text when the user's key store cannot be reached (kind busy),
// "Invalid database key" (not 32 bytes; the plaintext is wiped), "Database key is missing; refusing
// to replace it" (database without key; nothing written), and the file system's or data
// protection's own errors. A new key file whose write or flush fails is removed again, since a
// half-written key would make every later start fail; an existing file is never changed.
Result<DatabaseKeyBytes> open_database_key(platform::Files& files, platform::DataProtection& protection,
                                           const std::filesystem::path& data_dir);

}  // namespace quorvel::desktop
