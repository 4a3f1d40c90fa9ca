#pragma once
// The icon in the desktop's notification area with its context menu.
//
// What a backend must do:
// - create(spec, handlers): on the main thread, shows one icon with the image, tooltip and menu of
//   `spec`, kept for the rest of the process. The menu opens on a right-button release over the
//   icon (and on a left click only when `spec.menu_on_left_click` asks for it). `no_tray_host` when the
//   desktop has no notification area to show it in (not a failure: the program runs on without an icon); a
//   failure carries the system's text.
// - handlers.menu(id) runs on the main thread when an item is chosen; handlers.icon(event) for
//   every mouse event on the icon that the desktop reports.
#include <functional>
#include <string>
#include <vector>

#include "platform/api/types.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

struct TrayMenuItem {
    std::string id;
    std::string text;
    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    RgbaImage image;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
};

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayIconEvent {
    TrayEventKind kind = TrayEventKind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::released;
};

struct TrayHandlers {
    std::function<void(const std::string& item_id)> menu;
    std::function<void(const TrayIconEvent& event)> icon;
};

enum class TrayCreated { shown, no_tray_host };

class Tray {
  public:
    virtual ~Tray() = default;
    virtual Result<TrayCreated> create(const TraySpec& spec, TrayHandlers handlers) = 0;
};

}  // namespace quorvel::platform
