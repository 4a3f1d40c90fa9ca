/*
 * Matches the two WM_CLASS names of a window against a fixed list, whole name against whole name,
 * and accepts the window as soon as one of them is listed.
 */
#include "platform/linux/terminal_windows.hpp"

#include <algorithm>
#include <array>

namespace quorvel::linux_desktop {

namespace {

// Class or instance names as these terminals set them, in lower case.
constexpr std::array<std::string_view, 20> kTerminals{
    "xterm",
    "uxterm",
    "urxvt",
    "rxvt",
    "st",
    "st-256color",
    "gnome-terminal",
    "gnome-terminal-server",
    "xfce4-terminal",
    "mate-terminal",
    "tilix",
    "terminator",
    "lxterminal",
    "sakura",
    "guake",
    "konsole",
    "alacritty",
    "kitty",
    "org.wezfurlong.wezterm",
    "roxterm",
};

// Folds both sides by hand, so the result does not depend on the locale: XTerm equals xterm. The
// size check must come first, since std::equal reads b as far as a is long.
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool listed(std::string_view name) {
    return !name.empty() && std::any_of(kTerminals.begin(), kTerminals.end(),
                                        [&](std::string_view t) { return same_letters(t, name); });
}

}  // namespace

bool is_terminal_window(std::string_view instance, std::string_view class_name) {
    return listed(class_name) || listed(instance);
}

}  // namespace quorvel::linux_desktop
