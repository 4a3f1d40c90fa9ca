#pragma once
// The window of another program (quorvel_paste_target) that pastes are typed into: it prints what
// each Ctrl+V it receives pasted, and this reads its lines.
#include <xcb/xcb.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/testing/desktop_session.hpp"

namespace quorvel::linux_desktop::testing {

class PasteTarget {
  public:
    explicit PasteTarget(DesktopSession& session);
    std::vector<std::string> lines() const;
    // Its top-level, once it printed it (0 before).
    xcb_window_t window() const;
    // One line "pasted: <text>" (or "pasted nothing") per Ctrl+V, in order.
    std::vector<std::string> pasted() const;

  private:
    std::filesystem::path log_;
    Child child_;
};

// The window manager's active window (_NET_ACTIVE_WINDOW), or 0.
xcb_window_t active_window(x11::testing::XClient& x);

}  // namespace quorvel::linux_desktop::testing
