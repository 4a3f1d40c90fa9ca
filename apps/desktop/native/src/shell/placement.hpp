#pragma once
// Where the panel goes: 420 x 460 logical pixels in the bottom-right corner of a monitor's work
// area, 16 logical pixels from its edges, all in physical pixels (logical times the monitor's
// scale). A work area too small for the panel shrinks it, but never below one pixel, and never
// lets it leave the work area's top-left edge.
#include <cstdint>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::uint32_t panel_width = 420;
inline constexpr std::uint32_t panel_height = 460;
inline constexpr std::int32_t panel_margin = 16;

// The panel's size and the range its top-left corner may take on one monitor: from `lowest` (the
// margin in from the work area's top-left) to `corner` (its place in the bottom-right corner).
struct PanelBounds {
    platform::Size size;
    platform::Position lowest;
    platform::Position corner;
    friend bool operator==(const PanelBounds&, const PanelBounds&) = default;
};

PanelBounds panel_bounds(const platform::Monitor& monitor);

// Sizes the window for `monitor` and puts it in the corner (`anchored`) or keeps it where it is,
// moved only as far as needed to lie inside the bounds. Calls the window only where something
// changes; the position is checked once more after the resize, since a resize may move it. The
// first failing window call ends it with that call's error. Main thread only.
Status place_panel(platform::Window& window, const platform::Monitor& monitor, bool anchored);

// A main-thread job after a move or a change of the scale: places the panel on the monitor it is
// on, back into its corner when it is pinned, else only inside the work area. Failures are
// dropped: the next move or scale change tries again.
void place_panel_on_main_thread(App& app);

}  // namespace quorvel::desktop::shell
