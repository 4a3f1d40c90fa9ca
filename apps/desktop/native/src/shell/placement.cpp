/*
 * Computes the panel's size and allowed positions on a monitor and applies them to the window.
 * Each axis is worked out alone in 64-bit integers and narrowed only at the end, so sums near the
 * 32-bit limits don't overflow. The bounds then serve both a pinned panel, which takes the corner,
 * and an unpinned one, which is clamped between the two ends.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/panel.hpp"

namespace quorvel::desktop::shell {

namespace {

// Rounded half away from zero, then saturated to the signed 32-bit range; not-a-number is 0.
std::int64_t scaled(double logical, double scale) {
    // Not-a-number has to be caught before the clamp, which would pass it through, and the clamp
    // must precede the cast, since converting a double outside the integer's range is undefined.
    double value = std::round(logical * scale);
    if (std::isnan(value)) return 0;
    value = std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
                       double(std::numeric_limits<std::int32_t>::max()));
    return std::int64_t(value);
}

std::int32_t to_i32(std::int64_t value) {
    return std::int32_t(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

struct Axis {
    std::uint32_t length = 0;
    std::int32_t lowest = 0;
    std::int32_t corner = 0;
};

// One axis: the work area starts at `start` and is `extent` long.
Axis fit(std::int64_t start, std::int64_t extent, std::int64_t margin, std::uint32_t logical, double scale) {
    // What is left between two margins: 400 - 2 * 16 = 368. At 1 or less the length is capped at
    // one pixel.
    std::int64_t limit = extent - 2 * margin;
    if (limit < 2) limit = 1;
    // The lower bound of 0 matters for a negative scale, which would otherwise wrap to a huge
    // unsigned length.
    std::int64_t length = std::clamp<std::int64_t>(std::min(scaled(logical, scale), limit), 0,
                                                   std::numeric_limits<std::uint32_t>::max());
    std::int64_t room = extent - length;
    // The margin gives way when space is short: with an extent of 10 and a margin of 16 the length
    // is 1, the room 9, and the panel starts at 9 instead of beyond the area.
    std::int64_t lowest = start + std::min(margin, room < 1 ? 0 : room);
    // Never below `lowest`; the clamp in `place_panel` requires its lower bound not to exceed the
    // upper.
    std::int64_t corner = std::max(start + extent - margin - length, lowest);
    return {std::uint32_t(length), to_i32(lowest), to_i32(corner)};
}

}  // namespace

PanelBounds panel_bounds(const platform::Monitor& monitor) {
    const std::int64_t margin = scaled(panel_margin, monitor.scale);
    Axis x = fit(monitor.position.x, monitor.size.width, margin, panel_width, monitor.scale);
    Axis y = fit(monitor.position.y, monitor.size.height, margin, panel_height, monitor.scale);
    return {{x.length, y.length}, {x.lowest, y.lowest}, {x.corner, y.corner}};
}

Status place_panel(platform::Window& window, const platform::Monitor& monitor, bool anchored) {
    const PanelBounds bounds = panel_bounds(monitor);
    // Read before anything changes, since an unpinned panel's target derives from where it was,
    // not from where a resize may push it.
    auto current = window.outer_position();
    if (!current) return std::unexpected(current.error());
    platform::Position target = bounds.corner;
    if (!anchored) {
        target.x = std::clamp(current->x, bounds.lowest.x, bounds.corner.x);
        target.y = std::clamp(current->y, bounds.lowest.y, bounds.corner.y);
    }
    // Asks for the position afresh at each call, so the second use notices a shift caused by the
    // resize.
    auto move_if_needed = [&]() -> Status {
        auto now = window.outer_position();
        if (!now) return std::unexpected(now.error());
        if (*now != target) return window.set_outer_position(target);
        return {};
    };
    if (auto st = move_if_needed(); !st) return st;
    auto inner = window.inner_size();
    if (!inner) return std::unexpected(inner.error());
    if (*inner != bounds.size) {
        if (auto st = window.set_inner_size(bounds.size); !st) return st;
    }
    return move_if_needed();
}

void place_panel_on_main_thread(App& app) {
    platform::Window* window = app.platform().shell.window(main_window_label);
    if (!window) return;
    auto monitor = window->current_monitor();
    // Two checks: the query may fail, or succeed without finding a monitor. Either way the panel
    // stays put.
    if (!monitor || !*monitor) return;
    auto state = app.state();
    // If this placement itself causes another move event, the next run finds position and size
    // already right and changes nothing, so the two don't chase each other.
    if (!state) return;
    (void)place_panel(*window, **monitor, state->panel_pinned->load());
}

}  // namespace quorvel::desktop::shell
