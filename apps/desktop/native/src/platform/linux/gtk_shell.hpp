#pragma once
// The desktop application shell on GTK 3: the GTK main loop is the main thread's event loop, a
// locked queue feeds it jobs from any thread, and each window of the ShellSpec is a PanelWindow with its
// web view. Events for the page are queued like jobs and delivered on the main thread, so emit()
// never waits for the main thread.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/shell.hpp"

namespace quorvel::linux_desktop {

class PanelWindow;

struct GtkShellOptions {
    // The folder WebKit's web process loads the bridge's frame guard from.
    std::filesystem::path web_extension_folder;
    // The title of the dialog of a failed start.
    std::string product_name;
};

class GtkShell final : public platform::Shell {
  public:
    explicit GtkShell(GtkShellOptions options);
    ~GtkShell() override;

    Status start(const platform::ShellSpec& spec, platform::ShellHandlers handlers) override;
    int run_event_loop() override;
    Status post_to_main(std::function<void()> job) override;
    bool on_main_thread() override;
    Status emit(std::string_view event, std::string payload_json) override;
    platform::Window* window(std::string_view label) override;
    Result<std::optional<platform::Monitor>> primary_monitor() override;
    Result<std::optional<platform::Monitor>> monitor_from_point(double x, double y) override;
    Result<platform::PointerPosition> pointer_position() override;
    void exit(int code) override;
    // A modal GTK message dialog with `text`, titled with the product's name.
    void show_start_failure(std::string_view text) override;
    // The program is ending while the main loop may still run (a test that starts it again in the
    // same process): from now on no window event or command reaches its handlers, queued and later
    // jobs are dropped and the windows are hidden, so nothing calls into the program once it is gone.
    void end_program();

    // For the window and the web view: the core's handlers, once setup has run and succeeded
    // (before that, and after a failed setup, window events are dropped and commands refused).
    const platform::ShellHandlers* ready_handlers() const { return ready_ ? &handlers_ : nullptr; }
    const GtkShellOptions& options() const { return options_; }

  private:
    void run_queued_jobs();
    static int dispatch_jobs(void* self);

    GtkShellOptions options_;
    platform::ShellHandlers handlers_;
    bool ready_ = false;
    std::thread::id main_thread_;
    std::vector<std::unique_ptr<PanelWindow>> windows_;
    int exit_code_ = 0;
    bool exit_requested_ = false;  // exit() before the loop runs ends it at once

    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
    bool dispatch_scheduled_ = false;
    bool jobs_closed_ = false;  // after a failed start: no job runs any more
};

}  // namespace quorvel::linux_desktop
