#pragma once
// A private desktop for one test process: a fresh home folder (with its XDG folders and runtime
// folder), Xvfb with openbox, and GNOME Keyring unlocked on the session bus that dbus-run-session
// gave the process (the tests run under it). The environment of this process is pointed at all of
// it, so the program started as a child, and the program run in this process, both use it.
//
// Helpers read the X server's view of the panel (mapped or not, size, window-manager state),
// drive keys with XTest through xdotool, save screenshots, and run scripts in the panel's page.
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/testing/programs.hpp"
#include "platform/linux/x11/testing/x_session.hpp"
#include "quorvel/support/bytes.hpp"

namespace quorvel::linux_desktop::testing {

using namespace std::chrono_literals;
using x11::testing::Child;
using x11::testing::ProgramResult;

inline constexpr const char* program_path = QUORVEL_PROGRAM;

class DesktopSession {
  public:
    // Empty, with the reason in `error`, when a part of the desktop did not start.
    static std::unique_ptr<DesktopSession> start(std::string* error);
    ~DesktopSession();

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_folder() const;
    const std::string& display() const { return x_session_->display(); }
    x11::testing::XClient& x() { return *client_; }

    // The program as a child process; its standard error goes to `log` under the home folder.
    Child launch(const std::vector<std::string>& arguments, const std::string& log = "program.log");
    // The program run to its end.
    ProgramResult run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 60s);

    // A start that must fail, as a user who started the program from the desktop's menu meets it:
    // the dialog that shows the failure is found by its title, kept in the screenshot `shot` once
    // it is painted and closed with Escape; then the program's end. `argv` is the whole command.
    struct FailedStart {
        ProgramResult result;
        bool dialog = false;  // a dialog titled "Quorvel" was shown, painted and closed
        std::filesystem::path screenshot;
    };
    FailedStart run_failing_start(const std::vector<std::string>& argv, const std::string& shot);
    std::string log_text(const std::string& log = "program.log") const;

  private:
    DesktopSession() = default;
    std::filesystem::path home_;
    std::unique_ptr<x11::testing::XSession> x_session_;
    std::unique_ptr<x11::testing::XClient> client_;
};

// Each test on a desktop of its own.
class DesktopSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session_ = DesktopSession::start(&error);
        ASSERT_TRUE(session_) << error;
    }
    DesktopSession& session() { return *session_; }

    Bytes read_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<DesktopSession> session_;
};

// The panel's top-level as the X server and the window manager see it.
struct PanelWindowState {
    xcb_window_t window = 0;
    bool viewable = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::string> net_wm_state;  // atom names of _NET_WM_STATE
};
// The program's window of WM_CLASS "com.quorvel.desktop", or nothing before it exists.
std::optional<PanelWindowState> find_panel(x11::testing::XClient& x);

// The mapped windows titled exactly `title`, as xdotool finds them (their ids in decimal).
std::vector<std::string> visible_windows_titled(const std::string& title);

// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Saves the whole screen as a PNG (through GdkPixbuf) and returns its path.
std::filesystem::path save_screenshot(const std::string& name);

// For a program run in this process: runs the GTK main loop until `condition` holds or `limit`
// passes.
bool pump_main_loop_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s);

// Runs the body of an async function in the main world of the page in `view` and returns the JSON
// text of its result, or "rejected: <text>" when it throws.
std::string run_in_page(WebKitWebView* view, const std::string& body);

}  // namespace quorvel::linux_desktop::testing
