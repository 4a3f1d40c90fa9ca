/*
 * Runs a private Xvfb, with openbox if asked, for as long as an XSession lives, and gives tests a
 * small XCB client to use on it. start() learns the display number from a pipe handed to the
 * server as descriptor 3, exports it as DISPLAY, and uses a probe window to tell when the window
 * manager is up. When a program fails to start, the result is null with a message and the logs are
 * kept; otherwise the destructor deletes them.
 */
#include "platform/linux/x11/testing/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvel::x11::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative timeout as no limit. The rounding up above
    // turns 0.3 ms into 1 instead of 0.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Logs of the servers go beside the test program, in the build folder.
std::string log_path(std::string_view name) {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "x11-test-logs";
    std::filesystem::create_directories(dir);
    return (dir / (std::string(name) + "-" + std::to_string(getpid()) + ".log")).string();
}

// Reads the display number that Xvfb writes once it accepts connections.
std::string read_display_number(int fd, Clock::time_point deadline) {
    std::string number;
    while (number.empty() || number.back() != '\n') {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, ms_until(deadline)) <= 0) return {};
        char c = 0;
        // End of file, as when the server exits early, gives an empty result just as a timeout
        // does.
        if (::read(fd, &c, 1) != 1) return {};
        number.push_back(c);
    }
    number.pop_back();
    return number;
}

bool has_property(XClient& client, xcb_window_t window, xcb_atom_t property) {
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        client.c(), xcb_get_property(client.c(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

}  // namespace

std::unique_ptr<XSession> XSession::start(Options options, std::string* error) {
    std::unique_ptr<XSession> session(new XSession());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = "pipe2 failed";
        return nullptr;
    }
    session->logs_ = {log_path("xvfb"), log_path("openbox")};
    session->server_ =
        Child::start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, {},
                     session->logs_[0], fds[1]);
    // With the parent's copy closed, a server that dies ends the read below instead of using up
    // the 60 seconds.
    close(fds[1]);
    std::string number = read_display_number(fds[0], Clock::now() + 60s);
    close(fds[0]);
    if (number.empty()) {
        *error = "Xvfb did not start; see " + session->logs_[0];
        // An empty list keeps the destructor from deleting the log just named.
        session->logs_.clear();
        return nullptr;
    }
    session->display_ = ":" + number;
    // Applies to the whole process; openbox, started below without a display argument, finds the
    // server through it.
    setenv("DISPLAY", session->display_.c_str(), 1);

    if (options.window_manager) {
        // The window manager is ready once it manages a window: windows mapped while it is still
        // starting are taken as ones it found, which it never focuses.
        XClient watcher(session->display_);
        // Property changes are selected at creation, before openbox starts, so WM_STATE cannot be
        // set unnoticed.
        xcb_window_t probe = watcher.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
        const xcb_atom_t wm_state = watcher.atom("WM_STATE");
        session->window_manager_ = Child::start({"openbox", "--sm-disable"}, {}, session->logs_[1]);
        const auto deadline = Clock::now() + 60s;
        while (!has_property(watcher, probe, wm_state)) {
            auto event = watcher.wait_for(
                [](const xcb_generic_event_t& e) { return (e.response_type & 0x7F) == XCB_PROPERTY_NOTIFY; },
                std::chrono::milliseconds(ms_until(deadline)));
            if (!event) {
                *error = "openbox did not start; see " + session->logs_[1];
                session->logs_.clear();
                return nullptr;
            }
        }
        xcb_destroy_window(watcher.c(), probe);
        watcher.sync();
    }
    return session;
}

void XSession::stop_server() {
    window_manager_.stop();
    server_.stop();
}

XSession::~XSession() {
    // Stopped first because it is a client of the server. After stop_server() both calls do
    // nothing.
    window_manager_.stop();
    server_.stop();
    for (const auto& log : logs_) std::filesystem::remove(log);
}

XClient::XClient(const std::string& display) {
    auto connection = connect_display(display, &screen_);
    if (!connection) throw std::runtime_error("cannot connect to " + display);
    connection_ = std::move(*connection);
}

xcb_window_t XClient::create_window(std::uint32_t event_mask, bool map) {
    xcb_window_t window = xcb_generate_id(c());
    // The values must follow the order of the mask bits, so the back pixel comes before the event
    // mask.
    const std::uint32_t values[] = {screen_->white_pixel, event_mask};
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, root(), 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    constexpr std::string_view kName = "quorvel-test";
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        kName.size(), kName.data());
    if (map) xcb_map_window(c(), window);
    sync();
    return window;
}

XcbPtr<xcb_generic_event_t> XClient::wait_for(const std::function<bool(const xcb_generic_event_t&)>& match,
                                              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    xcb_flush(c());
    while (true) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
            XcbPtr<xcb_generic_event_t> event(raw);
            // Events that do not match are dropped, so a later call cannot find them.
            if (match(*event)) return event;
        }
        if (xcb_connection_has_error(c())) return nullptr;
        int left = ms_until(deadline);
        if (left == 0) return nullptr;
        pollfd ready{xcb_get_file_descriptor(c()), POLLIN, 0};
        poll(&ready, 1, left);
    }
}

void XClient::sync() {
    // The server handles a client's requests in order, so this reply means that the earlier ones
    // were processed.
    XcbPtr<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
}

}  // namespace quorvel::x11::testing
