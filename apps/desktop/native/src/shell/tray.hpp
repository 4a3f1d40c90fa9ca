#pragma once
// The tray icon with its three-item menu, and start-up's part of the tray: the start-at-login
// repair, the icon, and the panel's shortcut (shell/shortcut.hpp).
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/tray.hpp"
#include "shell/shortcut.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view tray_id = "main-tray";
inline constexpr std::string_view tray_tooltip = "Quorvel · 本地剪贴板历史";
inline constexpr std::string_view autostart_repair_failed_text = "开机启动命令更新失败，可在设置中重新开启";
inline constexpr std::string_view pause_save_failed_text = "暂停状态保存失败，请重试";

// The 32 x 32 clipboard image of the tray icon, drawn in memory.
platform::RgbaImage draw_tray_icon();

// Start-up step 9, on the main thread: repairs the start-at-login value, creates the tray icon and
// menu, and registers the stored shortcut. Only a failure to create the icon fails it; a desktop
// without a tray host does not (the shortcut and a second launch still open the panel), and
// shortcut or start-at-login problems end in AppRuntime.last_error.
Status setup_tray(App& app);

// When start at login is on, rewrites the value in its canonical form (the quoted path of this
// executable and " --background"), so that an older form or an older spelling of the path keeps
// working. A failed read is ignored; a failed rewrite only sets last_error.
void repair_autostart(App& app);

// The menu's items: "show" opens the panel, "pause" inverts Settings.paused (saved at once, the
// clipboard baseline reset, "settings_changed" emitted), "quit" ends the program with exit code 0.
void on_tray_menu_event(App& app, const std::string& item_id);

// A left-button release over the icon opens the panel; every other event is ignored.
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);

}  // namespace quorvel::desktop::shell
