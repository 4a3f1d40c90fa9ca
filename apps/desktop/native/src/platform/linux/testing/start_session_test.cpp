// Start-up of the real shell and program on a private desktop: when the core's handlers go live.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/context.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/panel_web_view.hpp"
#include "platform/linux/panel_window.hpp"
#include "platform/linux/testing/desktop_session.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

class ShellSetupTest : public DesktopSessionTest, public ::testing::WithParamInterface<bool> {};

// Setup shows the panel, waits until the window manager has focused it and asks the page to call a
// command, all while it runs: none of it may reach the core's handlers, and after a failed setup
// nothing ever does.
TEST_P(ShellSetupTest, HandlersAreLiveOnlyAfterASuccessfulSetup) {
    const bool setup_succeeds = GetParam();
    GtkShell shell({.web_extension_folder = QUORVEL_WEB_EXTENSION_DIR});
    int window_events = 0, window_events_in_setup = 0, invocations = 0, invocations_in_setup = 0;
    bool in_setup = false, focused_in_setup = false;
    std::string answer_in_setup;
    auto panel = [&] { return dynamic_cast<PanelWindow*>(shell.window("main")); };
    auto view = [&] { return panel()->web_view()->view(); };
    auto call_command = [&] {
        return run_in_page(view(), "return await __QUORVEL_IPC__.invoke('get_shortcut_options');");
    };
    auto focus_panel = [&] {
        (void)panel()->show();
        (void)panel()->set_focus();
        return pump_main_loop_until([&] { return gtk_window_is_active(panel()->gtk_window()) != FALSE; });
    };

    platform::ShellHandlers handlers{
        [&]() -> Status {
            in_setup = true;
            focused_in_setup = focus_panel();
            pump_main_loop_until(
                [&] { return run_in_page(view(), "return typeof __QUORVEL_IPC__;") == "\"object\""; });
            answer_in_setup = call_command();
            in_setup = false;
            if (!setup_succeeds) return fail("setup failed on purpose");
            return {};
        },
        [&](platform::Invocation invocation) {
            (in_setup ? invocations_in_setup : invocations)++;
            invocation.reply->resolve_json(R"(["answered"])");
        },
        [&](platform::Window&, const platform::WindowEvent&) {
            (in_setup ? window_events_in_setup : window_events)++;
            return true;
        },
    };
    auto started = shell.start(desktop::call_build_app_context().shell, std::move(handlers));
    EXPECT_EQ(started.has_value(), setup_succeeds);
    ASSERT_TRUE(focused_in_setup) << "the window manager focused the panel during setup";
    EXPECT_EQ(window_events_in_setup, 0);
    EXPECT_EQ(invocations_in_setup, 0);
    EXPECT_EQ(answer_in_setup, "\"rejected: The program is not ready yet\"");

    // After setup: a hide and a new focus, and the page's call again.
    (void)panel()->hide();
    pump_main_loop_until([] { return false; }, 300ms);
    ASSERT_TRUE(focus_panel());
    std::string answer = call_command();
    pump_main_loop_until([] { return false; }, 300ms);
    if (setup_succeeds) {
        EXPECT_GT(window_events, 0);
        EXPECT_GE(invocations, 1);
        EXPECT_EQ(answer, R"(["answered"])");
    } else {
        EXPECT_EQ(window_events, 0);
        EXPECT_EQ(invocations, 0);
        EXPECT_EQ(answer, "\"rejected: The program is not ready yet\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Setup, ShellSetupTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Succeeds" : "Fails"; });

}  // namespace
}  // namespace quorvel::linux_desktop::testing
