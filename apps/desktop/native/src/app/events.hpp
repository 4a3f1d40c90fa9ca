/*
 * Keeps the event names in one place, so that code passing them to App::emit shares one spelling;
 * a page listener must use the same text.
 */
#pragma once
// The names of the events the program sends to the page.
#include <string_view>

namespace quorvel::desktop::event {
inline constexpr std::string_view history_changed = "history_changed";
inline constexpr std::string_view groups_changed = "groups_changed";
inline constexpr std::string_view settings_changed = "settings_changed";
inline constexpr std::string_view capture_status_changed = "capture_status_changed";
inline constexpr std::string_view panel_shown = "panel_shown";
inline constexpr std::string_view panel_hidden = "panel_hidden";
// Sent on each resize and move of the main window; when a resize finds it minimized, panel_hidden
// goes out first.
inline constexpr std::string_view panel_geometry_changed = "panel_geometry_changed";
inline constexpr std::string_view ocr_changed = "ocr_changed";
inline constexpr std::string_view cloud_status_changed = "cloud_status_changed";
inline constexpr std::string_view connected_devices_changed = "connected_devices_changed";
inline constexpr std::string_view cloud_content_skipped = "cloud_content_skipped";
}  // namespace quorvel::desktop::event
