#pragma once
// Helpers for store tests and benchmarks: a scratch folder, a keyed store in it, and direct row
// writes for building histories without going through the capture path.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error_printer.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline constexpr std::array<std::uint8_t, 32> test_key = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0xff};

// Opens (creating) the store at `path` with the test key; aborts the test program on failure.
HistoryStore open_test_store(const std::filesystem::path& path);

struct ItemRow {
    std::string id;
    std::string text;
    std::string kind = "text";
    std::string source = "记事本";
    std::string source_id = "notepad.exe";
    std::string device = "desk";
    std::int64_t captured_at = 0;
    std::optional<std::int64_t> created_at;  // defaults to captured_at
    bool favorite = false;
    std::optional<std::string>
        fingerprint;  // defaults to the text fingerprint, or a hash of the id for images
    std::optional<std::int64_t> deleted_at;
};

// Direct inserts; each aborts the test program on failure.
void insert_item(HistoryStore& store, const ItemRow& row);
void insert_format(HistoryStore& store, std::string_view item_id, std::string_view name, ByteView data);
void insert_asset(HistoryStore& store, std::string_view item_id, std::uint32_t width, std::uint32_t height,
                  ByteView png, ByteView thumbnail);
void insert_ocr(HistoryStore& store, std::string_view item_id, std::string_view text,
                std::optional<std::uint32_t> engine_version = 2, std::int64_t recognized_at = 1);
void insert_group(HistoryStore& store, std::string_view id, std::string_view name,
                  std::int64_t created_at = 1);
void link_group(HistoryStore& store, std::string_view item_id, std::string_view group_id);
void set_sync_state_row(HistoryStore& store, std::string_view key, std::string_view value);
// A revision received earlier, and a change this device queued (payloads as JSON texts).
void insert_shared_cache(HistoryStore& store, std::string_view owner, std::string_view entity,
                         std::int64_t revision, std::string_view payload, std::string_view operation);
void insert_shared_change(HistoryStore& store, std::string_view id, std::string_view owner,
                          std::string_view entity, std::int64_t base, std::string_view payload,
                          std::int64_t due);

// Runs SQL without parameters; aborts on failure.
void exec_sql(HistoryStore& store, const char* sql);
// First column of the first row as integer, or as text.
std::int64_t query_int(HistoryStore& store, const std::string& sql);
std::string query_text(HistoryStore& store, const std::string& sql);
// `text` as an SQL string literal, for statements built as text.
std::string sql_quoted(std::string_view text);

// The outcome of an operation without its value.
template <class T>
Status as_status(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// The schema and every table of the database, each ordered by its key (the two queues in the order
// they are sent), as one text: equal dumps mean equal logical contents.
std::string logical_dump(HistoryStore& store);
// The same with every lowercase hyphenated UUID made "<uuid>": queued rows get random ids, so two
// runs of one operation differ only there.
std::string logical_dump_without_ids(HistoryStore& store);

}  // namespace quorvel::testing
