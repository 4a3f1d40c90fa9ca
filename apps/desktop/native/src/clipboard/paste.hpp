#pragma once
// Pasting what the program just put on the clipboard into the window the user came from: only
// while the clipboard still holds that write, the window still lives in the same process and no
// other application took the focus; it is brought to the front, the user's modifier keys and V
// are waited for, and the window's paste keys are typed: Ctrl+V, or Shift+Insert for a terminal,
// where Ctrl+V would reach the program inside as a control character, with the write offered as
// the primary selection that Shift+Insert pastes. Every refusal types nothing and says why, so the
// user can paste by hand.
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/api/clipboard.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/window_system.hpp"

namespace quorvel::desktop::clipboard {

namespace paste_text {
inline constexpr std::string_view clipboard_changed = "剪贴板已变化，请重新选择记录后粘贴";
inline constexpr std::string_view target_gone = "原应用已关闭，请手动粘贴";
inline constexpr std::string_view focus_moved = "焦点已切换，请在目标应用手动粘贴";
inline constexpr std::string_view not_activated = "无法激活原应用，请手动粘贴";
inline constexpr std::string_view changed_while_waiting = "等待目标应用时剪贴板已变化，请重新选择记录后粘贴";
inline constexpr std::string_view state_changed = "焦点或按键状态已变化，请手动粘贴";
inline constexpr std::string_view input_refused = "目标应用可能以管理员权限运行，请手动粘贴";
}  // namespace paste_text

// Keys that must be up before the paste keys are typed: a held Shift or Alt would turn Ctrl+V into
// another shortcut, a held Ctrl would turn Shift+Insert into one, a held V would type a second paste.
inline constexpr std::array<platform::Key, 6> watched_keys{
    platform::Key::control,    platform::Key::shift,       platform::Key::alt,
    platform::Key::left_super, platform::Key::right_super, platform::Key::v};

inline constexpr int focus_rounds = 20;
inline constexpr int key_rounds = 30;
inline constexpr auto round_pause = std::chrono::milliseconds(10);
inline constexpr auto settle_pause = std::chrono::milliseconds(20);

struct PastePort {
    platform::Clipboard& clipboard;  // only its sequence number is read
    platform::WindowSystem& windows;
    platform::Clock& clock;
};

// Types the paste keys into `target` when the clipboard still holds the write `own_write` and
// nothing else changed; otherwise the reason (one of paste_text) as the error, nothing typed (also
// when the write cannot be offered as the primary selection for a terminal). When the system
// accepts only part of the strokes, the key and its modifier are released again. Sleeps up to
// 520 ms on the clock; takes no lock of the program and does not open the clipboard.
Status paste_to_target(PastePort& port, PasteTarget target,
                       std::optional<platform::ClipboardSequence> own_write);

}  // namespace quorvel::desktop::clipboard
