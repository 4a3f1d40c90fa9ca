#pragma once
// The platform's window system on X11, through the XCB layer's own connection: the window
// manager's active window, processes through X-Resource (then _NET_WM_PID), activation through
// _NET_ACTIVE_WINDOW, key state, the paste keys by WM_CLASS and keys synthesised with XTest.
//
// Every call is one query or action and answers at once; a failure of the X side reads as "no
// such window" (no_window, process 0, false) or as no key sent. Windows are the client
// top-levels the window manager manages, as the active window names them. The connection is
// made on first use.
#include <memory>
#include <string>

#include "platform/api/window_system.hpp"

namespace quorvel::linux_desktop {

class X11Windows final : public platform::WindowSystem {
  public:
    explicit X11Windows(std::string display = {});  // empty: $DISPLAY
    ~X11Windows() override;
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    platform::WindowId foreground_window() override;
    platform::ProcessId window_process(platform::WindowId window) override;
    bool is_window(platform::WindowId window) override;
    platform::WindowId root_owner(platform::WindowId window) override;
    bool is_minimized(platform::WindowId window) override;
    void restore(platform::WindowId window) override;
    bool set_foreground(platform::WindowId window) override;
    // Both Super keys read as one: the keyboard state knows Super, not its side.
    bool is_key_down(platform::Key key) override;
    // Shift+Insert for the terminals that terminal_windows.hpp knows, by the window's WM_CLASS.
    platform::PasteKeys paste_keys(platform::WindowId window) override;
    std::size_t send_keys(std::span<const platform::KeyStroke> strokes) override;
    platform::ProcessId own_process_id() override;
    std::optional<std::string> process_executable(platform::ProcessId process) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::linux_desktop
