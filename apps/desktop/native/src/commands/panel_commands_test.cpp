// "get_autostart", "set_autostart" and "hide_panel" as the page calls them.
#include <gtest/gtest.h>

#include "testing/desktop.hpp"

namespace quorvel::desktop::commands {
namespace {

using testing::Desktop;
using testing::error_of;
using testing::json_of;

class PanelCommandsTest : public ::testing::Test {
  protected:
    // Started without --background, unlike the link tests: the hide test needs the main window to
    // be visible at the beginning.
    void SetUp() override { ASSERT_TRUE(desk.start()); }
    platform::fake::FakeStartAtLogin& login() { return desk.world().start_at_login; }
    Desktop desk;
};

TEST_F(PanelCommandsTest, SetAutostartAnswersWhatWasReadBack) {
    struct Step {
        const char* command;
        const char* arguments;
        const char* answer;
    };
    // The steps share one desktop and run in order, each starting from the value the step before
    // left.
    const std::vector<Step> steps{
        {"get_autostart", "{}", "false"},
        {"set_autostart", R"({"enabled":true})", "true"},
        {"get_autostart", "{}", "true"},
        {"set_autostart", R"({"enabled":false})", "false"},
        {"get_autostart", "{}", "false"},
        {"set_autostart", R"({"enabled":false})", "false"},  // nothing left to delete
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.command) + s.arguments);
        EXPECT_EQ(json_of(desk.call(s.command, s.arguments)), s.answer);
    }

    // A value that names another copy of the program is off.
    login().set_executable("/home/user/quorvel");
    // The value is stored while the program has one path and read after it has another. It still
    // exists then, but the answer is false because it names the old path.
    ASSERT_EQ(json_of(desk.call("set_autostart", R"({"enabled":true})")), "true");
    login().set_executable("/opt/quorvel/bin/quorvel");
    EXPECT_EQ(json_of(desk.call("get_autostart")), "false");
}

TEST_F(PanelCommandsTest, AutostartFailuresAnswerTheirTexts) {
    struct Case {
        const char* failing;
        const char* command;
        const char* arguments;
        const char* error;
        bool written;  // whether the value exists afterwards
    };
    // An empty first field injects no failure: those cases are refused for their arguments, before
    // anything is written.
    const std::vector<Case> cases{
        {"set_value", "set_autostart", R"({"enabled":true})", "无法保存开机启动设置", false},
        {"open_for_writing", "set_autostart", R"({"enabled":true})", "fake open_for_writing failed", false},
        // The write went through; only reading it back failed.
        {"value_size", "set_autostart", R"({"enabled":true})", "无法读取开机启动设置", true},
        {"value_size", "get_autostart", "{}", "无法读取开机启动设置", false},
        {"read_value", "get_autostart", "{}", "无法读取开机启动路径", false},
        {"", "set_autostart", "{}",
         "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key "
         "enabled",
         false},
        {"", "set_autostart", R"({"enabled":1})",
         "invalid args `enabled` for command `set_autostart`: invalid type for `enabled`: expected a "
         "boolean, "
         "found an integer",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + " " + c.command);
        // Each case starts without a stored value, so a value found afterwards comes from this
        // case. The get_autostart cases then store one first, to have something whose reading can
        // fail.
        login().set_stored(std::nullopt);
        if (std::string_view(c.command) == "get_autostart") {
            ASSERT_EQ(json_of(desk.call("set_autostart", R"({"enabled":true})")), "true");
        }
        // Taken after the preparation. A failed get_autostart must leave its value alone, so true
        // is expected although written is false. For set_autostart nothing existed, so written
        // alone decides: false for set_value, true for value_size.
        const bool existed = login().stored().has_value();
        // Armed only now, because the preparing set_autostart call would otherwise use up the
        // failure.
        if (*c.failing) login().failures().fail(c.failing, 1);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), c.error);
        // A failure that the call did not reach must not stay armed for the next case.
        login().failures().clear(c.failing);
        EXPECT_EQ(login().stored().has_value(), existed || c.written);
    }
}

TEST_F(PanelCommandsTest, HidePanelHidesOnTheMainThreadAndCancelsAPendingHide) {
    auto& shell = desk.world().shell;
    ASSERT_TRUE(shell.main_window()->visible());
    shell.clear_events();
    // Read before both calls. The check below asks for more than one step: from 5, the counter
    // must reach at least 7 once the pointer call and the hide are done.
    const auto generation = desk.state().hide_generation->load();
    desk.call("set_panel_pointer_inside", R"({"inside":true})");

    EXPECT_EQ(json_of(desk.call("hide_panel")), "null");
    EXPECT_FALSE(shell.main_window()->visible());
    EXPECT_GT(desk.state().hide_generation->load(), generation + 1);
    EXPECT_FALSE(desk.state().pointer_inside->load());
    // Hidden already: answered the same, and the page is told again.
    EXPECT_EQ(json_of(desk.call("hide_panel")), "null");
    // One event for each of the two successful hides since the events were cleared.
    EXPECT_EQ(shell.count("panel_hidden"), 2u);

    // A window that could not be hidden sends no event, so the count stays at 2. A failure to
    // reach the main thread answers the same text.
    shell.failures().fail("window.hide", 1);
    EXPECT_EQ(error_of(desk.call("hide_panel")), "无法隐藏窗口");
    EXPECT_EQ(shell.count("panel_hidden"), 2u);
    shell.failures().fail("post_to_main", 1);
    EXPECT_EQ(error_of(desk.call("hide_panel")), "无法隐藏窗口");
}

}  // namespace
}  // namespace quorvel::desktop::commands
