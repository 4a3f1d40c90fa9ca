/*
 * Starts the app in the calling process and reaches its page by turning the main loop. Scripts go
 * through page(), which the bridge call and both page waits build on, and those waits poll with
 * pump_until(). Teardown has a fixed order: shell, launch, then instance.
 */
#include "platform/linux/testing/in_process_program.hpp"

#include "platform/linux/panel_web_view.hpp"
#include "platform/linux/testing/desktop_session.hpp"

namespace quorvel::linux_desktop::testing {

InProcessProgram::InProcessProgram(std::vector<std::string> arguments)
    : platform_(
          *new LinuxPlatform({.identifier = identifier, .web_extension_folder = QUORVEL_WEB_EXTENSION_DIR})) {
    launch_ = desktop::start_app(platform_.platform(), std::move(arguments));
}

InProcessProgram::~InProcessProgram() {
    // The shell of this program stays (see platform_), and the test goes on running the main loop:
    // its windows must not hand a late focus change or a queued job to the ended program.
    platform_.shell().end_program();
    // Emptying the launch here drops what it holds before end_instance(); left to member
    // destruction, that would come after it.
    launch_ = {};
    platform_.end_instance();
}

PanelWindow& InProcessProgram::panel() {
    return *dynamic_cast<PanelWindow*>(shell().window("main"));
}

WebKitWebView* InProcessProgram::view() {
    return panel().web_view()->view();
}

bool InProcessProgram::pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return pump_main_loop_until(condition, limit);
}

void InProcessProgram::pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

std::string InProcessProgram::page(const std::string& body) {
    return run_in_page(view(), body);
}

std::string InProcessProgram::invoke(const std::string& command, const std::string& arguments) {
    // The command lands inside single quotes and the arguments as a bare expression, so
    // invoke("x") runs "return await __QUORVEL_IPC__.invoke('x', {});". A quote in the command
    // would break the script.
    return page("return await __QUORVEL_IPC__.invoke('" + command + "', " + arguments + ");");
}

bool InProcessProgram::wait_until_painted() {
    return pump_until(
        [&] {
            // The first frame callback runs before its frame is drawn, hence the nested second
            // one.
            return page(R"(
                const moving = document.getAnimations().some((a) => a.playState === 'running' &&
                    a.effect?.getComputedTiming().iterations !== Infinity);
                const tweening = typeof gsap === 'object' &&
                    gsap.globalTimeline.getChildren(true, true, false).some((t) => t.isActive());
                if (moving || tweening) return false;
                await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
                return true;)") == "true";
        },
        30s);
}

bool InProcessProgram::wait_for_page() {
    // Each stage has its own 60 s limit. A missing root compares undefined with 0, which is false,
    // so polling goes on.
    return pump_until([&] { return !webkit_web_view_is_loading(view()); }) && pump_until([&] {
               return page("return document.querySelector('#root')?.childElementCount > 0;") == "true";
           });
}

}  // namespace quorvel::linux_desktop::testing
