#pragma once
// System-wide hot keys. The core parses the shortcut texts it accepts; a backend only grabs and
// releases key combinations.
//
// What a backend must do:
// - register_hot_key(key, handler): on the main thread only; grabs the combination system-wide
//   and calls `handler` on the main thread with `pressed` once per press and `released` once per
//   release (key auto-repeat while held is dropped: one press, one call). Every press must be
//   followed by its release: the core ignores a press that comes while it still counts the keys
//   as held. Fails with the system's text when the combination cannot be grabbed, for example
//   because another program holds it.
// - unregister_hot_key(key): on the main thread only; releases the grab and drops its handler.
#include <functional>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

enum class HotKeyCode { v, space };
enum class HotKeyState { pressed, released };

struct HotKey {
    bool control = false;
    bool alt = false;
    bool shift = false;
    HotKeyCode key = HotKeyCode::v;
    friend auto operator<=>(const HotKey&, const HotKey&) = default;
};

class HotKeys {
  public:
    virtual ~HotKeys() = default;
    virtual Status register_hot_key(const HotKey& key, std::function<void(HotKeyState)> handler) = 0;
    virtual Status unregister_hot_key(const HotKey& key) = 0;
};

}  // namespace quorvel::platform
