#pragma once
// Windows, processes and keys of the X11 session: the active window (EWMH), its top-level, its
// process (X-Resource, then _NET_WM_PID), its WM_CLASS, activation, the state of the keys a paste
// waits for, and the paste keys synthesised through XTest.
//
// Threading: every member may be called from any thread; each call is a few round trips to the
// X server on this object's own connection and never waits on another client.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

struct KeyState {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    bool v = false;
    bool any() const { return control || shift || alt || super || v; }
    friend bool operator==(const KeyState&, const KeyState&) = default;
};

// The keys a paste presses or waits for, by what they are rather than by keycode.
enum class KeyName { control, shift, alt, super_left, super_right, v, insert };

// A top-level's WM_CLASS (ICCCM): the instance name and the class name the program gave it.
struct WindowClass {
    std::string instance;
    std::string class_name;
    friend bool operator==(const WindowClass&, const WindowClass&) = default;
};

struct KeyEvent {
    KeyName key = KeyName::control;
    bool release = false;  // key up; otherwise key down
};

class X11WindowSystem {
  public:
    static X11Result<std::unique_ptr<X11WindowSystem>> open(const std::string& display = {});
    ~X11WindowSystem();
    X11WindowSystem(const X11WindowSystem&) = delete;
    X11WindowSystem& operator=(const X11WindowSystem&) = delete;

    // The window manager's active window; without an EWMH window manager, the top-level of the
    // window with the input focus. Empty when no window is active.
    X11Result<std::optional<WindowId>> active_window();

    // The client top-level that `window` belongs to (the window the window manager manages, found
    // through WM_STATE), followed along WM_TRANSIENT_FOR to the window that owns its dialogs.
    X11Result<WindowId> top_level_of(WindowId window);

    X11Result<bool> window_exists(WindowId window);

    // The window's WM_CLASS; both names empty when it has none.
    X11Result<WindowClass> window_class(WindowId window);

    // Minimised: WM_STATE says Iconic, or _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
    X11Result<bool> is_iconic(WindowId window);

    // Takes an iconic window back to its normal state: maps it again (ICCCM) and, under an EWMH
    // window manager, asks for its activation, which restores it also where the manager keeps
    // minimised windows mapped. Like restoring a window elsewhere, this brings it to the front.
    X11Status restore(WindowId window);

    // Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW message with source
    // indication 2, as pagers and task bars send it, which focus-stealing prevention lets
    // through); without an EWMH window manager, raises it and gives it the input focus.
    X11Status activate(WindowId window);

    // The process that created the window: the X server's own record (X-Resource), else the
    // window's _NET_WM_PID when the window says it comes from this host.
    X11Result<pid_t> process_of(WindowId window);

    // The executable of a process (/proc/<pid>/exe).
    static X11Result<std::string> executable_of(pid_t pid);

    static pid_t own_process();

    // Control, Shift, Alt, Super and V as the keyboard has them now, looked up through the keyboard
    // mapping in force at the time of the call.
    X11Result<KeyState> key_state();

    // The events in order through XTest, each key found in the keyboard mapping in force at the time
    // of the call. Returns how many the server took; it stops at the first one refused.
    X11Result<int> send_keys(std::span<const KeyEvent> events);

    // Ctrl down, V down, V up, Ctrl up. Returns how many of the four events the server took.
    X11Result<int> send_ctrl_v();

    // V up, Ctrl up, for after a Ctrl+V that was not sent whole. Returns how many were taken.
    X11Result<int> release_ctrl_v();

  private:
    struct Impl;
    explicit X11WindowSystem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::x11
