#pragma once
// The panel window "main": open (remembering the paste target), show (placed in the corner of the
// monitor under the pointer), hide, pin, and the shortcut's toggle. Window calls are main-thread
// only; a command task hands these operations to the main thread (commands/main_thread.hpp).
// Placement and the auto-hide have headers of their own, included here for the panel's callers.
#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/hot_keys.hpp"
#include "shell/auto_hide.hpp"
#include "shell/placement.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view pin_failed_text = "无法固定面板，请重试";

// Remembers the foreground window as the paste target (unless it is ours or there is none), then
// shows the panel.
Status open_panel(App& app);

// Un-minimizes the panel, places it in the corner of the monitor under the pointer (else the
// primary monitor, else its own; unplaced when there is none), shows and focuses it and emits
// "panel_shown"; cancels a pending auto-hide. The first failing step ends it with its error.
Status show_panel_window(App& app);

// Hides the panel and emits "panel_hidden"; cancels a pending auto-hide and forgets the pointer.
Status hide_panel_window(App& app);

// The body of "set_panel_pinned": `enabled`, or "无法固定面板，请重试" with the old pin restored
// when the panel cannot be shown.
std::expected<bool, std::string> pin_panel(App& app, const AppState& state, bool enabled);

// The global shortcut's handler: on a press of the active shortcut, hides a focused panel or opens
// it. A press while a worker holds the AppRuntime lock is not lost: it toggles once the lock is
// free (a worker waits for it, never the main thread), and presses behind it follow in order.
void toggle_panel(App& app, std::string_view shortcut, platform::HotKeyState state);

}  // namespace quorvel::desktop::shell
