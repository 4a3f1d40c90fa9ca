/*
 * Hides the panel some time after it was left, in two stages. A blocking job sleeps and checks the
 * counter, then a task on the main thread looks at the window, pointer and foreground before
 * hiding. Both stages carry the generation taken at scheduling, so a later bump makes them do
 * nothing.
 */
#include "shell/auto_hide.hpp"

#include "shell/panel.hpp"

namespace quorvel::desktop::shell {

namespace {

bool pointer_over(App& app, platform::Window& window) {
    auto pointer = app.platform().shell.pointer_position();
    auto position = window.outer_position();
    auto size = window.outer_size();
    if (!pointer || !position || !size) return false;
    const double left = position->x;
    const double top = position->y;
    // Left and top edges are inside, right and bottom are not: with left 100 and width 400, x =
    // 499.9 is over the window and x = 500 is not.
    return pointer->x >= left && pointer->y >= top && pointer->x < left + double(size->width) &&
           pointer->y < top + double(size->height);
}

}  // namespace

void schedule_auto_hide(App& app) {
    auto state = app.state();
    // Returns before the counter is bumped, so a call that schedules nothing also leaves a pending
    // hide valid.
    if (!state || state->panel_pinned->load() || state->pointer_inside->load()) return;
    // fetch_add gives the old value, hence the + 1: from 4, this job holds 5, and the next
    // schedule makes it 6, so this one is stale.
    const std::uint64_t generation = state->hide_generation->fetch_add(1) + 1;
    // The state is copied into the job, but app is held by reference and must outlive both the job
    // and the posted task.
    app.runtime().post_blocking([&app, state = *state, generation] {
        app.platform().clock.sleep_for(auto_hide_delay);
        if (state.hide_generation->load() != generation) return;
        (void)app.platform().shell.post_to_main(
            [&app, state, generation] { hide_panel_if_unfocused(app, state, generation); });
    });
}

void hide_panel_if_unfocused(App& app, const AppState& state, std::uint64_t generation) {
    platform::Window* window = app.platform().shell.window(main_window_label);
    if (!window) return;
    const bool over = pointer_over(app, *window);
    auto visible = window->is_visible();
    if (!visible) return;
    if (!*visible || over || state.panel_pinned->load() || state.pointer_inside->load()) return;
    auto focused = window->is_focused();
    if (!focused || *focused) return;
    if (foreground_is_own_process(app.platform().windows)) return;
    // Checked again here: a show, a focus gain or a newer schedule may have come after the worker's
    // check.
    if (state.hide_generation->load() != generation) return;
    (void)hide_panel_window(app);
}

bool foreground_is_own_process(platform::WindowSystem& windows) {
    const platform::WindowId foreground = windows.foreground_window();
    // No foreground window counts as our own, which keeps the panel.
    if (foreground == platform::no_window) return true;
    const platform::ProcessId own = windows.own_process_id();
    if (windows.window_process(foreground) == own) return true;
    return windows.window_process(windows.root_owner(foreground)) == own;
}

}  // namespace quorvel::desktop::shell
