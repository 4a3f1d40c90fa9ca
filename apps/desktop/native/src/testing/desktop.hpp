#pragma once
// The program started on a fake world, for tests. The test's thread is the main thread: it calls
// commands as the page would (call() pumps the main-thread queue until the answer arrives), fires
// window events and reads emitted events through world.shell.
//
//   Desktop desk;                          // a fresh world
//   desk.start({"quorvel", "--background"});
//   auto answer = desk.call("query_history", R"({"query":{}})");
//
// Prepare the world (data folder files, failures, windows) before start(); restart() stops the
// program and starts it again on the same world, as a new process would (its hot keys released,
// its main-thread jobs dropped). Stopping never hangs: the main thread takes no more jobs, every
// sleeper wakes, and then every task and blocking job is waited for. The running program's capture
// worker waits up to a minute at a time for clipboard notices, so with the clock's auto-advance on
// each of its waits moves virtual time on by a minute; turn auto-advance on after start() (the
// start waits on the clock for the clipboard listener) and only around what needs it.
//
// The program's faults that the fake shell sees (a window call off the main thread, a command
// answered twice or never) fail the test when the program stops.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::testing {

// The state's lock once no other thread holds it, waiting at most `limit`: for checking that a
// thread does not keep the lock while it waits, where a worker of the program may hold it a moment
// (a plain try_lock would then fail for no fault). A thread that keeps it fails within the limit
// instead of hanging the test.
inline auto lock_once_free(RuntimeLock& lock, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto held = lock.try_lock();
        if (held || held.error() != LockFailure::busy || std::chrono::steady_clock::now() >= deadline)
            return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Desktop {
  public:
    Desktop();
    ~Desktop();

    // Starts the program; true when it is running (else see exit_code()). Unless `options` name a
    // sync service (or none), the cloud client's is one that is not there.
    bool start(std::vector<std::string> arguments = {"quorvel"}, AppOptions options = {});
    bool restart(std::vector<std::string> arguments = {"quorvel"}, AppOptions options = {});
    // Waits for every task and job, then drops the program.
    void stop();
    // Waits until the program's workers (capture, the recognition queue and, when the cloud client
    // started, "cloud-sync") all wait on the clock: their start-up work is done and none holds the
    // program's state, so a step that only tries the state (a shortcut press) meets it free.
    bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    platform::fake::FakeWorld& world() { return *world_; }
    App& app() { return *launch_.app; }
    bool running() const { return launch_.running(); }
    int exit_code() const { return launch_.exit_code; }
    AppState state() { return *app().state(); }

    platform::fake::Answer call(std::string_view command, std::string_view arguments = "{}") {
        return world_->shell.call(command, arguments);
    }

    // The data folder of the program in this world.
    std::filesystem::path data_folder() const { return world_->data_folder(); }

  private:
    std::unique_ptr<platform::fake::FakeWorld> world_;
    Launch launch_;
};

// Expects a JSON answer and returns its text ("<error: ...>" otherwise, so a comparison shows it).
std::string json_of(const platform::fake::Answer& answer);
// Expects an error answer and returns its text.
std::string error_of(const platform::fake::Answer& answer);

}  // namespace quorvel::desktop::testing
