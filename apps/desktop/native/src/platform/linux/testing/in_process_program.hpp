#pragma once
// The real program run in the test's own process, on the desktop of a DesktopSession: its shell's
// web view is at hand, so tests can run scripts in the panel's page and call the page's bridge
// as the page itself does.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/panel_window.hpp"

namespace quorvel::linux_desktop::testing {

using namespace std::chrono_literals;

inline constexpr const char* identifier = "com.quorvel.desktop";

class InProcessProgram {
  public:
    explicit InProcessProgram(std::vector<std::string> arguments);
    // The program ends and gives up being the instance, so the test may start it again.
    ~InProcessProgram();
    InProcessProgram(const InProcessProgram&) = delete;
    InProcessProgram& operator=(const InProcessProgram&) = delete;
    bool running() const { return launch_.running(); }
    desktop::App& app() { return *launch_.app; }
    GtkShell& shell() { return platform_.shell(); }
    PanelWindow& panel();
    WebKitWebView* view();

    // Runs the main loop until `condition` holds.
    bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s);
    void pump_for(std::chrono::milliseconds time);

    // Runs the body of an async function in the page's main world and returns the JSON text of its
    // result, or "rejected: <text>" when it throws.
    std::string page(const std::string& body);

    // The page's bridge call of `command` with these JSON arguments; the answer's JSON text.
    std::string invoke(const std::string& command, const std::string& arguments = "{}");

    // Until the page's bundle has mounted the panel.
    bool wait_for_page();

    // Until the page's motion has ended (no running transition, animation or motion script's
    // tween, endless ones aside) and the engine has drawn two frames since: what a screenshot then
    // shows is what the user sees.
    bool wait_until_painted();

  private:
    // As in the program's entry point, the backends live as long as the process: the program's
    // threads are not joined when it ends (the capture worker may be in the middle of a read), and
    // they use the backends until they notice.
    LinuxPlatform& platform_;
    desktop::Launch launch_;
};

}  // namespace quorvel::linux_desktop::testing
