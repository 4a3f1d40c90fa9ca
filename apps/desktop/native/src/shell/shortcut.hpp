#pragma once
// The panel's global shortcut: the four preset texts it accepts, their key combinations, the
// registration with `toggle_panel` as the handler, and start-up's registration of the stored
// shortcut with its fall-back to "Ctrl+Shift+V".
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/hot_keys.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view shortcut_failed_text = "快捷键注册失败";
inline constexpr std::string_view unsupported_shortcut_text = "请选择当前系统支持的快捷键组合";

struct ShortcutPreset {
    std::string_view text;
    platform::HotKey key;
};

// The only shortcuts the panel accepts, in the order "get_shortcut_options" lists their texts.
std::span<const ShortcutPreset> shortcut_presets();

// The key combination of a preset text (bytes compared); nothing for any other text.
std::optional<platform::HotKey> parse_shortcut(std::string_view text);

// Registers a preset with `toggle_panel` as its handler, on the main thread (from another thread
// it hands the work to the main thread and waits; never call it so while holding a lock the main
// thread may wait for). Holding the keys down toggles once: a press that follows a press without a
// release between them is dropped, whatever the desktop reports while the keys are held. Reads and
// changes no state of the program and takes no lock. A failure is the text of the refusal.
std::expected<void, std::string> register_panel_shortcut(App& app, std::string_view text);

// Releases a preset registered by register_panel_shortcut, on the main thread in the same way
// (from another thread it waits, and a job the main thread drops unrun ends the wait too). Its
// failure is ignored: a press of a released shortcut that is not the active one does nothing.
void unregister_panel_shortcut(App& app, std::string_view text);

// Start-up, on the main thread: registers the stored shortcut and settles AppRuntime's
// active_shortcut and last_error. When it cannot be registered, "Ctrl+Shift+V" is tried instead
// (last_error "{wanted} 已被占用，暂时使用 Ctrl+Shift+V"); when nothing can be, active_shortcut
// is "快捷键注册失败" (last_error "{wanted} 已被占用，请从托盘打开面板并修改快捷键"). The stored
// settings stay the user's choice. An unusable AppRuntime lock leaves both fields as they are.
void register_stored_shortcut(App& app);

}  // namespace quorvel::desktop::shell
