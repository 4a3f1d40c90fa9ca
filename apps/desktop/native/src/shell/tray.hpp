#pragma once
// The tray icon with its menu, and the global shortcut of the panel. The start-at-login repair and
// the menu's pause item belong to the tray piece and are not built yet.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/hot_keys.hpp"
#include "platform/api/tray.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view shortcut_failed_text = "快捷键注册失败";
inline constexpr std::string_view unsupported_shortcut_text = "请选择当前系统支持的快捷键组合";

// The only shortcut texts the panel accepts, in the order "get_shortcut_options" lists them.
std::span<const std::string_view> shortcut_presets();

// The key combination of a preset text (bytes compared); nothing for any other text.
std::optional<platform::HotKey> parse_shortcut(std::string_view text);

// The 32 x 32 clipboard image of the tray icon.
platform::RgbaImage draw_tray_icon();

// Creates the tray icon and menu (a failure ends start-up; a desktop without a tray host does
// not) and registers the stored shortcut, falling back to "Ctrl+Shift+V" with the texts of
// AppRuntime.last_error.
Status setup_tray(App& app);

// Registers a preset with `toggle_panel` as its handler, on the main thread (from another thread
// it hands the work to the main thread and waits; never call it so while holding a lock the main
// thread may wait for). A failure is the text of the refusal.
std::expected<void, std::string> register_panel_shortcut(App& app, std::string_view text);

// Releases a preset registered by register_panel_shortcut, on the main thread in the same way
// (waiting for it from another thread). Its failure is ignored: a press of a released shortcut
// that is not the active one does nothing anyway.
void unregister_panel_shortcut(App& app, std::string_view text);

void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);

}  // namespace quorvel::desktop::shell
