/*
 * Checks the tray through a faked desktop: what is shown, what clicks and menu choices do, and how
 * start-up goes on without a tray host. The icon is compared pixel by pixel with a second drawing
 * made from a table of bands. The pause tests compare the runtime state, the stored settings and
 * the events sent to the page, once with a working store and once with failing writes and an
 * unusable lock. Each test starts its own program, so no state passes between them.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fault_vfs.hpp"
#include "shell/panel.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::shell {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayEventKind;
using platform::TrayIconEvent;
using testing::Desktop;

// The icon as its design gives it: per band of rows, the coloured column ranges.
struct Band {
    // Rows and columns are inclusive at both ends, so {4, 6} is three rows; a band without columns
    // is fully transparent.
    int first_row, last_row;
    std::vector<std::pair<int, int>> columns;
};
const std::vector<Band> icon_design{
    {0, 3, {}},
    {4, 6, {{7, 24}}},
    {7, 10, {{7, 9}, {13, 19}, {22, 24}}},
    {11, 24, {{7, 9}, {22, 24}}},
    {25, 27, {{7, 24}}},
    {28, 31, {}},
};

// Draws from the table instead of calling draw_tray_icon, so a slip in the row conditions there
// shows up as a difference.
platform::RgbaImage icon_from_design() {
    platform::RgbaImage image{32, 32, Bytes(32 * 32 * 4, 0)};
    for (const Band& band : icon_design) {
        for (int row = band.first_row; row <= band.last_row; ++row) {
            for (auto [first, last] : band.columns) {
                for (int column = first; column <= last; ++column) {
                    // The last painted pixel, row 27 and column 24, starts at (27 * 32 + 24) * 4 =
                    // 3552, inside the 4096 bytes.
                    std::size_t at = std::size_t(row * 32 + column) * 4;
                    image.pixels[at] = 0x2d;
                    image.pixels[at + 1] = 0x84;
                    image.pixels[at + 2] = 0xf4;
                    image.pixels[at + 3] = 0xff;
                }
            }
        }
    }
    return image;
}

// Reads the store and not the settings in memory, which shows what a save really wrote. It takes
// the runtime lock, so the caller must not hold it.
Settings stored_settings(Desktop& desk) {
    auto runtime = desk.state().runtime->lock();
    return *(*runtime)->store.use([](HistoryStore& s) { return load_settings(s); });
}

TEST(TrayTest, IconAndMenuAsTheDesktopShowsThem) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    const auto& shown = desk.world().tray.shown();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, "main-tray");
    EXPECT_EQ(shown->tooltip, "Quorvel · 本地剪贴板历史");
    EXPECT_FALSE(shown->menu_on_left_click);
    const std::vector<platform::TrayMenuItem> menu{
        {"show", "打开剪贴板"}, {"pause", "暂停 / 恢复记录"}, {"quit", "退出 Quorvel"}};
    EXPECT_EQ(shown->menu, menu);

    const platform::RgbaImage expected = icon_from_design();
    ASSERT_EQ(shown->image.width, 32u);
    ASSERT_EQ(shown->image.height, 32u);
    // The sizes are asserted before the loop, which reads 1024 pixels of four bytes from both
    // images.
    ASSERT_EQ(shown->image.pixels.size(), expected.pixels.size());
    for (std::size_t pixel = 0; pixel < 1024; ++pixel) {
        ASSERT_TRUE(std::equal(expected.pixels.begin() + std::ptrdiff_t(pixel * 4),
                               expected.pixels.begin() + std::ptrdiff_t(pixel * 4 + 4),
                               shown->image.pixels.begin() + std::ptrdiff_t(pixel * 4)))
            << "row " << pixel / 32 << ", column " << pixel % 32;
    }
}

TEST(TrayTest, OnlyALeftButtonReleaseOpensThePanel) {
    struct Case {
        TrayIconEvent event;
        bool opens;
    };
    const std::vector<Case> cases{
        {{TrayEventKind::click, MouseButton::left, ButtonState::released}, true},
        {{TrayEventKind::click, MouseButton::left, ButtonState::pressed}, false},
        {{TrayEventKind::click, MouseButton::right, ButtonState::released}, false},
        {{TrayEventKind::click, MouseButton::middle, ButtonState::released}, false},
        {{TrayEventKind::double_click, MouseButton::left, ButtonState::released}, false},
        {{TrayEventKind::enter}, false},
        {{TrayEventKind::move}, false},
        {{TrayEventKind::leave}, false},
    };
    // A new desktop for each event starts with a hidden panel, so an opening in one row cannot
    // make a later row pass.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        Desktop desk;
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        desk.world().tray.click(cases[n].event);
        EXPECT_EQ(desk.world().shell.main_window()->visible(), cases[n].opens);
    }
}

TEST(TrayTest, ShowAndQuit) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    desk.world().tray.choose("show");
    EXPECT_TRUE(desk.world().shell.main_window()->visible());
    // An unknown id has to be ignored; the exit code is still unset afterwards.
    desk.world().tray.choose("no-such-item");
    EXPECT_EQ(desk.world().shell.exit_code(), std::nullopt);
    desk.world().tray.choose("quit");
    EXPECT_EQ(desk.world().shell.exit_code(), 0);
}

// The first choice is expected to pause and the second to resume. Each one saves the setting,
// moves last_sequence to the clipboard's current number and sends one settings_changed, which
// makes two in all.
TEST(TrayTest, PauseTwiceSavesTwiceAndResetsTheBaselineEachTime) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    auto& world = desk.world();
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused);
        world.clipboard.copy_text(u"copied before the choice");
        // Read after the copy and before the choice, so the baseline has to include text copied
        // just before.
        const auto sequence = world.clipboard.sequence_number();
        world.tray.choose("pause");
        // Comes before the guard below, because stored_settings takes the same lock.
        EXPECT_EQ(stored_settings(desk).paused, paused);
        auto runtime = desk.state().runtime->lock();
        EXPECT_EQ((*runtime)->settings.paused, paused);
        EXPECT_EQ((*runtime)->last_sequence, sequence);
    }
    EXPECT_EQ(world.shell.count("settings_changed"), 2u);
}

TEST(TrayTest, PauseThatCannotBeSavedOrLockedChangesNothingButStillTellsThePage) {
    using namespace quorvel::testing;
    Desktop desk;
    AppOptions options;
    // Opens the database through the fault layer, so that arm_fault can reach the store's file
    // writes.
    options.open_store = [](const std::filesystem::path& path, DatabaseKey key) {
        return open_store(fault_vfs_uri(path), key);
    };
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, options));
    const auto baseline = (*desk.state().runtime->lock())->last_sequence;
    // The copy is captured before the fault is armed, so its store write cannot take the fault nor
    // its success clear the pause's error afterwards.
    const auto reports = desk.world().shell.count("capture_status_changed");
    // Something is copied after the baseline was read, so a pause that moved last_sequence despite
    // its failure would be noticed.
    desk.world().clipboard.copy_text(u"later");
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] { return desk.world().shell.count("capture_status_changed") > reports; }));

    // Fails the first write and, being persistent, the ones after it, so a repeated attempt cannot
    // save the pause either.
    arm_fault({.op = FileOp::write, .nth = 1, .result = SQLITE_IOERR_WRITE, .mode = FaultMode::persistent});
    desk.world().tray.choose("pause");
    // Ends the fault before the checks, which read the store again.
    disarm_fault();
    {
        auto runtime = desk.state().runtime->lock();
        EXPECT_FALSE((*runtime)->settings.paused);
        EXPECT_EQ((*runtime)->last_sequence, baseline);
        EXPECT_EQ((*runtime)->last_error, "暂停状态保存失败，请重试");
    }
    EXPECT_FALSE(stored_settings(desk).paused);
    // The failed choice has sent one event, and the choice with the unusable lock below has to
    // bring the count to two.
    EXPECT_EQ(desk.world().shell.count("settings_changed"), 1u);

    // A holder that failed leaves the lock unusable: nothing changes, the page is told all the same.
    try {
        auto held = desk.state().runtime->lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
    desk.world().tray.choose("pause");
    EXPECT_EQ(desk.world().shell.count("settings_changed"), 2u);
}

// Without a notification area the program runs on: the shortcut and a second launch still open
// the panel. Only a real failure to create the icon ends start-up.
TEST(TrayTest, ADesktopWithoutATrayHostIsNoStartUpFailure) {
    Desktop desk;
    auto& world = desk.world();
    world.tray.set_no_tray_host(true);
    ASSERT_TRUE(desk.start({"quorvel", "--background"})) << world.error_output();
    // The shortcut is the way in that is left here, so the press below has to find it registered
    // although no icon was created.
    EXPECT_FALSE(world.tray.shown());
    ASSERT_TRUE(desk.wait_until_idle());
    ASSERT_TRUE(world.hot_keys.press(*parse_shortcut("Ctrl+Shift+V")));
    EXPECT_TRUE(world.shell.main_window()->visible());

    // Hides the panel that the press opened; otherwise its visibility at the end would prove
    // nothing about the second launch.
    ASSERT_TRUE(hide_panel_window(desk.app()));
    // The second launch ends at once with code 0, and the running program opens its panel when its
    // main thread is pumped.
    EXPECT_EQ(start_app(world.platform(), {"quorvel"}).exit_code, 0);
    world.shell.pump();
    EXPECT_TRUE(world.shell.main_window()->visible());
}

}  // namespace
}  // namespace quorvel::desktop::shell
