#pragma once
// Start-up: run claims the single instance, builds the application context on its 8 MiB thread,
// starts the shell, which calls setup once on the main thread, and runs the event loop.
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace quorvel::desktop {

inline constexpr int start_failure_exit_code = 101;
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The running program after a successful start, or the exit code it ended with and, for a failed
// start, its line.
struct Launch {
    std::unique_ptr<App> app;
    int exit_code = 0;
    std::string failure;
    bool running() const { return app != nullptr; }
};

// Everything of `run` up to the event loop, on the calling thread (the main thread). A second
// launch hands its arguments to the first and ends with 0; a failed start writes its line to the
// standard error stream and ends with 101.
Launch start_app(platform::Platform platform, std::vector<std::string> arguments, AppOptions options = {});

// The program: start_app, then the shell's event loop until the tray's quit item. Returns the exit
// code; the application and its workers are left running for the process to end with them. The
// line of a failed start is also shown by the shell (show_start_failure) before it returns.
int run(platform::Platform platform, std::vector<std::string> arguments, AppOptions options = {});

// The shell's start-up callback; an error ends start-up.
Status setup(App& app);

// A later launch of the program hands its arguments here: the panel opens unless "--background"
// is among them.
void on_second_instance(App& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

// True when one argument is exactly "--background".
bool has_background_argument(const std::vector<std::string>& arguments);

}  // namespace quorvel::desktop
