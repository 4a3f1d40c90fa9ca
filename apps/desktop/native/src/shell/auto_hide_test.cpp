#include "shell/auto_hide.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/fake/fake_desktop.hpp"
#include "shell/panel.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::shell {
namespace {

using platform::WindowEventKind;
using platform::fake::FakeWindowSystem;

constexpr platform::WindowId editor = 77;
constexpr platform::WindowId own_window = 50;
constexpr platform::WindowId own_dialog = 51;

// The program with its panel shown and focused, the editor of another process behind it.
struct Session {
    Session() {
        auto& windows = desk.world().windows;
        windows.add_window(editor, 900);
        windows.add_window(own_window, FakeWindowSystem::own_process);
        // Reported as another process's window, but owned by one of ours.
        windows.add_window(own_dialog, 777, own_window);
        windows.focus(editor);
        started = desk.start() && panel().visible() && panel().focused();
        // The capture worker and "cloud-sync" wait on the clock all the time (timed waits); the hide
        // job is the one thread that sleeps on it.
        started = started && desk.world().clock.wait_for_sleepers(1);
        idle_sleeping = desk.world().clock.sleeping();
    }

    // Waits until the pending hide's job sleeps on the clock.
    bool wait_for_hide_job() { return desk.world().clock.wait_for_sleeping(idle_sleeping + 1); }

    platform::fake::FakeWindow& panel() { return *desk.world().shell.main_window(); }

    // The panel loses the focus to whatever window is in front.
    void lose_focus() {
        panel().set_state(true, false, false);
        desk.world().shell.fire("main", {WindowEventKind::focus_changed, false});
    }

    // The pending hide runs its course: 2 s pass, the worker's check runs, then the main thread's.
    void let_two_seconds_pass() {
        EXPECT_TRUE(wait_for_hide_job());
        desk.world().clock.advance(auto_hide_delay);
        desk.app().stop();  // every blocking job has ended
        desk.world().shell.pump();
    }

    testing::Desktop desk;
    bool started = false;
    std::size_t idle_sleeping = 0;
};

TEST(AutoHideTest, TwoSecondsAfterTheFocusWentToAnotherProcessThePanelHides) {
    Session s;
    ASSERT_TRUE(s.started);
    s.lose_focus();
    ASSERT_TRUE(s.wait_for_hide_job());
    s.desk.world().clock.advance(auto_hide_delay - std::chrono::milliseconds(1));
    s.desk.world().shell.pump();
    EXPECT_TRUE(s.panel().visible()) << "not before the 2 s";
    s.desk.world().shell.clear_events();
    s.let_two_seconds_pass();
    EXPECT_FALSE(s.panel().visible());
    EXPECT_EQ(s.desk.world().shell.count("panel_hidden"), 1u);
    EXPECT_EQ(s.desk.world().clock.sleeps().back(), auto_hide_delay);
}

TEST(AutoHideTest, WhatKeepsThePanel) {
    using Step = std::function<void(Session&)>;
    struct Case {
        const char* id;
        Step before;  // before the focus is lost
        Step during;  // within the 2 s
    };
    auto nothing = [](Session&) {};
    const std::vector<Case> cases{
        {"focus_came_back", nothing,
         [](Session& s) {
             s.panel().set_state(true, true, false);
             s.desk.world().shell.fire("main", {WindowEventKind::focus_changed, true});
         }},
        {"pointer_over_the_panel", nothing,
         [](Session& s) {
             s.desk.world().shell.set_pointer({{1484.5, 1023.9}});
         }},
        {"pointer_inside_reported_by_the_page", nothing,
         [](Session& s) { s.desk.call("set_panel_pointer_inside", R"({"inside":true})"); }},
        // Shown again, then the focus went elsewhere without an event: only the counter keeps it.
        {"shown_again", nothing,
         [](Session& s) {
             ASSERT_TRUE(show_panel_window(s.desk.app()));
             s.panel().set_state(true, false, false);
         }},
        {"own_dialog_in_front_by_its_root_owner",
         [](Session& s) { s.desk.world().windows.focus(own_dialog); }, nothing},
        {"no_window_in_front", [](Session& s) { s.desk.world().windows.close_window(editor); }, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Session s;
        ASSERT_TRUE(s.started);
        c.before(s);
        s.lose_focus();
        c.during(s);
        s.desk.world().shell.clear_events();
        s.let_two_seconds_pass();
        EXPECT_TRUE(s.panel().visible());
        EXPECT_EQ(s.desk.world().shell.count("panel_hidden"), 0u);
    }
}

TEST(AutoHideTest, APinnedPanelSchedulesNoHide) {
    Session s;
    ASSERT_TRUE(s.started);
    ASSERT_EQ(testing::json_of(s.desk.call("set_panel_pinned", R"({"enabled":true})")), "true");
    auto generation = s.desk.state().hide_generation->load();
    s.lose_focus();
    EXPECT_EQ(s.desk.state().hide_generation->load(), generation);
    s.desk.world().clock.advance(auto_hide_delay);
    s.desk.app().stop();
    s.desk.world().shell.pump();
    EXPECT_TRUE(s.panel().visible());
}

// The worker's check has passed and its job waits for the main thread; a newer schedule in between
// makes that job stale, and only the newer one hides the panel, 2 s later.
TEST(AutoHideTest, TheMainThreadChecksTheCounterAgain) {
    Session s;
    ASSERT_TRUE(s.started);
    auto& shell = s.desk.world().shell;
    s.lose_focus();
    ASSERT_TRUE(s.wait_for_hide_job());
    s.desk.world().clock.advance(auto_hide_delay);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell.queued() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(shell.queued(), 1u);

    s.lose_focus();
    shell.pump();
    EXPECT_TRUE(s.panel().visible());
    s.let_two_seconds_pass();
    EXPECT_FALSE(s.panel().visible());
}

}  // namespace
}  // namespace quorvel::desktop::shell
