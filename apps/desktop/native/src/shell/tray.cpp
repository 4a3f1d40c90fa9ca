#include "shell/tray.hpp"

#include <array>

#include "app/events.hpp"
#include "shell/autostart.hpp"
#include "shell/panel.hpp"

namespace quorvel::desktop::shell {

namespace {

constexpr std::uint32_t icon_side = 32;
constexpr std::array<std::uint8_t, 4> icon_colour{0x2d, 0x84, 0xf4, 0xff};

// The coloured pixels of the icon as rectangles, rows and columns counted from the top left and
// both ends included: an 18 x 24 frame three pixels wide with a 7 x 4 clip at its top edge.
struct IconRectangle {
    std::uint32_t first_row, last_row, first_column, last_column;
};
constexpr std::array<IconRectangle, 7> icon_rectangles{{
    {4, 6, 7, 24},
    {7, 10, 7, 9},
    {7, 10, 13, 19},
    {7, 10, 22, 24},
    {11, 24, 7, 9},
    {11, 24, 22, 24},
    {25, 27, 7, 24},
}};

// "Pause": inverts `paused` under the AppRuntime lock alone and saves it there, on the main thread.
void toggle_pause(App& app) {
    auto state = app.state();
    if (!state) return;
    {
        auto runtime = state->runtime->lock();
        if (runtime) {
            Settings next = (*runtime)->settings;
            next.paused = !next.paused;
            auto saved =
                (*runtime)->store.use([&](HistoryStore& store) { return save_settings(store, next); });
            if (!saved) {
                (*runtime)->last_error = std::string(pause_save_failed_text);
            } else {
                // Changes made before this moment, also during a pause, are never recorded later.
                (*runtime)->last_sequence = app.platform().clipboard.sequence_number();
                (*runtime)->settings = std::move(next);
            }
        }
    }
    // Also after a failure: the page re-reads the settings and the runtime status.
    (void)app.emit(event::settings_changed);
}

}  // namespace

platform::RgbaImage draw_tray_icon() {
    platform::RgbaImage image{icon_side, icon_side, Bytes(icon_side * icon_side * 4, 0)};
    for (const IconRectangle& r : icon_rectangles) {
        for (std::uint32_t row = r.first_row; row <= r.last_row; ++row) {
            for (std::uint32_t column = r.first_column; column <= r.last_column; ++column) {
                std::size_t at = (std::size_t(row) * icon_side + column) * 4;
                std::copy(icon_colour.begin(), icon_colour.end(), image.pixels.begin() + std::ptrdiff_t(at));
            }
        }
    }
    return image;
}

void repair_autostart(App& app) {
    platform::StartAtLogin& login = app.platform().start_at_login;
    auto on = read_autostart(login);
    if (!on || !*on) return;
    if (write_autostart(login, true)) return;
    auto state = app.state();
    if (!state) return;
    if (auto runtime = state->runtime->lock())
        (*runtime)->last_error = std::string(autostart_repair_failed_text);
}

Status setup_tray(App& app) {
    repair_autostart(app);

    platform::TraySpec spec;
    spec.id = std::string(tray_id);
    spec.tooltip = std::string(tray_tooltip);
    spec.image = draw_tray_icon();
    spec.menu = {{"show", "打开剪贴板"}, {"pause", "暂停 / 恢复记录"}, {"quit", "退出 Quorvel"}};
    spec.menu_on_left_click = false;
    platform::TrayHandlers handlers{
        [&app](const std::string& id) { on_tray_menu_event(app, id); },
        [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); },
    };
    auto created = app.platform().tray.create(spec, std::move(handlers));
    if (!created) return std::unexpected(created.error());
    if (*created == platform::TrayCreated::no_tray_host) {
        app.platform().error_stream << "No tray host on this desktop; open the panel with the shortcut\n";
    }

    register_stored_shortcut(app);
    return {};
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "show") {
        (void)open_panel(app);
    } else if (item_id == "pause") {
        toggle_pause(app);
    } else if (item_id == "quit") {
        // Nothing to flush: every store change is committed when it is made.
        app.platform().shell.exit(0);
    }
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
    if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
        event.state == platform::ButtonState::released) {
        (void)open_panel(app);
    }
}

}  // namespace quorvel::desktop::shell
