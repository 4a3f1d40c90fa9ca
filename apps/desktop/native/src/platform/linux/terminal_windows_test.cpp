/*
 * Runs is_terminal_window over a table of instance and class names, each with the answer expected.
 */
#include "platform/linux/terminal_windows.hpp"

#include <gtest/gtest.h>

namespace quorvel::linux_desktop {
namespace {

// The row "xterm -name" matches by class alone and "instance only" by instance alone, so each name
// is shown to suffice. The rows with xter and xterm-ish would fail if whole-name comparison became
// a prefix or substring search.
TEST(TerminalWindowsTest, KnownTerminalsByEitherNameAndNothingElse) {
    struct Case {
        std::string_view id;
        std::string_view instance;
        std::string_view class_name;
        bool terminal;
    } cases[] = {
        {"xterm", "xterm", "XTerm", true},
        {"uxterm", "uxterm", "UXTerm", true},
        {"xterm -name", "scratch", "XTerm", true},
        {"urxvt", "urxvt", "URxvt", true},
        {"st", "st", "st-256color", true},
        {"gnome terminal", "gnome-terminal-server", "Gnome-terminal", true},
        {"xfce4 terminal", "xfce4-terminal", "Xfce4-terminal", true},
        {"konsole", "konsole", "konsole", true},
        {"alacritty", "Alacritty", "Alacritty", true},
        {"kitty", "kitty", "kitty", true},
        {"instance only", "xterm", "", true},
        {"gedit", "gedit", "Gedit", false},
        {"firefox", "Navigator", "firefox-esr", false},
        {"a prefix of a terminal's name", "xter", "XTer", false},
        {"a terminal's name inside another", "xterm-ish", "XTermish", false},
        {"no class", "", "", false},
    };
    // EXPECT_EQ goes on after a mismatch, so one run lists every failing row by its id.
    for (const auto& c : cases) EXPECT_EQ(is_terminal_window(c.instance, c.class_name), c.terminal) << c.id;
}

}  // namespace
}  // namespace quorvel::linux_desktop
