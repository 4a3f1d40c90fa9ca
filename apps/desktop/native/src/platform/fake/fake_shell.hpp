#pragma once
// The shell of the fake world. The test's own thread is the main thread: it starts the program,
// pumps the main-thread queue, calls commands as the page would, fires window events and reads
// the events the program emitted.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/shell.hpp"
#include "platform/fake/failures.hpp"

namespace quorvel::platform::fake {

// One answer to a command, as the page would receive it.
struct Answer {
    enum class Kind { none, json, bytes, error };
    Kind kind = Kind::none;
    std::string text;  // JSON text or error text
    Bytes bytes;
    bool ok() const { return kind == Kind::json || kind == Kind::bytes; }
};

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class FakeShell;

// Window operations fail by name: "unminimize", "show", "hide", "set_focus", "is_visible",
// "is_focused", "is_minimized", "outer_position", "set_outer_position", "outer_size",
// "inner_size", "set_inner_size", "current_monitor".
class FakeWindow final : public Window {
  public:
    FakeWindow(FakeShell& shell, WindowSpec spec);

    std::string_view label() const override { return spec_.label; }
    Status unminimize() override;
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<bool> is_minimized() override;
    Result<Position> outer_position() override;
    Status set_outer_position(Position position) override;
    Result<Size> outer_size() override;
    Result<Size> inner_size() override;
    Status set_inner_size(Size size) override;
    Result<std::optional<Monitor>> current_monitor() override;

    // Test side.
    const WindowSpec& spec() const { return spec_; }
    bool visible() const { return visible_; }
    bool focused() const { return focused_; }
    bool minimized() const { return minimized_; }
    void set_state(bool visible, bool focused, bool minimized);
    Position position() const { return position_; }
    Size size() const { return size_; }
    void move_to(Position position) { position_ = position; }
    Failures& failures() { return failures_; }
    // Every operation that changed the window, in order ("show", "hide", "set_focus", ...).
    const std::vector<std::string>& changes() const { return changes_; }

  private:
    Status check(std::string_view op);
    FakeShell& shell_;
    WindowSpec spec_;
    bool visible_ = false;
    bool focused_ = false;
    bool minimized_ = false;
    Position position_;
    Size size_;
    Failures failures_;
    std::vector<std::string> changes_;
};

// Shell operations fail by name: "start", "post_to_main", "emit", "primary_monitor",
// "monitor_from_point", "pointer_position"; "window.<operation>" fails that operation of every
// window, also of windows not created yet.
//
// Faults of the program are kept for the test fixture to report: a window, monitor or pointer call
// off the main thread (refused, as GTK would not allow it), and a command answered twice or never.
// The thread that built the shell is the main thread until start(), pump() or a call names another.
class FakeShell final : public Shell {
  public:
    FakeShell();
    ~FakeShell() override;

    Status start(const ShellSpec& spec, ShellHandlers handlers) override;
    int run_event_loop() override;
    Status post_to_main(std::function<void()> job) override;
    bool on_main_thread() override;
    Status emit(std::string_view event, std::string payload_json) override;
    Window* window(std::string_view label) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<PointerPosition> pointer_position() override;
    void exit(int code) override;
    // Closes the main queue and keeps the text, as a dialog the user reads at once.
    void show_start_failure(std::string_view text) override;

    // Test side. All of these run on the calling thread, which counts as the main thread.
    bool started() const { return started_; }
    const ShellSpec& spec() const { return spec_; }
    FakeWindow* main_window();
    // Runs the queued main-thread jobs, also those they queue; returns how many ran.
    std::size_t pump();
    // Main-thread jobs waiting to run.
    std::size_t queued() const;
    // Waits (real time, at most `timeout`) until at least `count` jobs wait, without running any.
    bool wait_for_queued(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Drops the waiting jobs unrun, as the end of a process does.
    void discard_jobs();
    // While closed (a process ending), post_to_main refuses every job and the waiting ones are
    // dropped, so nothing can wait for a main thread that no longer runs jobs.
    void close_main_queue();
    void open_main_queue();
    // Pumps until `done` holds or `timeout` (real time) has passed; true when it holds.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Calls a command as the page would and pumps until it is answered.
    Answer call(std::string_view command, std::string_view arguments = "{}");
    // Starts a call without waiting for its answer.
    std::shared_ptr<Answer> call_async(std::string_view command, std::string_view arguments = "{}");
    bool answered(const std::shared_ptr<Answer>& answer) const;
    // Delivers a window event as the desktop would; the handler's answer (true: close prevented).
    bool fire(std::string_view label, WindowEvent event);
    // The page is reloaded (a new document is committed), or its web process ends: the program is
    // told that the page it knew is gone.
    void reload_page();
    void end_web_process();

    std::vector<EmittedEvent> events() const;
    std::size_t count(std::string_view event) const;
    void clear_events();
    // Called on the emitting thread after each event is recorded (none: no observer); lets a test
    // look at the program's state as it was when the event went out.
    void set_emit_observer(std::function<void(const EmittedEvent&)> observer);

    void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
    void set_pointer(std::optional<PointerPosition> pointer);
    const std::vector<Monitor>& monitors() const { return monitors_; }
    std::optional<int> exit_code() const;
    // The texts of show_start_failure, in order.
    std::vector<std::string> start_failures() const;
    Failures& failures() { return failures_; }
    // The program's faults seen so far, cleared by the call.
    std::vector<std::string> take_faults();

  private:
    friend class FakeWindow;
    class Reply;
    void mark_main_thread();
    void page_gone();
    // Refuses (and records) a call that must come from the main thread but does not.
    Status main_thread_only(std::string_view call);
    void fault(std::string what);

    ShellSpec spec_;
    ShellHandlers handlers_;
    bool started_ = false;
    std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<Monitor> monitors_;
    std::size_t primary_ = 0;
    std::optional<PointerPosition> pointer_;
    Failures failures_;

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;
    std::vector<EmittedEvent> events_;
    std::function<void(const EmittedEvent&)> emit_observer_;
    std::optional<int> exit_code_;
    std::thread::id main_thread_;
    bool queue_closed_ = false;
    std::vector<std::string> faults_;
    std::vector<std::string> start_failures_;
};

}  // namespace quorvel::platform::fake
