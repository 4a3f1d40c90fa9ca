#pragma once
// The contents this device has just seen for an account, captured here or received: content seen
// within the last ten seconds is never written onto the clipboard by itself.
#include <cstdint>
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

inline constexpr std::int64_t recent_capture_window_ms = 10'000;

// Whether the owner saw the content between now minus the window and now, both included; a time
// later than now does not count.
Result<bool> was_recently_captured(HistoryStore& store, std::string_view owner, std::string_view fingerprint);

// The content counts as seen now; without a row of the owner and content nothing happens.
Status touch_capture_recent(HistoryStore& store, std::string_view owner, std::string_view fingerprint);

// Lowers the row's origin cursor to `cursor` when it has none or a larger one; without a row
// nothing happens.
Status lower_origin_cursor(HistoryStore& store, std::string_view owner, std::string_view fingerprint,
                           std::int64_t cursor);

}  // namespace quorvel
