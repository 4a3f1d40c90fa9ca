#pragma once
// The desktop application shell: the main thread with its event loop and job queue, the panel
// window with its web view, monitors and the pointer, the command bridge from the page, and the
// events to it.
//
// What a backend must do:
// - start(spec, handlers): on the calling thread, which becomes the main thread: creates the
//   windows of `spec` (hidden when they say so), then calls handlers.setup() once before it serves
//   any command or delivers any window event, and returns setup's outcome (or its own failure to
//   build the shell, without calling setup).
// - run_event_loop(): runs the loop on the main thread until exit() and returns the exit code.
// - post_to_main(job): queues `job` to run on the main thread after what is queued already; callable
//   from any thread; never waits; fails only when the loop can take no more jobs.
// - on_main_thread(): whether the caller is the main thread.
// - emit(event, payload): queues one event with its JSON payload to every listener of the page;
//   callable from any thread and never waits for the main thread (a caller may hold the
//   application-state lock, on which the main thread itself waits); fails when the event cannot
//   be queued.
// - Commands from the page: handlers.invoke(invocation) runs on the main thread for every call;
//   the core answers exactly once through invocation.reply, from any thread, later or at once.
// - Window events: handlers.window_event(window, event) runs on the main thread for every event of
//   every window; for close_requested a true result keeps the window open.
// - The page's end: handlers.page_ended() runs on the main thread whenever the page shown so far is
//   gone: a new document of the web view was committed (a reload, the first load included) or the
//   web process that ran the page ended. Whatever that page announced no longer holds.
// - window(label): the window of that label, or nullptr; it and every Window call are main-thread
//   only. Positions and sizes are physical pixels of the virtual screen (logical pixels times the
//   monitor's scale).
// - primary_monitor(), monitor_from_point(x, y), pointer_position(): queries in physical pixels;
//   main-thread only; an empty optional when there is no such monitor.
// - exit(code): ends the loop with this exit code (the process ends without joining workers).
// - show_start_failure(text): called at most once, on the main thread, after a start that failed,
//   in place of the event loop: the shell runs no more jobs and calls no handler; where there is a
//   display it shows `text` in a small message dialog and returns once the user has closed it,
//   else it returns at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

// One window as the shell creates it. Sizes are logical pixels.
struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focused = true;
};

struct ShellSpec {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-user data folder
    std::vector<WindowSpec> windows;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct PointerPosition {
    double x = 0;
    double y = 0;
};

// A monitor's work area (the screen without task bars and panels) and its scale factor.
struct Monitor {
    Position position;
    Size size;
    double scale = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class WindowEventKind {
    resized,
    moved,
    close_requested,
    destroyed,
    focus_changed,
    scale_factor_changed,
    drag_drop,
    theme_changed,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::resized;
    bool focused = false;  // focus_changed: the new state
};

class Window {
  public:
    virtual ~Window() = default;
    virtual std::string_view label() const = 0;
    virtual Status unminimize() = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Status set_outer_position(Position position) = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Status set_inner_size(Size size) = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
};

// The answer to one command: exactly one of the three, once, from any thread.
class CommandReply {
  public:
    virtual ~CommandReply() = default;
    virtual void resolve_json(std::string json) = 0;
    virtual void resolve_bytes(Bytes bytes) = 0;
    virtual void reject(std::string text) = 0;
};

struct Invocation {
    std::string command;
    std::string arguments;  // the JSON argument object as the page sent it
    std::shared_ptr<CommandReply> reply;
};

struct ShellHandlers {
    std::function<Status()> setup;
    std::function<void(Invocation)> invoke;
    std::function<bool(Window&, const WindowEvent&)> window_event;
    std::function<void()> page_ended;
};

class Shell {
  public:
    virtual ~Shell() = default;
    virtual Status start(const ShellSpec& spec, ShellHandlers handlers) = 0;
    virtual int run_event_loop() = 0;
    virtual Status post_to_main(std::function<void()> job) = 0;
    virtual bool on_main_thread() = 0;
    virtual Status emit(std::string_view event, std::string payload_json) = 0;
    virtual Window* window(std::string_view label) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
    virtual Result<PointerPosition> pointer_position() = 0;
    virtual void exit(int code) = 0;
    virtual void show_start_failure(std::string_view text) = 0;
};

}  // namespace quorvel::platform
