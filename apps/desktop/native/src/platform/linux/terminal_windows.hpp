#pragma once
// Which windows are terminal emulators, by the WM_CLASS of their top-level. A terminal takes
// Ctrl+V as a control character for the program running in it (0x16, "insert the next character
// literally" in a shell), so a paste into it must use the key the terminal pastes with.
//
// Every terminal listed pastes the primary selection with Shift+Insert; xterm and rxvt have no
// default key for CLIPBOARD at all. Ctrl+Shift+V, which the others also take, is the program's
// own default shortcut, whose grab would swallow the synthesised press.
#include <string_view>

namespace quorvel::linux_desktop {

// Whether a window with this instance and class name (either matches, ASCII letters compared
// without regard to case) is one of the terminals known to paste with Shift+Insert.
bool is_terminal_window(std::string_view instance, std::string_view class_name);

}  // namespace quorvel::linux_desktop
