#pragma once
// Windows of other programs that pastes are typed into, and what reached them: a bare X window
// (quorvel_paste_target) that prints what each Ctrl+V it receives pasted, a GTK text entry and a
// terminal.
#include <xcb/xcb.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/testing/desktop_session.hpp"

namespace quorvel::linux_desktop::testing {

// A program that prints "window <id>" for its top-level first, then one line per event, on its
// standard output.
class PrintingTarget {
  public:
    PrintingTarget(DesktopSession& session, const char* program, const std::string& name);
    std::vector<std::string> lines() const;
    xcb_window_t window() const;  // its top-level, once it printed it (0 before)

  private:
    std::filesystem::path log_;
    Child child_;
};

// The bare X window (quorvel_paste_target).
class PasteTarget : public PrintingTarget {
  public:
    explicit PasteTarget(DesktopSession& session);
    // One line "pasted: <text>" (or "pasted nothing") per Ctrl+V, in order.
    std::vector<std::string> pasted() const;
};

// A GTK window with one text entry (quorvel_paste_target_gtk).
class GtkEntryTarget : public PrintingTarget {
  public:
    explicit GtkEntryTarget(DesktopSession& session);
    std::string text() const;  // the entry's text after its latest change
};

// xterm running `cat` in raw mode into a file: every byte the terminal hands the program inside,
// a paste or a control character, arrives there as it was.
class TerminalTarget {
  public:
    explicit TerminalTarget(DesktopSession& session);
    xcb_window_t window() const;  // its top-level, once its shell started (0 before)
    std::string received() const;

  private:
    DesktopSession& session_;
    std::filesystem::path window_file_;
    std::filesystem::path received_file_;
    Child child_;
};

// The window manager's active window (_NET_ACTIVE_WINDOW), or 0.
xcb_window_t active_window(x11::testing::XClient& x);

}  // namespace quorvel::linux_desktop::testing
