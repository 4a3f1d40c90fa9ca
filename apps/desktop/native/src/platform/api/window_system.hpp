#pragma once
// The desktop's windows, processes and keyboard, as the paste, panel and capture code need them.
//
// What a backend must do (every call is one query or action, returns at once and may run on any
// thread):
// - foreground_window(): the window that has the user's focus now, or no_window.
// - window_process(w): the id of the process that owns window w, 0 when w is no live window.
// - is_window(w): whether w names a live window.
// - root_owner(w): the top of w's chain of owner windows (w itself when it has none); no_window
//   for no live window.
// - is_minimized(w), restore(w): the window's iconic state, and un-minimizing it.
// - set_foreground(w): asks the system to bring w to the front with the focus; false when refused.
// - is_key_down(k): whether the key is physically held now.
// - paste_keys(w): the keys with which window w pastes the clipboard: Ctrl+V, or Shift+Insert for
//   a terminal that pastes its primary selection that way (see Clipboard::offer_as_primary).
// - send_keys(strokes): synthesises the key strokes in order as one batch into whatever window has
//   the focus, and returns how many the system accepted (fewer than given when it refuses input
//   into that window).
// - own_process_id(): this process's id.
// - process_executable(p): the full path of the program file that process p runs, as UTF-8 text
//   (bytes that are no valid text replaced by U+FFFD), or nothing when it cannot be found out.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/api/types.hpp"

namespace quorvel::platform {

enum class Key { control, shift, alt, left_super, right_super, v, insert };

enum class PasteKeys { control_v, shift_insert };

struct KeyStroke {
    Key key = Key::control;
    bool release = false;  // key up; otherwise key down
    friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    virtual WindowId foreground_window() = 0;
    virtual ProcessId window_process(WindowId window) = 0;
    virtual bool is_window(WindowId window) = 0;
    virtual WindowId root_owner(WindowId window) = 0;
    virtual bool is_minimized(WindowId window) = 0;
    virtual void restore(WindowId window) = 0;
    virtual bool set_foreground(WindowId window) = 0;
    virtual bool is_key_down(Key key) = 0;
    virtual PasteKeys paste_keys(WindowId window) = 0;
    virtual std::size_t send_keys(std::span<const KeyStroke> strokes) = 0;
    virtual ProcessId own_process_id() = 0;
    virtual std::optional<std::string> process_executable(ProcessId process) = 0;
};

}  // namespace quorvel::platform
