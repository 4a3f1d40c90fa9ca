// The fixture itself: a stop that never hangs, and the program's faults that fail a test.
#include "testing/desktop.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/fake/fake_desktop.hpp"
#include "store_fixture.hpp"

namespace quorvel::desktop::testing {
namespace {

using platform::WindowEventKind;
using platform::fake::FakeWindowSystem;

constexpr platform::WindowId editor = 77;
constexpr platform::WindowId panel_window = 5;
const std::string item = "00000000-0000-4000-8000-000000000001";

// The program with its panel shown in front of the editor, as at start-up.
class StoppingDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        world.windows.add_window(panel_window, FakeWindowSystem::own_process);
        world.windows.add_window(editor, 900);
        world.windows.focus(editor);
        ASSERT_TRUE(desk.start());
        ASSERT_TRUE(world.clock.wait_for_sleepers(1));  // the capture worker
    }

    Desktop desk;
    platform::fake::FakeWorld& world = desk.world();
};

// A pending auto-hide sleeps its 2 s on the clock, which nobody advances.
TEST_F(StoppingDesktop, DuringAPendingAutoHide) {
    // The workers' timed waits are not counted here; the hide job's sleep is.
    const std::size_t idle = world.clock.sleeping();
    world.shell.main_window()->set_state(true, false, false);
    world.shell.fire("main", {WindowEventKind::focus_changed, false});
    ASSERT_TRUE(world.clock.wait_for_sleeping(idle + 1));
    EXPECT_TRUE(desk.restart());
}

// A paste pauses on the clock for a focus that never arrives, and then wants the main thread to
// show the panel again.
TEST_F(StoppingDesktop, DuringAPastesPause) {
    {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        (void)(*runtime)->store.use([&](HistoryStore& store) {
            quorvel::testing::insert_item(store,
                                          {.id = item, .text = "hello", .captured_at = world.clock.now_ms()});
            return Status{};
        });
    }
    world.windows.focus(panel_window);
    world.windows.ignore_foreground_requests(true);
    const std::size_t before = world.clock.sleeping();
    auto paste = world.shell.call_async("activate_item", R"({"id":")" + item + R"(","action":"paste"})");
    ASSERT_TRUE(world.clock.wait_for_sleeping(before + 1));
    desk.stop();
    EXPECT_TRUE(world.shell.answered(paste));
}

// Window, monitor and pointer calls belong to the main thread; from another one they are refused
// and the test fails when the program stops.
TEST(DesktopFixture, WindowCallsOffTheMainThreadFailTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            Desktop desk;
            EXPECT_TRUE(desk.start({"quorvel", "--background"}));
            auto& shell = desk.world().shell;
            bool refused = false;
            std::thread([&] {
                platform::Shell& api = shell;
                refused = api.window("main") == nullptr && !api.pointer_position() && !api.primary_monitor();
            }).join();
            EXPECT_TRUE(refused);
            platform::Window* window = shell.window("main");
            bool visible_refused = false;
            std::thread([&] { visible_refused = !window->is_visible(); }).join();
            EXPECT_TRUE(visible_refused);
            EXPECT_TRUE(window->is_visible());  // on the main thread it works
        },
        "window.is_visible was called off the main thread");
}

// The page takes one answer per call; the fake shell keeps the first and notes the fault, which
// the fixture reports as above.
TEST(DesktopFixture, ACommandAnsweredTwiceOrNeverIsAFault) {
    struct Case {
        const char* id;
        std::function<void(platform::Invocation&)> answer;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {"once", [](platform::Invocation& call) { call.reply->resolve_json("1"); }, {}},
        {"twice",
         [](platform::Invocation& call) {
             call.reply->resolve_json("1");
             call.reply->reject("again");
         },
         {"command get_item was answered twice (again with: again)"}},
        {"never", [](platform::Invocation&) {}, {"command get_item was never answered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        platform::fake::FakeShell shell;
        platform::ShellHandlers handlers;
        handlers.invoke = [&](platform::Invocation call) { c.answer(call); };
        ASSERT_TRUE(shell.start({}, std::move(handlers)));
        auto answer = shell.call_async("get_item");
        if (answer->kind != platform::fake::Answer::Kind::none) {
            EXPECT_EQ(answer->kind, platform::fake::Answer::Kind::json);
            EXPECT_EQ(answer->text, "1");
        }
        EXPECT_EQ(shell.take_faults(), c.faults);
    }
}

}  // namespace
}  // namespace quorvel::desktop::testing
