#pragma once
// A private X server for one test program: Xvfb on a display it picks itself, with openbox as the
// window manager when a test needs EWMH; both are stopped when the session ends. DISPLAY is set
// for the outside programs the tests run.
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/testing/programs.hpp"
#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11::testing {

using namespace std::chrono_literals;

class XSession {
  public:
    struct Options {
        bool window_manager = false;
    };
    // Empty (with the reason in `error`) when the server or the window manager did not start.
    static std::unique_ptr<XSession> start(Options options, std::string* error);
    ~XSession();

    const std::string& display() const { return display_; }

    // Ends the X server, as a logout would.
    void stop_server();

  private:
    XSession() = default;
    std::string display_;
    std::vector<std::string> logs_;  // kept only when the session failed to start
    Child server_;
    Child window_manager_;
};

// A plain XCB client for the test side: windows, atoms, and waiting for events.
class XClient {
  public:
    explicit XClient(const std::string& display);
    xcb_connection_t* c() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    xcb_atom_t atom(std::string_view name) { return intern_atom(c(), name); }

    // A 200×100 top-level; mapped when asked, with WM_NAME "quorvel-test".
    xcb_window_t create_window(std::uint32_t event_mask, bool map = true);

    // The first event that `match` accepts, dropping the others; empty after `limit`.
    XcbPtr<xcb_generic_event_t> wait_for(const std::function<bool(const xcb_generic_event_t&)>& match,
                                         std::chrono::milliseconds limit);

    // A round trip, so every request sent before has been handled by the server.
    void sync();

  private:
    XcbConnection connection_;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace quorvel::x11::testing
