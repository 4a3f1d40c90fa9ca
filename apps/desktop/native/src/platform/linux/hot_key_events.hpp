#pragma once
// Which grabbed hot key a key event of the X server belongs to, and what it tells that key's
// handler. Kept apart from X11 so the rules can be tested alone.
//
// Several grabs can share one key (Ctrl+Shift+V and Ctrl+Alt+V both grab V). Modifiers decide only
// which grab a press starts; from then on the key is that grab's until it goes up: a further press
// is its auto-repeat, whatever the modifiers are by then, and the release is its release, since
// the modifiers may have gone up first.
#include <optional>
#include <span>
#include <type_traits>

#include "platform/api/hot_keys.hpp"

namespace quorvel::linux_desktop {

struct KeyGrab {
    unsigned keycode = 0;
    unsigned modifiers = 0;  // exactly these, lock keys left out
    bool down = false;       // pressed and not yet released
};

struct KeyEvent {
    bool press = true;  // else a release
    unsigned keycode = 0;
    unsigned modifiers = 0;  // the state at the event, lock keys left out
};

template <class Grab>
struct KeyRoute {
    Grab* grab = nullptr;                         // null: no grab of ours, the event goes on
    std::optional<platform::HotKeyState> report;  // empty: an auto-repeat, dropped
};

// Routes `event` and records the key as held or let go in the grab it belongs to.
template <class Grab>
KeyRoute<Grab> route_key_event(std::span<Grab> grabs, const KeyEvent& event) {
    static_assert(std::is_base_of_v<KeyGrab, Grab>);
    for (Grab& grab : grabs) {
        if (grab.keycode == event.keycode && grab.down) {
            if (event.press) return {&grab, std::nullopt};
            grab.down = false;
            return {&grab, platform::HotKeyState::released};
        }
    }
    if (!event.press) return {};
    for (Grab& grab : grabs) {
        if (grab.keycode == event.keycode && grab.modifiers == event.modifiers) {
            grab.down = true;
            return {&grab, platform::HotKeyState::pressed};
        }
    }
    return {};
}

}  // namespace quorvel::linux_desktop
