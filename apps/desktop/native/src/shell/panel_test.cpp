/*
 * Checks where the panel ends up, using a fake shell whose monitors, pointer and failing calls are
 * set by the test. Starting the desktop without "--background" shows the panel, so for the first
 * placement monitors and pointer must be set before the start. Tests that need a hidden panel
 * start in the background and show it themselves. Moves and scale changes are fired as window
 * events, and the shell is then pumped so that the placement runs before the position is read.
 */
#include "shell/panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "testing/desktop.hpp"

namespace quorvel::desktop::shell {
namespace {

using platform::Monitor;
using platform::Position;
using platform::Size;
using platform::WindowEventKind;
using testing::Desktop;

// At scale 1 the corner is x = 1920 - 16 - 420 = 1484 and y = 1040 - 16 - 460 = 564, the position
// most tests here expect.
const Monitor full_hd{{0, 0}, {1920, 1040}, 1.0};

// Counts exact matches in the window's record of calls, so a test can tell that a call was not
// made again even when its result would look the same.
std::size_t count_of(const std::vector<std::string>& changes, std::string_view change) {
    return std::size_t(std::count(changes.begin(), changes.end(), change));
}

TEST(PanelPlacementTest, ShowingPutsThePanelInTheCornerOfTheChosenMonitor) {
    struct Case {
        const char* id;
        std::vector<Monitor> monitors;
        std::size_t primary;
        std::optional<platform::PointerPosition> pointer;
        Size size;
        Position position;
    };
    // Scale 2 doubles the panel to 840 x 920 and the margin to 32. The corner is then x = 1920 +
    // 2560 - 32 - 840 = 3608 and y = 1400 - 32 - 920 = 448, clearly apart from the first
    // monitor's.
    const Monitor second{{1920, 0}, {2560, 1400}, 2.0};
    // At scale 1.5 the margin is 24, so x = 1920 - 24 - 630 = 1266. The 400 pixel wide area leaves
    // 400 - 2 * 16 = 368 for the panel. The 20 pixel area has no room between its margins: the
    // size falls to 1 x 1 and the position is one margin in from the start, 10 + 16 = 26 and 20 +
    // 16 = 36. The last two pointer rows put the primary monitor second in the list, so taking the
    // first entry would fail.
    const std::vector<Case> cases{
        {"scale_1", {full_hd}, 0, std::nullopt, {420, 460}, {1484, 564}},
        {"scale_1_5", {{{0, 0}, {1920, 1040}, 1.5}}, 0, std::nullopt, {630, 690}, {1266, 326}},
        {"narrow_work_area", {{{0, 0}, {400, 1040}, 1.0}}, 0, std::nullopt, {368, 460}, {16, 564}},
        {"work_area_smaller_than_the_margins",
         {{{10, 20}, {20, 20}, 1.0}},
         0,
         std::nullopt,
         {1, 1},
         {26, 36}},
        {"pointer_on_second_monitor", {full_hd, second}, 0, {{2500, 700}}, {840, 920}, {3608, 448}},
        {"pointer_on_no_monitor_gives_the_primary",
         {full_hd, second},
         1,
         {{-500, -500}},
         {840, 920},
         {3608, 448}},
        {"no_pointer_gives_the_primary", {second, full_hd}, 1, std::nullopt, {420, 460}, {1484, 564}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Desktop desk;
        desk.world().shell.set_monitors(c.monitors, c.primary);
        desk.world().shell.set_pointer(c.pointer);
        ASSERT_TRUE(desk.start()) << desk.world().error_output();
        auto* window = desk.world().shell.main_window();
        EXPECT_TRUE(window->visible());
        EXPECT_EQ(window->size(), c.size);
        EXPECT_EQ(window->position(), c.position);
    }
}

TEST(PanelPlacementTest, APlacedPanelIsNotMovedAgainAndWithoutMonitorsItIsShownWhereItIs) {
    Desktop desk;
    ASSERT_TRUE(desk.start());
    auto* window = desk.world().shell.main_window();
    // Taken after the start has already placed the panel; the second show may add calls, but none
    // that move or resize.
    auto before = window->changes();
    ASSERT_TRUE(show_panel_window(desk.app()));
    auto after = window->changes();
    EXPECT_EQ(count_of(after, "set_outer_position"), count_of(before, "set_outer_position"));
    EXPECT_EQ(count_of(after, "set_inner_size"), count_of(before, "set_inner_size"));

    Desktop bare;
    // With neither a pointer's monitor, a primary one nor the window's own, placement is skipped
    // and counts as success, so the show goes on.
    bare.world().shell.set_monitors({});
    ASSERT_TRUE(bare.start());
    EXPECT_TRUE(bare.world().shell.main_window()->visible());
    EXPECT_EQ(bare.world().shell.main_window()->position(), (Position{0, 0}));
}

TEST(PanelPlacementTest, AFailingStepEndsTheShowWithItsError) {
    // These are the calls whose failure must stop the show. The window's own monitor is among them
    // although a primary one exists, because it is queried in every case.
    for (const char* failing : {"primary_monitor", "window.current_monitor", "window.outer_position",
                                "window.set_outer_position", "window.inner_size", "window.set_inner_size"}) {
        SCOPED_TRACE(failing);
        Desktop desk;
        // Started in the background so that the panel is still hidden; otherwise the visibility
        // check below could not tell whether the failed show had stopped in time.
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        // Another scale than the window was made for: both the position and the size change.
        desk.world().shell.set_monitors({{{0, 0}, {1920, 1040}, 1.5}});
        desk.world().shell.failures().fail(failing);
        auto shown = show_panel_window(desk.app());
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().message, "fake " + std::string(failing) + " failed");
        // Placement comes before the window is shown and the event is emitted, so a failure there
        // leaves no trace of either.
        EXPECT_FALSE(desk.world().shell.main_window()->visible());
        EXPECT_EQ(desk.world().shell.count("panel_shown"), 0u);
    }
    // The pointer's monitor is only a preference.
    for (const char* failing : {"pointer_position", "monitor_from_point"}) {
        SCOPED_TRACE(failing);
        Desktop desk;
        // The pointer is on a monitor, so without the injected failure it would be used. With it,
        // the choice falls to the primary monitor and the start still succeeds.
        desk.world().shell.set_pointer({{100, 100}});
        desk.world().shell.failures().fail(failing);
        ASSERT_TRUE(desk.start());
        EXPECT_EQ(desk.world().shell.main_window()->position(), (Position{1484, 564}));
    }
}

// After a move or a scale change a pinned panel goes back to its corner; an unpinned one is only
// fitted into the work area.
TEST(PanelPlacementTest, MovesAndScaleChangesKeepThePanelInsideTheWorkArea) {
    struct Case {
        const char* id;
        bool pinned;
        WindowEventKind event;
        Position dropped;
        Position placed;
    };
    // An unpinned panel may have its top-left corner anywhere from (16, 16) to (1484, 564) on this
    // monitor. (300, 200) lies inside and stays, (1800, 900) is cut back to the upper end and
    // (-50, 5) raised to the lower one. The pinned row starts from the same inside point, so only
    // the pin explains its return to the corner.
    const std::vector<Case> cases{
        {"pinned_moved", true, WindowEventKind::moved, {300, 200}, {1484, 564}},
        {"unpinned_moved_stays", false, WindowEventKind::moved, {300, 200}, {300, 200}},
        {"unpinned_scale_inside", false, WindowEventKind::scale_factor_changed, {300, 200}, {300, 200}},
        {"unpinned_scale_past_the_corner",
         false,
         WindowEventKind::scale_factor_changed,
         {1800, 900},
         {1484, 564}},
        {"unpinned_scale_past_the_top_left",
         false,
         WindowEventKind::scale_factor_changed,
         {-50, 5},
         {16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Desktop desk;
        ASSERT_TRUE(desk.start());
        auto& shell = desk.world().shell;
        if (c.pinned) {
            // Pinned through the command before the move: pinning also shows and places the panel,
            // and would undo a position set earlier.
            ASSERT_EQ(testing::json_of(desk.call("set_panel_pinned", R"({"enabled":true})")), "true");
        }
        // Stands for the user's drag: the position changes first and the event reports it
        // afterwards.
        shell.main_window()->move_to(c.dropped);
        shell.fire("main", {c.event});
        // Runs the main-thread work queued so far; without it the position could be read before
        // the placement has happened.
        shell.pump();
        EXPECT_EQ(shell.main_window()->position(), c.placed);
        EXPECT_EQ(shell.main_window()->size(), (Size{420, 460}));
    }
}

}  // namespace
}  // namespace quorvel::desktop::shell
