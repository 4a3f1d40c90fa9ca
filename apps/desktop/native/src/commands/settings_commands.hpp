#pragma once
// "get_settings" and "update_settings" {settings}. The settings in force are AppRuntime.settings;
// they change only after a successful save, so they always equal the stored row.
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "commands/frame.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view unsupported_shortcut_setting_text = "请选择支持的快捷键组合";
inline constexpr std::string_view retention_days_text = "请选择有效的历史保留天数";
inline constexpr std::string_view excluded_app_text = "请输入有效的进程文件名，例如 chrome.exe";
inline constexpr std::string_view shortcut_taken_text = "这个快捷键已被占用，原设置已保留，请选择其他组合";
inline constexpr std::string_view settings_not_saved_text = "设置未保存，原设置已保留";

inline constexpr std::size_t max_excluded_apps = 100;
inline constexpr std::size_t max_excluded_app_bytes = 260;

// The first rule the settings break, in the order shortcut, retention, excluded applications;
// nothing when they may be applied. Nothing is trimmed or folded: the values are stored as sent.
std::optional<std::string_view> check_settings(const Settings& settings);

// The job of "update_settings": under the settings_lock, registers a changed shortcut first, saves
// and puts the settings in force under the AppRuntime lock, and only then releases the old
// shortcut, so that one of the two works at every moment and any failure keeps the old one. Hot
// keys are only touched while the AppRuntime lock is free: their work runs on the main thread,
// which itself takes that lock (the tray's pause item, panel operations).
JobResult<void> apply_settings(App& app, const AppState& state, const Settings& settings);

void start_get_settings(App& app, platform::Invocation invocation);
void start_update_settings(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
