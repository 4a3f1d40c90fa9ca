#include "shell/panel.hpp"

#include <utility>

#include "app/events.hpp"

namespace quorvel::desktop::shell {

namespace {

// The monitor under the pointer, else the primary one, else the window's own. The pointer's
// monitor is only a preference (any failure there passes over it); the other two queries are
// made in every case and their failures end the show.
Status place_on_chosen_monitor(App& app, platform::Window& window) {
    platform::Shell& shell = app.platform().shell;
    std::optional<platform::Monitor> under_pointer;
    if (auto pointer = shell.pointer_position()) {
        if (auto found = shell.monitor_from_point(pointer->x, pointer->y)) under_pointer = *found;
    }
    auto primary = shell.primary_monitor();
    if (!primary) return std::unexpected(primary.error());
    auto own = window.current_monitor();
    if (!own) return std::unexpected(own.error());
    std::optional<platform::Monitor> chosen = under_pointer ? under_pointer : *primary ? *primary : *own;
    if (!chosen) return {};
    return place_panel(window, *chosen, true);
}

}  // namespace

Status open_panel(App& app) {
    auto& windows = app.platform().windows;
    platform::WindowId foreground = windows.foreground_window();
    platform::ProcessId process = foreground == platform::no_window ? 0 : windows.window_process(foreground);
    // Opening the panel while a window of this program is in front keeps where the user came from.
    if (foreground != platform::no_window && process != 0 && process != windows.own_process_id()) {
        if (auto state = app.state()) {
            if (auto runtime = state->runtime->lock()) (*runtime)->paste_target = {foreground, process};
        }
    }
    return show_panel_window(app);
}

Status show_panel_window(App& app) {
    if (auto state = app.state()) state->hide_generation->fetch_add(1);
    platform::Window* window = app.platform().shell.window(main_window_label);
    if (!window) return {};
    if (auto st = window->unminimize(); !st) return st;
    if (auto st = place_on_chosen_monitor(app, *window); !st) return st;
    if (auto st = window->show(); !st) return st;
    if (auto st = window->set_focus(); !st) return st;
    (void)app.emit(event::panel_shown);
    return {};
}

Status hide_panel_window(App& app) {
    if (auto state = app.state()) {
        state->hide_generation->fetch_add(1);
        state->pointer_inside->store(false);
    }
    platform::Window* window = app.platform().shell.window(main_window_label);
    if (!window) return {};
    if (auto st = window->hide(); !st) return st;
    (void)app.emit(event::panel_hidden);
    // A hidden panel may wait for hours: the history's page cache is given back, on a worker (the
    // state's lock may be held for a moment), and read again at the next opening.
    if (auto state = app.state()) {
        app.runtime().post_blocking([runtime = state->runtime] {
            auto locked = runtime->lock();
            if (!locked || !(*locked)->store.connected()) return;  // a broken store waits for its next use
            (void)(*locked)->store.use([](HistoryStore& store) {
                release_cache_memory(store);
                return Status{};
            });
        });
    }
    return {};
}

std::expected<bool, std::string> pin_panel(App& app, const AppState& state, bool enabled) {
    bool old = state.panel_pinned->exchange(enabled);
    if (auto registered = app.state()) registered->hide_generation->fetch_add(1);
    if (!enabled) return false;
    if (!show_panel_window(app)) {
        state.panel_pinned->store(old);
        return std::unexpected(std::string(pin_failed_text));
    }
    return true;
}

namespace {

enum class Toggled { nothing, opened, hidden };

Toggled toggle_now(App& app) {
    platform::Window* window = app.platform().shell.window(main_window_label);
    if (!window) return Toggled::nothing;
    auto focused = window->is_focused();
    if (focused && *focused) {
        (void)hide_panel_window(app);
        return Toggled::hidden;
    }
    (void)open_panel(app);
    return Toggled::opened;
}

// On the main thread, once a worker has had the lock: every press that waited toggles, in order.
// The desktop reports a new focus only later, so after the first toggle each one undoes the last.
void run_waiting_presses(App& app, bool active) {
    const std::size_t presses = std::exchange(app.process_wide().waiting_panel_presses, 0);
    if (!active || presses == 0) return;
    Toggled last = toggle_now(app);
    for (std::size_t press = 1; press < presses && last != Toggled::nothing; ++press) {
        if (last == Toggled::opened) {
            (void)hide_panel_window(app);
            last = Toggled::hidden;
        } else {
            (void)open_panel(app);
            last = Toggled::opened;
        }
    }
}

}  // namespace

void toggle_panel(App& app, std::string_view shortcut, platform::HotKeyState key_state) {
    if (key_state != platform::HotKeyState::pressed) return;
    auto state = app.state();
    if (!state) return;
    std::size_t& waiting = app.process_wide().waiting_panel_presses;
    // Behind a press that waits: this one waits too, so that the presses toggle in their order.
    if (waiting > 0) {
        ++waiting;
        return;
    }
    {
        auto runtime = state->runtime->try_lock();
        if (!runtime && runtime.error() == LockFailure::busy) {
            // A worker holds the state (a capture, a search, the start-up): the main thread does not
            // wait for it, a blocking worker does, and the press is not lost.
            waiting = 1;
            app.runtime().post_blocking([&app, runtime = state->runtime, shortcut = std::string(shortcut)] {
                bool active = false;
                {
                    auto locked = runtime->lock();
                    if (locked && app.process_wide().ended.load()) return;
                    active = locked && (*locked)->active_shortcut == shortcut;
                }
                (void)app.platform().shell.post_to_main([&app, active] { run_waiting_presses(app, active); });
            });
            return;
        }
        if (!runtime || (*runtime)->active_shortcut != shortcut) return;
    }
    (void)toggle_now(app);
}

}  // namespace quorvel::desktop::shell
