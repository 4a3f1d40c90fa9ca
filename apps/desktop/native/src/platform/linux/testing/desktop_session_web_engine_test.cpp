// The panel's web engine on a real desktop: after its web process ends (a crash) the panel loads
// its page again in a new one and shows the history as before, and the page follows the desktop's
// reduced-motion setting.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/linux/engine_settings.hpp"
#include "platform/linux/panel_web_view.hpp"
#include "platform/linux/testing/clipboard_session.hpp"
#include "shell/panel.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

// The web processes this process started that are still running (an ended one left for its
// parent to reap is not).
std::vector<pid_t> own_web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const char state = stat[close + 2];
        const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        if (comm.starts_with("WebKitWebProces") && state != 'Z' && parent == getpid())
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class WebProcessSessionTest : public ClipboardSessionTest {
  protected:
    void SetUp() override {
        ClipboardSessionTest::SetUp();
        // Every end here counts as soon after the one before, however slow this machine is.
        program().panel().web_view()->quick_ends_within = std::chrono::hours(1);
        // Runs after the program's own handler: what it chose for the page is seen here.
        g_signal_connect(
            program().view(), "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer raw) {
                auto* self = static_cast<WebProcessSessionTest*>(raw);
                self->waits_for_show_.push_back(self->program().panel().web_view()->waits_for_show());
            }),
            this);
    }
    void TearDown() override {
        g_signal_handlers_disconnect_by_data(program().view(), this);
        ClipboardSessionTest::TearDown();
    }
    void show(bool visible) {
        desktop::App& app = program().app();
        ASSERT_TRUE(app.platform().shell.post_to_main([&app, visible] {
            (void)(visible ? desktop::shell::open_panel(app) : desktop::shell::hide_panel_window(app));
        }));
        ASSERT_TRUE(program().pump_until([&] { return program().panel().is_visible() == visible; }));
    }
    // The panel lists the copy in a row.
    bool rows_shown() {
        return program().pump_until([&] {
            return program().page(
                       "return [...document.querySelectorAll('.list .rows .row')]"
                       ".some((row) => row.innerText.includes('进程结束之前的复制'));") == "true";
        });
    }
    // Kills the one web process as a crash would, and runs the program until the view has heard
    // of it.
    pid_t crash_the_web_process() {
        auto running = own_web_processes();
        EXPECT_EQ(running.size(), 1u);
        if (running.size() != 1) return 0;
        const std::size_t ends_before = waits_for_show_.size();
        EXPECT_EQ(kill(running.front(), SIGKILL), 0);
        EXPECT_TRUE(program().pump_until([&] { return waits_for_show_.size() > ends_before; }));
        return running.front();
    }
    // Runs the program until a web process other than `ended` shows the page.
    bool page_in_a_new_process(pid_t ended) {
        return program().pump_until([&] {
            auto now = own_web_processes();
            return now.size() == 1 && now.front() != ended;
        }) && program().wait_for_page();
    }
    // For each end of the web process: whether the page then waited for the panel's next show.
    std::vector<bool> waits_for_show_;
};

TEST_F(WebProcessSessionTest, AfterTheWebProcessEndsThePanelShowsItsRowsAgain) {
    copy_with_xclip("进程结束之前的复制");
    ASSERT_TRUE(wait_for_item("进程结束之前的复制"));
    show(true);
    ASSERT_TRUE(rows_shown()) << program().page("return document.body.innerText;");
    show(false);

    // Ended while the panel is hidden: the page is loaded again at once, in a new web process.
    const pid_t first = crash_the_web_process();
    ASSERT_NE(first, 0);
    EXPECT_FALSE(program().panel().web_view()->waits_for_show());
    ASSERT_TRUE(page_in_a_new_process(first)) << "no new web process";
    show(true);
    ASSERT_TRUE(rows_shown()) << program().page("return document.body.innerText;");
    EXPECT_TRUE(program().wait_until_painted());
    auto shot = save_screenshot("panel-after-its-web-process-ended");
    ASSERT_FALSE(shot.empty());
    std::cout << "screenshot: " << shot << '\n';

    // Ended again soon after, while hidden: not loaded in the background again, but at the next
    // opening.
    show(false);
    const pid_t second = crash_the_web_process();
    ASSERT_NE(second, 0);
    EXPECT_TRUE(program().panel().web_view()->waits_for_show());
    show(true);
    ASSERT_TRUE(page_in_a_new_process(second));
    ASSERT_TRUE(rows_shown()) << program().page("return document.body.innerText;");

    // Ending again and again while shown: loaded again while the ends in a row are few, then left
    // until the next opening instead of in a loop.
    pid_t last = 0;
    for (int end = 0; end < 5 && !program().panel().web_view()->waits_for_show(); ++end) {
        if (end > 0) {
            ASSERT_TRUE(page_in_a_new_process(last)) << "end " << end;
        }
        last = crash_the_web_process();
        ASSERT_NE(last, 0);
    }
    EXPECT_EQ(waits_for_show_, (std::vector<bool>{false, true, false, true}))
        << "for each end, whether the page waited for the next opening";
    show(false);
    show(true);
    ASSERT_TRUE(page_in_a_new_process(last));
    ASSERT_TRUE(rows_shown()) << program().page("return document.body.innerText;");
}

TEST_F(DesktopSessionTest, ThePageFollowsTheDesktopsReducedMotion) {
    // The desktop asks for reduced motion before the program starts, as a user's GTK settings do.
    std::filesystem::create_directories(session().home() / ".config/gtk-3.0");
    std::ofstream(session().home() / ".config/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-enable-animations=false\n";
    // The process as the program's entry point sets it up (this test has a process of its own).
    set_up_process_for_the_panel();
    std::optional<Child> copy;  // ends after the program, which would otherwise capture its end
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.pump_until(
        [&] { return program.invoke("get_runtime_status").find("\"recording\"") != std::string::npos; }));
    // A copy made on this machine: its row carries the pulsing dot.
    std::ofstream(session().home() / "copy") << "本机的复制";
    copy.emplace(Child::start(
        {"xclip", "-selection", "clipboard", "-quiet", "-i", (session().home() / "copy").string()}));
    ASSERT_TRUE(program.wait_for_page());
    ASSERT_TRUE(program.app().platform().shell.post_to_main(
        [&] { (void)desktop::shell::open_panel(program.app()); }));
    // The own row's dot pulses only while the desktop allows motion.
    auto motion = [&] {
        return program.page(
            "const dot = document.querySelector('.local-dot');"
            "if (!dot) { await new Promise((later) => setTimeout(later, 200)); return 'no dot'; }"
            "const reduce = matchMedia('(prefers-reduced-motion: reduce)').matches;"
            "return (reduce ? 'reduce' : 'no-preference') + ' ' + getComputedStyle(dot).animationName;");
    };
    // The first list may have been read before the copy was stored; a change makes it read again.
    ASSERT_TRUE(program.pump_until([&] {
        if (motion() != "\"no dot\"") return true;
        (void)program.app().emit("history_changed");
        return false;
    }));
    EXPECT_EQ(motion(), "\"reduce none\"");

    // Changed while the program runs: the page's scripts see the change, both ways (the engine
    // applies its style sheets' rules for it from the next load of the page).
    auto reduce = [&] {
        return program.page("return matchMedia('(prefers-reduced-motion: reduce)').matches;");
    };
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
    EXPECT_TRUE(program.pump_until([&] { return reduce() == "false"; }));
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    EXPECT_TRUE(program.pump_until([&] { return reduce() == "true"; }));
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
