#pragma once
// The panel window "main": open (remembering the paste target), show, hide, pin, the shortcut's
// toggle and the auto-hide. Window work runs on the main thread. Placement in the work area and
// the auto-hide job belong to the panel piece and are not built yet: the panel is shown where it
// is, and schedule_auto_hide only cancels pending hides.
#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/hot_keys.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view pin_failed_text = "无法固定面板，请重试";

// Remembers the foreground window as the paste target (unless it is ours or there is none), then
// shows the panel.
Status open_panel(App& app);

// Un-minimizes, shows and focuses the panel and emits "panel_shown"; cancels a pending auto-hide.
Status show_panel_window(App& app);

// Hides the panel and emits "panel_hidden"; cancels a pending auto-hide and forgets the pointer.
Status hide_panel_window(App& app);

// The body of "set_panel_pinned": `enabled`, or "无法固定面板，请重试" with the old pin restored
// when the panel cannot be shown.
std::expected<bool, std::string> pin_panel(App& app, const AppState& state, bool enabled);

// Arranges a hide unless the panel is pinned or the pointer is over it.
void schedule_auto_hide(App& app);

// A main-thread job: places the panel on the monitor it is on.
void place_panel_on_main_thread(App& app);

// The global shortcut's handler: on a press of the active shortcut, hides a focused panel or opens
// it; a press while the AppRuntime lock is busy is ignored.
void toggle_panel(App& app, std::string_view shortcut, platform::HotKeyState state);

}  // namespace quorvel::desktop::shell
