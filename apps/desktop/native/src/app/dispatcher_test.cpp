/*
 * Drives the command bridge and the window callback through a started desktop with a fake shell.
 * desk.call gives a command's answer, which json_of and error_of unpack, and shell().fire delivers
 * window events. The tests then check AppState and the events the shell recorded, so they cover
 * both what the page is told and what changed. Some steps build on earlier ones in the same test,
 * such as pinning before a close.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_table.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop {
namespace {

using platform::WindowEvent;
using platform::WindowEventKind;
using testing::Desktop;
using testing::error_of;
using testing::json_of;

class DispatcherTest : public ::testing::Test {
  protected:
    // An ASSERT failure here keeps the test body from running on a desktop that did not start.
    void SetUp() override { ASSERT_TRUE(desk.start({"quorvel", "--background"})); }
    platform::fake::FakeShell& shell() { return desk.world().shell; }
    Desktop desk;
};

TEST_F(DispatcherTest, NamesMatchExactlyOrGetTheUnknownCommandError) {
    // Pins the table size, so a row added or dropped has to be matched here.
    EXPECT_EQ(commands::command_table().size(), 48u);
    // Wrong case, a trailing space, a bare prefix and an extra suffix each miss, as the lookup
    // neither trims nor folds nor matches in part.
    for (const char* name : {"QUERY_HISTORY", "query_history ", "get", "set_panel_pointer_inside_x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(desk.call(name)), "command " + std::string(name) + " not found");
    }
    // So does a row whose command is not built yet.
    for (const commands::CommandEntry& entry : commands::command_table()) {
        // Looks for the first task row without a start function; if every task has one, the loop
        // checks nothing.
        if (entry.kind != commands::CommandKind::task || entry.start) continue;
        EXPECT_EQ(error_of(desk.call(entry.name)), "command " + std::string(entry.name) + " not found");
        break;
    }
}

TEST_F(DispatcherTest, InlineCommandsAnswerAtOnce) {
    struct Case {
        const char* command;
        const char* arguments;
        std::string json;
    };
    // The last case also shows that an unknown argument is ignored.
    const std::vector<Case> cases{
        {"get_shortcut_options", "{}", R"(["Ctrl+Shift+V","Ctrl+Alt+V","Alt+Shift+V","Ctrl+Shift+Space"])"},
        {"get_panel_pinned", "{}", "false"},
        {"set_panel_pinned", R"({"enabled":false})", "false"},
        {"set_panel_pointer_inside", R"({"inside":true})", "null"},
        {"set_panel_pointer_inside", R"({"inside":false,"extra":1})", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.arguments);
        auto answer = shell().call_async(c.command, c.arguments);
        ASSERT_TRUE(shell().answered(answer)) << "an inline command answers before the dispatcher returns";
        EXPECT_EQ(json_of(*answer), c.json);
    }
    EXPECT_EQ(shell().count("panel_shown"), 0u) << "unpinning shows nothing";
}

TEST_F(DispatcherTest, InlineArgumentErrorsChangeNothing) {
    struct Case {
        const char* command;
        const char* arguments;
        const char* error;
    };
    // A missing key, a wrong type and an explicit null are told apart in the text; null is
    // reported as a found type, not as a missing key.
    const std::vector<Case> cases{
        {"set_panel_pinned", "{}",
         "invalid args `enabled` for command `set_panel_pinned`: command set_panel_pinned missing required "
         "key enabled"},
        {"set_panel_pinned", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_panel_pinned`: invalid type for `enabled`: expected a "
         "boolean, "
         "found a string"},
        {"set_panel_pointer_inside", R"({"inside":null})",
         "invalid args `inside` for command `set_panel_pointer_inside`: invalid type for `inside`: expected "
         "a "
         "boolean, found null"},
        {"cloud_pair_activity", "{}",
         "invalid args `active` for command `cloud_pair_activity`: command cloud_pair_activity missing "
         "required key "
         "active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.arguments);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), c.error);
    }
    // A "yes" taken as true would show up here as a set pin.
    EXPECT_FALSE(desk.state().panel_pinned->load());
    EXPECT_FALSE(desk.state().pointer_inside->load());
}

TEST_F(DispatcherTest, PinningShowsThePanelOrRestoresThePin) {
    EXPECT_EQ(json_of(desk.call("set_panel_pinned", R"({"enabled":true})")), "true");
    EXPECT_TRUE(desk.state().panel_pinned->load());
    EXPECT_EQ(shell().count("panel_shown"), 1u);

    // Unpins first, so that the failed attempt starts from an unpinned panel and the false checked
    // at the end is the restored value.
    EXPECT_EQ(json_of(desk.call("set_panel_pinned", R"({"enabled":false})")), "false");
    shell().failures().fail("window.show", 1);
    EXPECT_EQ(error_of(desk.call("set_panel_pinned", R"({"enabled":true})")), "无法固定面板，请重试");
    EXPECT_FALSE(desk.state().panel_pinned->load());
}

TEST_F(DispatcherTest, PointerInsideCancelsPendingHides) {
    // The generation is a running counter, so the test compares with its value before the call
    // rather than a fixed number.
    auto generation = desk.state().hide_generation->load();
    desk.call("set_panel_pointer_inside", R"({"inside":true})");
    EXPECT_TRUE(desk.state().pointer_inside->load());
    EXPECT_EQ(desk.state().hide_generation->load(), generation + 1);
}

TEST_F(DispatcherTest, CloudInlineCommandsWithoutTheCloudComponent) {
    // A session file that does not unprotect keeps the cloud component from starting.
    std::ofstream(desk.data_folder() / "cloud-session.dpapi") << "not a protected blob";
    // The session file matters at start-up, so the desktop has to start again to meet it.
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    ASSERT_FALSE(desk.app().cloud_state());
    EXPECT_EQ(error_of(desk.call("cloud_sync_now")), "云端组件未启动");
    EXPECT_EQ(error_of(desk.call("cloud_pair_activity", R"({"active":true})")), "云端组件未启动");
}

TEST_F(DispatcherTest, WindowEventsOfThePanel) {
    auto* window = shell().main_window();
    // Pinning shows the window, so the close below has something to hide; clearing then drops the
    // events of the pinning itself.
    desk.call("set_panel_pinned", R"({"enabled":true})");
    shell().clear_events();

    // Closing only hides it.
    EXPECT_TRUE(shell().fire("main", {WindowEventKind::close_requested}));
    EXPECT_FALSE(window->visible());
    EXPECT_EQ(shell().count("panel_hidden"), 1u);

    // Minimizing reports the panel hidden, then its geometry.
    shell().clear_events();
    window->set_state(true, false, true);
    shell().fire("main", {WindowEventKind::resized});
    auto events = shell().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "panel_hidden");
    EXPECT_EQ(events[1].name, "panel_geometry_changed");
    EXPECT_EQ(events[1].payload, "null");

    // Focus gained cancels a pending hide; another window's events are ignored.
    auto generation = desk.state().hide_generation->load();
    shell().fire("main", {WindowEventKind::focus_changed, true});
    EXPECT_EQ(desk.state().hide_generation->load(), generation + 1);
    // The same event on "main" returned true; here the label check comes first and the close is
    // not prevented.
    EXPECT_FALSE(shell().fire("other", {WindowEventKind::close_requested}));
}

}  // namespace
}  // namespace quorvel::desktop
