#pragma once
// The JSON bodies with which commands answer. Only written, never read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/model/item.hpp"
#include "quorvel/model/settings.hpp"

namespace quorvel {

struct HistoryPage {
    std::vector<ClipboardItem> items;  // newest first
    std::optional<HistoryCursor> next_cursor;
    std::uint64_t total = 0;
    friend bool operator==(const HistoryPage&, const HistoryPage&) = default;
};

// What the runtime status says about where the program runs and how its data is protected comes
// from the platform layer, so that no build claims a platform or protection it does not have.
struct RuntimeStatus {
    bool paused = false;
    std::string device;
    std::string platform;
    std::string capture_state;  // "starting", "recording" or "error"
    std::optional<std::string> last_error;
    std::string shortcut;
    std::string storage_protection;
};

struct SourceCount {
    std::string id;
    std::string name;
    std::uint64_t count = 0;
    friend bool operator==(const SourceCount&, const SourceCount&) = default;
};

struct DeviceCount {
    std::string name;
    std::uint64_t count = 0;
    bool is_local = false;
    friend bool operator==(const DeviceCount&, const DeviceCount&) = default;
};

struct ClearUndoToken {
    std::string token;
    std::uint64_t count = 0;
    std::int64_t expires_at = 0;
};

std::string encode_page_response(const HistoryPage& page);
std::string encode_runtime_status_response(const RuntimeStatus& status);
void serialize_source_count(const SourceCount& count, std::string& out);
void serialize_device_count(const DeviceCount& count, std::string& out);
std::string encode_source_counts(const std::vector<SourceCount>& counts);
std::string encode_device_counts(const std::vector<DeviceCount>& counts);
std::string encode_clear_token_response(const ClearUndoToken& token);

}  // namespace quorvel
