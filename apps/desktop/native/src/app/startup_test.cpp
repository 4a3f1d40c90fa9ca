/*
 * Starts the program on a fake platform and checks what a user or the next launch would see:
 * panel, tray, files, exit code and error line. Tests drive a Desktop, which holds the fake world
 * and the program running in it; tables of cases build a fresh one per case, so that injected
 * failures and captured output do not carry over. State behind the runtime lock is read through a
 * guard that the test keeps. Hand-overs from a second launch are checked after the fake shell has
 * been pumped.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "quorvel/store/capture.hpp"
#include "shell/tray.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop {
namespace {

using testing::Desktop;

constexpr platform::WindowId editor = 77;
constexpr platform::ProcessId editor_process = 900;

// Moves the lock's guard into the caller's `hold`, so the returned reference stays under the lock
// after this function ends. Use the reference only while `hold` is filled, and reset it before
// anything that needs the same lock.
AppRuntime& runtime_of(Desktop& desk, std::optional<RuntimeLock::Guard>& hold) {
    hold.emplace(*desk.state().runtime->lock());
    return **hold;
}

// The editor has the focus before any start, so a panel that opens finds a foreground window to
// remember as the paste target.
class StartupTest : public ::testing::Test {
  protected:
    StartupTest() {
        desk.world().windows.add_window(editor, editor_process);
        desk.world().windows.focus(editor);
    }
    Desktop desk;
};

TEST_F(StartupTest, StartShowsThePanelAndRemembersThePasteTarget) {
    ASSERT_TRUE(desk.start({"/opt/quorvel/bin/quorvel"})) << desk.world().error_output();
    auto& world = desk.world();

    ASSERT_TRUE(world.tray.shown());
    EXPECT_EQ(world.tray.shown()->id, "main-tray");
    EXPECT_TRUE(world.hot_keys.registered(*shell::parse_shortcut("Ctrl+Shift+V")));
    EXPECT_EQ(world.shell.count("panel_shown"), 1u);
    EXPECT_TRUE(world.shell.main_window()->visible());
    EXPECT_TRUE(world.shell.main_window()->focused());
    EXPECT_TRUE(std::filesystem::exists(desk.data_folder() / "database.key"));
    EXPECT_TRUE(std::filesystem::exists(desk.data_folder() / "history.sqlite3"));

    std::optional<RuntimeLock::Guard> hold;
    AppRuntime& runtime = runtime_of(desk, hold);
    // The panel has the focus by now, so the target must have been taken from the window that was
    // in front before it was shown.
    EXPECT_EQ(runtime.paste_target.window, editor);
    EXPECT_EQ(runtime.paste_target.process, editor_process);
    EXPECT_EQ(runtime.active_shortcut, "Ctrl+Shift+V");
    EXPECT_EQ(runtime.capture_state, "recording");
    EXPECT_EQ(runtime.last_error, std::nullopt);
    // The cloud client starts signed out: sync is off, so there is no active owner.
    EXPECT_EQ(runtime.store.use([](HistoryStore& s) { return load_active_owner(s); }), "");
    // An empty owner alone would prove little, because setup also clears the owner when the cloud
    // fails to load. The state and the absent error line rule that case out.
    EXPECT_TRUE(desk.app().cloud_state());
    EXPECT_EQ(world.error_output().find("Cloud initialization"), std::string::npos) << world.error_output();
}

TEST_F(StartupTest, BackgroundStartShowsNothingButRegistersTrayAndShortcut) {
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    auto& world = desk.world();
    EXPECT_TRUE(world.tray.shown());
    EXPECT_EQ(world.hot_keys.registered_count(), 1u);
    EXPECT_EQ(world.shell.count("panel_shown"), 0u);
    EXPECT_FALSE(world.shell.main_window()->visible());
    std::optional<RuntimeLock::Guard> hold;
    // The editor was focused here too, but without an opened panel no target is recorded.
    EXPECT_EQ(runtime_of(desk, hold).paste_target.window, platform::no_window);
}

// The refusal comes from opening the history, early in setup, and travels back through the shell's
// start as its error. That is before the cloud, tray and panel steps, so the whole error output
// can be compared and not just its end.
TEST_F(StartupTest, DatabaseWithoutKeyEndsStartUpAndWritesNothing) {
    std::filesystem::create_directories(desk.data_folder());
    std::ofstream(desk.data_folder() / "history.sqlite3") << "old";
    EXPECT_FALSE(desk.start());
    EXPECT_EQ(desk.exit_code(), 101);
    EXPECT_EQ(desk.world().error_output(),
              "Unable to start Quorvel: Database key is missing; refusing to replace it\n");
    EXPECT_FALSE(std::filesystem::exists(desk.data_folder() / "database.key"));
    std::ifstream in(desk.data_folder() / "history.sqlite3");
    // The content is not a database at all, so finding it unchanged shows that the file was
    // neither replaced nor initialised.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// Each failure's line goes to the standard error stream and, since a program started from the
// desktop's menu has nobody reading that, to the shell's dialog as well; the exit code is 101.
TEST_F(StartupTest, FailuresThatEndStartUp) {
    struct Case {
        const char* id;
        std::function<void(platform::fake::FakeWorld&)> arrange;
        const char* error_output;
    };
    // The cases follow different ways out of start_app. The claim and the context thread fail
    // before the shell starts; the data folder, tray and panel fail inside setup, which the shell
    // calls; "shell" fails the start itself. The context line has no "Unable to start Quorvel: "
    // prefix because start_app passes that error's text on unchanged.
    const std::vector<Case> cases{
        {"single_instance", [](auto& w) { w.single_instance.failures().fail("claim"); },
         "Unable to start Quorvel: fake claim failed\n"},
        {"context_thread", [](auto& w) { w.threads.failures().fail("app-context"); },
         "unable to create thread with 8MiB stack: fake app-context failed\n"},
        {"data_folder", [](auto& w) { w.system.failures().fail("app_data_folder"); },
         "Unable to start Quorvel: fake app_data_folder failed\n"},
        {"tray", [](auto& w) { w.tray.failures().fail("create"); },
         "Unable to start Quorvel: fake create failed\n"},
        {"shell", [](auto& w) { w.shell.failures().fail("start"); },
         "Unable to start Quorvel: fake start failed\n"},
        {"panel", [](auto& w) { w.shell.failures().fail("window.show"); },
         "Unable to start Quorvel: fake window.show failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Desktop fresh;
        c.arrange(fresh.world());
        // This calls run and not start_app, since only run hands the failure text to the shell. It
        // returns 101 before it would enter the event loop.
        EXPECT_EQ(run(fresh.world().platform(), {"quorvel"}), 101);
        // The cloud's line comes before these failures where start-up got that far.
        std::string output = fresh.world().error_output();
        EXPECT_TRUE(output.ends_with(c.error_output)) << output;
        std::string line(c.error_output);
        // The line break is added only when writing to the stream; the text kept in
        // Launch::failure and given to the shell has none.
        line.pop_back();
        EXPECT_EQ(fresh.world().shell.start_failures(), std::vector<std::string>{line});
    }
}

TEST_F(StartupTest, ContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
    ASSERT_TRUE(desk.start());
    auto started = desk.world().threads.started();
    ASSERT_FALSE(started.empty());
    // The context thread comes first because start_app joins it before the shell starts, and setup
    // starts its workers only after that.
    EXPECT_EQ(started.front().name, "app-context");
    EXPECT_EQ(started.front().stack_bytes, 8u * 1024 * 1024);
    EXPECT_EQ(desk.app().context().shell.windows.at(0).label, "main");
    // The window is configured hidden, so whether it appears is left to the last step of setup,
    // which a background start skips.
    EXPECT_FALSE(desk.app().context().shell.windows.at(0).visible);
}

TEST_F(StartupTest, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    auto& world = desk.world();
    constexpr platform::WindowId browser = 88;
    world.windows.add_window(browser, 901);
    // Moving the focus away from the editor makes the later target check meaningful: only a panel
    // opened by the second launch can record the browser.
    world.windows.focus(browser);

    // A second launch builds nothing and starts no thread before it hands over; the running
    // program keeps its clock.
    const std::size_t threads = world.threads.started().size();
    Launch quiet = start_app(world.platform(), {"quorvel", "--background"});
    EXPECT_FALSE(quiet.running());
    EXPECT_EQ(quiet.exit_code, 0);
    // Pumping runs the handed-over call first, so a count of zero means that it was ignored and
    // not that it is still pending.
    world.shell.pump();
    EXPECT_EQ(world.shell.count("panel_shown"), 0u);

    Launch second = start_app(world.platform(), {"quorvel"});
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.exit_code, 0);
    world.shell.pump();
    EXPECT_EQ(world.shell.count("panel_shown"), 1u);
    std::optional<RuntimeLock::Guard> hold;
    EXPECT_EQ(runtime_of(desk, hold).paste_target.window, browser);
    hold.reset();
    // Had the second launch gone past its claim, it would have started at least another
    // "app-context" thread.
    EXPECT_EQ(world.threads.started().size(), threads);
    EXPECT_EQ(quorvel::now_ms(), world.clock.now_ms());
    // The quiet launch counts as well: it was handed over like the other, and the running program
    // decided not to open the panel.
    EXPECT_EQ(world.single_instance.hand_overs(), 2u);
}

// The instance stays claimed after its program went away (its process has not ended yet): a
// hand-over that arrives then finds no program and does nothing.
TEST_F(StartupTest, AHandOverAfterTheProgramWentAwayDoesNothing) {
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    desk.stop();
    auto& world = desk.world();
    EXPECT_EQ(start_app(world.platform(), {"quorvel"}).exit_code, 0);
    // The one pumped call is the hand-over itself. It did run, but the instance link had no App
    // left to pass to it.
    EXPECT_EQ(world.shell.pump(), 1u);
    EXPECT_EQ(world.shell.count("panel_shown"), 0u);
}

// Programs of two worlds side by side: the one that goes first leaves the other's clock installed.
TEST_F(StartupTest, AProgramThatGoesAwayLeavesAnotherProgramsClock) {
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    auto later = std::make_unique<Desktop>();
    // An hour's difference keeps the two fake clocks apart, so each comparison shows which one is
    // installed.
    later->world().clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(later->start({"quorvel", "--background"}));
    EXPECT_EQ(quorvel::now_ms(), later->world().clock.now_ms());
    // The program that started first also stops first. Simply putting back the clock from before
    // its own start would remove the later program's clock here.
    desk.stop();
    EXPECT_EQ(quorvel::now_ms(), later->world().clock.now_ms());
    later.reset();
    const auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // The minute of tolerance covers the time between the two clock readings, and is far smaller
    // than the hour the fake clock was moved.
    EXPECT_LT(std::abs(quorvel::now_ms() - system_ms), 60'000) << "the system clock is back";
}

TEST_F(StartupTest, DeviceNameComesFromThePlatform) {
    struct Case {
        std::optional<std::string> system;
        std::string device;
    };
    // Only a missing name gets the default. An empty name is still a value, so value_or keeps it
    // and the device name stays empty.
    for (const Case& c : {Case{"desk-7", "desk-7"}, Case{std::nullopt, "这台电脑"}, Case{"", ""}}) {
        Desktop fresh;
        fresh.world().system.set_device_name(c.system);
        ASSERT_TRUE(fresh.start({"quorvel", "--background"}));
        EXPECT_EQ(fresh.state().device_name, c.device);
    }
}

TEST(BackgroundArgumentTest, OnlyTheExactArgumentCounts) {
    struct Case {
        std::vector<std::string> arguments;
        bool background;
    };
    // The comparison is by whole strings and exact bytes: another letter case, a "=1" suffix, a
    // leading space or a stray byte that is not valid UTF-8 each make a different argument. Every
    // list needs at least one entry, because the failure message reads the last one.
    const std::vector<Case> cases{
        {{"quorvel", "--background"}, true},
        {{"--background"}, true},  // the program path counts too
        {{"quorvel"}, false},
        {{"quorvel", "--Background"}, false},
        {{"quorvel", "--background=1"}, false},
        {{"quorvel", " --background"}, false},
        {{"quorvel", "\xff--background"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(has_background_argument(c.arguments), c.background) << c.arguments.back();
}

}  // namespace
}  // namespace quorvel::desktop
