/*
 * Creates the tray icon and its menu at start-up, then registers the stored panel shortcut and
 * records the result in the runtime state. A shortcut text is first turned into a key combination,
 * and the registration runs on the main thread, directly or as a posted job that the caller waits
 * for. Its handler passes each key event to toggle_panel, while the tray handlers open the panel
 * or end the program. The handlers refer to the App, which therefore has to outlive the tray and
 * the hot keys.
 */
#include "shell/tray.hpp"

#include <array>
#include <future>

#include "app/app_state.hpp"
#include "shell/panel.hpp"

namespace quorvel::desktop::shell {

namespace {

constexpr std::array<std::string_view, 4> presets{"Ctrl+Shift+V", "Ctrl+Alt+V", "Alt+Shift+V",
                                                  "Ctrl+Shift+Space"};

std::expected<void, std::string> register_on_main_thread(App& app, platform::HotKey key, std::string text) {
    // The handler keeps its own copy of the text and hands it on with each event, so toggle_panel
    // can tell which shortcut the event belongs to.
    auto handler = [&app, text](platform::HotKeyState state) { toggle_panel(app, text, state); };
    auto registered = app.platform().hot_keys.register_hot_key(key, handler);
    if (!registered) return std::unexpected(registered.error().message);
    return {};
}

}  // namespace

std::span<const std::string_view> shortcut_presets() {
    return presets;
}

// Exact comparison, without trimming or case folding: "ctrl+shift+v" gives nothing. A text added
// here also belongs in the preset list above, and the other way round.
std::optional<platform::HotKey> parse_shortcut(std::string_view text) {
    using platform::HotKey;
    using platform::HotKeyCode;
    if (text == "Ctrl+Shift+V") return HotKey{.control = true, .shift = true, .key = HotKeyCode::v};
    if (text == "Ctrl+Alt+V") return HotKey{.control = true, .alt = true, .key = HotKeyCode::v};
    if (text == "Alt+Shift+V") return HotKey{.alt = true, .shift = true, .key = HotKeyCode::v};
    if (text == "Ctrl+Shift+Space") return HotKey{.control = true, .shift = true, .key = HotKeyCode::space};
    return std::nullopt;
}

// Starts from zero bytes, which are fully transparent pixels, and paints a frame three pixels
// thick over rows 4 to 27 and columns 7 to 24, with a bar inside its top.
platform::RgbaImage draw_tray_icon() {
    platform::RgbaImage image{32, 32, Bytes(32 * 32 * 4, 0)};
    auto paint = [&](int row, int first, int last) {
        for (int column = first; column <= last; ++column) {
            // Four bytes a pixel, row by row: row 4, column 7 starts at (4 * 32 + 7) * 4 = 540.
            std::size_t at = (std::size_t(row) * 32 + std::size_t(column)) * 4;
            image.pixels[at] = 0x2d;
            image.pixels[at + 1] = 0x84;
            image.pixels[at + 2] = 0xf4;
            image.pixels[at + 3] = 0xff;
        }
    };
    for (int row = 4; row <= 27; ++row) {
        if (row <= 6 || row >= 25) {
            paint(row, 7, 24);
            continue;
        }
        paint(row, 7, 9);
        paint(row, 22, 24);
        // Rows 4 to 6 have left the loop body above, so the bar covers rows 7 to 10.
        if (row <= 10) paint(row, 13, 19);
    }
    return image;
}

std::expected<void, std::string> register_panel_shortcut(App& app, std::string_view text) {
    auto key = parse_shortcut(text);
    if (!key) return std::unexpected(std::string(unsupported_shortcut_text));
    // On the main thread the work is done at once; posting it and waiting would block the very
    // thread that has to run it.
    if (app.platform().shell.on_main_thread()) return register_on_main_thread(app, *key, std::string(text));
    // A promise cannot be copied, but a shared pointer to one can, so the job stays copyable and
    // shares the promise with this caller.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    auto posted = app.platform().shell.post_to_main([&app, done, key = *key, text = std::string(text)] {
        done->set_value(register_on_main_thread(app, key, text));
    });
    // A refused post never runs the job, so this returns before the wait.
    if (!posted) return std::unexpected(posted.error().message);
    return result.get();
}

void unregister_panel_shortcut(App& app, std::string_view text) {
    auto key = parse_shortcut(text);
    if (!key) return;
    if (app.platform().shell.on_main_thread()) {
        (void)app.platform().hot_keys.unregister_hot_key(*key);
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto posted = app.platform().shell.post_to_main([&app, done, key = *key] {
        (void)app.platform().hot_keys.unregister_hot_key(key);
        done->set_value();
    });
    // Waits only for an accepted job, for the same reason as in the registration.
    if (posted) finished.wait();
}

Status setup_tray(App& app) {
    platform::TraySpec spec;
    spec.id = "main-tray";
    spec.tooltip = "Quorvel · 本地剪贴板历史";
    spec.image = draw_tray_icon();
    spec.menu = {{"show", "打开剪贴板"}, {"pause", "暂停 / 恢复记录"}, {"quit", "退出 Quorvel"}};
    spec.menu_on_left_click = false;
    platform::TrayHandlers handlers{
        [&app](const std::string& id) { on_tray_menu_event(app, id); },
        [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); },
    };
    auto created = app.platform().tray.create(spec, std::move(handlers));
    if (!created) return std::unexpected(created.error());
    // A missing tray host counts as success with a message, so the shortcut below is still
    // registered; other failures have already ended the setup.
    if (*created == platform::TrayCreated::no_tray_host) {
        app.platform().error_stream << "No tray host on this desktop; open the panel with the shortcut\n";
    }

    auto state = app.state();
    // Without a state there is no stored shortcut to read, and the tray alone is a successful
    // setup.
    if (!state) return {};
    std::string wanted;
    {
        // An unusable lock leaves the shortcut and the last error as they are.
        auto runtime = state->runtime->lock();
        if (!runtime) return {};
        wanted = (*runtime)->settings.shortcut;
    }
    // The block above has released the lock, so the first attempt runs without it; the lock is
    // taken again to record the outcome.
    auto registered = register_panel_shortcut(app, wanted);
    auto runtime = state->runtime->lock();
    if (!runtime) return {};
    if (registered) {
        (*runtime)->active_shortcut = wanted;
        return {};
    }
    // Main thread: the fallback registration completes at once, so holding the lock is safe here.
    if (wanted != default_shortcut_text && register_panel_shortcut(app, default_shortcut_text)) {
        (*runtime)->active_shortcut = default_shortcut_text;
        (*runtime)->last_error = wanted + " 已被占用，暂时使用 " + std::string(default_shortcut_text);
        return {};
    }
    (*runtime)->active_shortcut = shortcut_failed_text;
    (*runtime)->last_error = wanted + " 已被占用，请从托盘打开面板并修改快捷键";
    return {};
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "show") {
        (void)open_panel(app);
    } else if (item_id == "quit") {
        app.platform().shell.exit(0);
    }
}

// A click reports its press and its release separately, so reacting to the release alone opens the
// panel once per click.
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
    if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
        event.state == platform::ButtonState::released) {
        (void)open_panel(app);
    }
}

}  // namespace quorvel::desktop::shell
