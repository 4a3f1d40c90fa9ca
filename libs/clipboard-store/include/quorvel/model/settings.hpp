#pragma once
// The user's settings and one request for a page of the history list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/json/value_fwd.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

struct Settings {
    bool auto_receive_clipboard = false;
    bool paused = false;
    std::vector<std::string> excluded_apps;
    std::string shortcut = "Ctrl+Shift+V";
    std::uint32_t retention_days = 30;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// A position in the history list: the captured time and id of an item.
struct HistoryCursor {
    std::int64_t captured_at = 0;
    std::string id;
    friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

struct HistoryQuery {
    std::string text;
    std::string filter = "all";
    std::optional<std::string> source;
    std::optional<std::string> device;
    std::optional<HistoryCursor> before;
    std::optional<std::uint64_t> limit;
    friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

Settings default_settings();
std::string default_shortcut();
std::string default_filter();

void serialize_settings(const Settings& settings, std::string& out);
std::string serialize_settings(const Settings& settings);
// Reads a settings object (a command argument).
Result<Settings> parse_settings(const json::Value& value);
// Reads the stored settings text: one object and nothing after it but white space.
Result<Settings> parse_settings(std::string_view text);

Result<HistoryQuery> parse_history_query(const json::Value& value);

}  // namespace quorvel
