/*
 * Drives the panel's global shortcut through a faked desktop, from registering the stored choice
 * to the toggling that a key press causes. The first tests decide which combinations other
 * programs hold, then compare the active shortcut, the last error and the registrations. Another
 * registers from worker threads, whose jobs run when the test thread pumps the fake shell. The
 * toggle tests share a fixture that starts the program behind a focused editor window, and
 * HeldState keeps the runtime lock busy to show that a press is not lost and does not block the
 * main thread.
 */
#include "shell/shortcut.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/panel.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::shell {
namespace {

using platform::HotKey;
using platform::HotKeyState;
using testing::Desktop;

// The optional is dereferenced unchecked, so the text must be one of the presets.
HotKey key(std::string_view text) {
    return *parse_shortcut(text);
}

// Saves the shortcut as the user's choice, in the store and in force.
void choose_shortcut(Desktop& desk, const std::string& text) {
    auto runtime = desk.state().runtime->lock();
    // A failed assertion in this void helper ends only the helper; the calling test runs on.
    ASSERT_TRUE(runtime);
    (*runtime)->settings.shortcut = text;
    // The save runs under the same runtime lock as the change above, so memory and store change
    // together for other holders of the lock.
    ASSERT_TRUE(
        (*runtime)->store.use([&](HistoryStore& s) { return save_settings(s, (*runtime)->settings); }));
}

// Takes the runtime lock itself, so a caller lets go of its own guard first. Settings that cannot
// be loaded give a text that equals no shortcut, and the comparison then fails with a readable
// value.
std::string stored_shortcut(Desktop& desk) {
    auto runtime = desk.state().runtime->lock();
    auto settings = (*runtime)->store.use([](HistoryStore& s) { return load_settings(s); });
    return settings ? settings->shortcut : "<unreadable>";
}

// Each row gives the stored text, the combinations held elsewhere and the expected outcome. With
// "Alt+Shift+V" wanted and taken, the default becomes active and is the one registration; with the
// default taken as well, nothing is registered and the active text is the failure text.
TEST(StoredShortcutTest, TakenShortcutsFallBackToTheDefaultWithTheirTexts) {
    struct Case {
        const char* wanted;
        std::vector<const char*> taken;
        const char* active;
        std::optional<std::string> last_error;
        std::vector<const char*> registered;
    };
    const std::vector<Case> cases{
        {"Alt+Shift+V", {}, "Alt+Shift+V", std::nullopt, {"Alt+Shift+V"}},
        {"Ctrl+Shift+Space", {"Alt+Shift+V"}, "Ctrl+Shift+Space", std::nullopt, {"Ctrl+Shift+Space"}},
        {"Alt+Shift+V",
         {"Alt+Shift+V"},
         "Ctrl+Shift+V",
         "Alt+Shift+V 已被占用，暂时使用 Ctrl+Shift+V",
         {"Ctrl+Shift+V"}},
        // Not a preset (case matters), so the default is registered instead.
        {"ctrl+shift+v",
         {},
         "Ctrl+Shift+V",
         "ctrl+shift+v 已被占用，暂时使用 Ctrl+Shift+V",
         {"Ctrl+Shift+V"}},
        // No second attempt of the same combination.
        {"Ctrl+Shift+V",
         {"Ctrl+Shift+V"},
         "快捷键注册失败",
         "Ctrl+Shift+V 已被占用，请从托盘打开面板并修改快捷键",
         {}},
        {"Ctrl+Alt+V",
         {"Ctrl+Alt+V", "Ctrl+Shift+V"},
         "快捷键注册失败",
         "Ctrl+Alt+V 已被占用，请从托盘打开面板并修改快捷键",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        // A fresh desktop for each row keeps taken combinations and saved settings from reaching
        // the next one.
        Desktop desk;
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        auto& hot_keys = desk.world().hot_keys;
        // As a new process would find the desktop: nothing of ours registered.
        hot_keys.release_all();
        for (const char* taken : c.taken) hot_keys.take(key(taken));
        choose_shortcut(desk, c.wanted);
        (*desk.state().runtime->lock())->last_error.reset();

        // Called directly, because start-up has already done its own registration inside
        // desk.start; the release and the reset above undo what that left behind.
        register_stored_shortcut(desk.app());
        {
            // The block ends this guard before stored_shortcut takes the same lock below.
            auto runtime = desk.state().runtime->lock();
            EXPECT_EQ((*runtime)->active_shortcut, c.active);
            EXPECT_EQ((*runtime)->last_error, c.last_error);
            EXPECT_EQ((*runtime)->settings.shortcut, c.wanted);
        }
        EXPECT_EQ(stored_shortcut(desk), c.wanted) << "the stored choice stays the user's";
        // The count catches surplus registrations, which the check by name would miss: a fall-back
        // has to leave exactly one, a total failure none.
        EXPECT_EQ(hot_keys.registered_count(), c.registered.size());
        for (const char* registered : c.registered) EXPECT_TRUE(hot_keys.registered(key(registered)));
    }
}

// Covers the same fall-back through a real start. The combination is taken before the restart, so
// it has to stay taken through the release_all that restart performs on the program's own
// registrations.
TEST(StoredShortcutTest, StartUpRegistersTheStoredShortcutOrTheDefault) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    choose_shortcut(desk, "Alt+Shift+V");
    desk.world().hot_keys.take(key("Alt+Shift+V"));
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));

    EXPECT_EQ((*desk.state().runtime->lock())->active_shortcut, "Ctrl+Shift+V");
    EXPECT_EQ(stored_shortcut(desk), "Alt+Shift+V");
    // A press only tries the runtime lock, so the workers have to be asleep for the panel to be
    // visible as soon as press returns.
    ASSERT_TRUE(desk.wait_until_idle());
    ASSERT_TRUE(desk.world().hot_keys.press(key("Ctrl+Shift+V")));
    EXPECT_TRUE(desk.world().shell.main_window()->visible());
}

TEST(RegisterShortcutTest, OnlyPresetsAndFromAWorkerOnTheMainThread) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    // Near misses of a preset: a lower-case letter, a leading space, a missing modifier and no
    // text at all. Texts are compared byte by byte, so none of them matches.
    for (const char* text : {"Ctrl+Shift+v", " Ctrl+Shift+V", "Ctrl+V", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(register_panel_shortcut(desk.app(), text),
                  std::unexpected(std::string("请选择当前系统支持的快捷键组合")));
    }

    // The worker writes outcome before it sets done, and the test joins the worker before it reads
    // outcome, so the two threads never touch it at once.
    std::expected<void, std::string> outcome;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        outcome = register_panel_shortcut(desk.app(), "Ctrl+Alt+V");
        done = true;
    });
    // The registration is a job for the main thread, which this test plays. Joining without
    // pumping first would wait forever, since the worker is itself waiting for that job.
    EXPECT_TRUE(desk.world().shell.pump_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(outcome);
    EXPECT_TRUE(desk.world().hot_keys.registered(key("Ctrl+Alt+V")));

    // Refused on the main thread: the worker gets the service's own text.
    std::thread refused([&] {
        outcome = register_panel_shortcut(desk.app(), "Ctrl+Alt+V");
        done = true;
    });
    done = false;
    EXPECT_TRUE(desk.world().shell.pump_until([&] { return done.load(); }));
    refused.join();
    EXPECT_EQ(outcome, std::unexpected(std::string("the combination is held by another program")));

    // The loop ended before it ran the registration: the worker still wakes.
    done = false;
    std::thread dropped([&] {
        outcome = register_panel_shortcut(desk.app(), "Ctrl+Shift+Space");
        done = true;
    });
    while (desk.world().shell.queued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above makes sure that the job is in the queue, so this drops the registration
    // itself and not an empty queue.
    desk.world().shell.discard_jobs();
    dropped.join();
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(desk.world().hot_keys.registered(key("Ctrl+Shift+Space")));
}

// Starts the program in the background with two foreign windows, the editor in front. The presses
// go to the default shortcut, which a new store leaves active.
class ToggleTest : public ::testing::Test {
  protected:
    static constexpr platform::WindowId editor = 77;
    static constexpr platform::WindowId browser = 88;

    void SetUp() override {
        desk.world().windows.add_window(editor, 900);
        desk.world().windows.add_window(browser, 901);
        // The editor has the focus before the first press, so it is the window that the panel
        // should remember as paste target.
        desk.world().windows.focus(editor);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        // A press only tries the program's state; right after the start a worker may still hold it.
        ASSERT_TRUE(desk.wait_until_idle());
    }
    bool press(HotKeyState state = HotKeyState::pressed) {
        return desk.world().hot_keys.press(key("Ctrl+Shift+V"), state);
    }
    platform::fake::FakeWindow& panel() { return *desk.world().shell.main_window(); }
    // Returns a copy; the temporary guard is gone when the function returns, so a later press
    // finds the lock free.
    PasteTarget paste_target() { return (*desk.state().runtime->lock())->paste_target; }
    Desktop desk;
};

// Three presses take the three paths in turn: hidden to shown, visible without focus to focused,
// focused to hidden. That gives two shown events and one hidden event.
TEST_F(ToggleTest, APressOpensAnUnfocusedPanelAndHidesAFocusedOne) {
    ASSERT_TRUE(press());
    press(HotKeyState::released);
    EXPECT_TRUE(panel().visible());
    EXPECT_EQ(paste_target().window, editor);

    // Visible, but another window has the focus: brought to the front, that window remembered.
    desk.world().windows.focus(browser);
    panel().set_state(true, false, false);
    press();
    press(HotKeyState::released);
    EXPECT_TRUE(panel().focused());
    EXPECT_EQ(paste_target().window, browser);

    press();
    press(HotKeyState::released);
    EXPECT_FALSE(panel().visible());
    EXPECT_EQ(desk.world().shell.count("panel_shown"), 2u);
    EXPECT_EQ(desk.world().shell.count("panel_hidden"), 1u);
}

TEST_F(ToggleTest, HoldingTheKeysDownTogglesOnce) {
    // Five presses without a release stand for the repeats that a desktop may send while the keys
    // are held. Counted as toggles they would end in a visible panel too, so the event counts
    // below decide.
    for (int repeat = 0; repeat < 5; ++repeat) press();
    EXPECT_TRUE(panel().visible());
    EXPECT_EQ(desk.world().shell.count("panel_shown"), 1u);
    EXPECT_EQ(desk.world().shell.count("panel_hidden"), 0u);
    press(HotKeyState::released);
    press();
    EXPECT_FALSE(panel().visible()) << "the next press after a release toggles again";
}

// A long store job on a worker holds the program's state until release() (or the end).
class HeldState {
  public:
    // Returns only once the thread has the lock, so whatever the test does next surely meets a
    // held state.
    explicit HeldState(Desktop& desk)
        : job_([this, runtime = desk.state().runtime] {
              auto held = runtime->lock();
              holding_ = true;
              while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {
        while (!holding_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldState() { release(); }
    // Joining ends the thread's guard, so the lock is free of this holder on return. The joinable
    // check lets the destructor call this again after an explicit release.
    void release() {
        release_ = true;
        if (job_.joinable()) job_.join();
    }

  private:
    // Both flags are declared before the thread because members are initialised in that order and
    // the thread uses them at once.
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    std::thread job_;
};

// Waiting presses have to be carried out one by one, not merged: two presses show and then hide
// the panel, so it ends hidden with one event of each kind, and three end visible with two shown
// and one hidden.
TEST_F(ToggleTest, PressesWhileAWorkerHoldsTheStateToggleOnceItIsFree) {
    struct Case {
        int presses;
        bool visible;
        std::size_t shown, hidden;
    };
    for (const Case& c : std::vector<Case>{{1, true, 1, 0}, {2, false, 1, 1}, {3, true, 2, 1}}) {
        SCOPED_TRACE(c.presses);
        // An odd number of presses leaves the panel open for the next row. It is hidden before the
        // events are cleared, so that this hiding is not counted.
        if (panel().visible()) {
            ASSERT_TRUE(desk.call("hide_panel").ok());
        }
        desk.world().shell.clear_events();
        HeldState held(desk);
        for (int p = 0; p < c.presses; ++p) {
            press();
            press(HotKeyState::released);
        }
        // The presses returned with the state still held: the main thread did not wait for it.
        EXPECT_FALSE(panel().visible());
        held.release();
        ASSERT_TRUE(desk.world().shell.pump_until(
            [&] {
                // Waits for the sum of both events, as visibility alone could look right too
                // early: after the first of three toggles the panel is already visible.
                return desk.world().shell.count("panel_shown") + desk.world().shell.count("panel_hidden") ==
                       c.shown + c.hidden;
            },
            std::chrono::seconds(30)));
        ASSERT_TRUE(desk.wait_until_idle());
        EXPECT_EQ(panel().visible(), c.visible);
        EXPECT_EQ(desk.world().shell.count("panel_shown"), c.shown);
        EXPECT_EQ(desk.world().shell.count("panel_hidden"), c.hidden);
    }
    EXPECT_EQ(paste_target().window, editor);

    ASSERT_TRUE(desk.call("hide_panel").ok());
    press();
    press(HotKeyState::released);
    EXPECT_TRUE(panel().visible()) << "with the state free a press toggles at once";
}

TEST_F(ToggleTest, APressOfAShortcutNoLongerActiveDoesNothingAlsoAfterWaiting) {
    (*desk.state().runtime->lock())->active_shortcut = "Alt+Shift+V";
    press();
    press(HotKeyState::released);
    {
        // The block's end releases the lock and joins the holder, so the waiting press can go on
        // before the program is stopped.
        HeldState held(desk);
        press();
        press(HotKeyState::released);
    }
    desk.app().stop();  // every blocking job has ended; what it handed to the main thread is queued
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.queued() == 0; }));
    EXPECT_FALSE(panel().visible());
    EXPECT_EQ(desk.world().shell.count("panel_shown"), 0u);
}

// The panel was opened over the editor, then a window of the program's own process takes the
// front. Opening again from the tray must not make that window the paste target, so window 77 of
// process 900 stays.
TEST_F(ToggleTest, OpeningWithOurOwnWindowInFrontKeepsThePasteTarget) {
    press();
    press(HotKeyState::released);
    ASSERT_EQ(paste_target().window, editor);
    constexpr platform::WindowId own = 60;
    desk.world().windows.add_window(own, platform::fake::FakeWindowSystem::own_process);
    desk.world().windows.focus(own);
    desk.world().tray.choose("show");
    EXPECT_EQ(paste_target().window, editor);
    EXPECT_EQ(paste_target().process, 900u);
}

}  // namespace
}  // namespace quorvel::desktop::shell
