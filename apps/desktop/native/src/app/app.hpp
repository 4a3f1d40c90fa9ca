#pragma once
// The application handle that commands, handlers and threads receive: the platform, the
// asynchronous runtime, the state registry (AppState once start-up has registered it), the
// process-wide locks, and event emission.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "app/history_access.hpp"
#include "app/runtime.hpp"
#include "clipboard/capture_slots.hpp"
#include "cloud/cloud_endpoints.hpp"
#include "ocr/engine_host.hpp"
#include "ocr/ocr_wake.hpp"
#include "platform/api/platform.hpp"

namespace quorvel::desktop {

namespace cloud {
struct CloudState;  // the cloud client's state; not registered while the cloud component is absent
struct SyncSteps;
}  // namespace cloud

// What the entry point (or a test) may choose beside the platform.
struct AppOptions {
    std::string working_folder;
    StoreOpener open_store = [](const std::filesystem::path& path, DatabaseKey key) {
        return quorvel::open_store(path, key);
    };
    // The sync service, in place of the built-in one (a test's, a self-hosted one).
    std::optional<cloud::CloudEndpoints> cloud_endpoints;
    // The steps of a cycle of "cloud-sync", in place of the program's own (tests).
    std::shared_ptr<const cloud::SyncSteps> cloud_sync_steps;
    // The overall limit of a background read (a content part, the head), in place of the program's
    // 300 s (tests that stall a part at the service).
    std::optional<std::chrono::milliseconds> cloud_background_limit;
};

// What exists once per process (one App is one process; tests run several in turn). Later pieces
// add their process-wide slots here. The program's own threads share it with the App, so that a
// thread still running when a test drops its App never touches freed memory.
struct ProcessWide {
    PoisonableLock clipboard_lock;  // every access to the system clipboard
    PoisonableLock ocr_task_lock;   // one recognition at a time
    clipboard::CaptureSlots capture;
    ocr::OcrWakeSlot ocr_wake;
    // The recognition engine's thread and session (made with the App).
    std::shared_ptr<ocr::OcrEngineHost> ocr_engine;
    // Shortcut presses that met the AppRuntime lock held by a worker and wait for it, in order; a
    // worker that waits for the lock hands them to the main thread. Main thread only.
    std::size_t waiting_panel_presses = 0;
    // Set when the App goes away (a test ends one program and starts the next on the same world),
    // while the AppRuntime lock is held: a thread that checks it under that lock and finds it unset
    // may use the App until it releases the lock.
    std::atomic<bool> ended{false};
};

class App;

// How hand-overs from later launches reach the program. The single instance is claimed before
// the program is built, so its handler holds this link; the program attaches itself once built
// and detaches when it goes away, and a hand-over that finds no program does nothing.
class InstanceLink {
  public:
    void attach(App* app);
    void detach(const App* app);
    // Calls `use` with the attached program, if there is one, while it cannot go away.
    void with_app(const std::function<void(App&)>& use);

  private:
    std::mutex mutex_;
    App* app_ = nullptr;
};

class App {
  public:
    App(platform::Platform platform, std::vector<std::string> arguments, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Platform& platform() { return platform_; }
    AsyncRuntime& runtime() { return runtime_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const AppOptions& options() const { return options_; }
    ProcessWide& process_wide() { return *process_wide_; }
    const std::shared_ptr<ProcessWide>& process_wide_shared() const { return process_wide_; }

    const AppContext& context() const { return context_; }
    void set_context(AppContext context) { context_ = std::move(context); }

    // The data folder, known once start-up has resolved it.
    const std::filesystem::path& data_folder() const { return data_folder_; }
    void set_data_folder(std::filesystem::path folder) { data_folder_ = std::move(folder); }

    // A copy of the registered AppState, or nothing before start-up registered it.
    std::optional<AppState> state() const;
    void register_state(AppState state);

    std::shared_ptr<cloud::CloudState> cloud_state() const;
    void register_cloud_state(std::shared_ptr<cloud::CloudState> state);
    // The thread "cloud-sync", joined when the program's threads end.
    void adopt_cloud_worker(std::unique_ptr<platform::Thread> thread);

    // Queues one event to every listener of the page; never waits.
    Status emit(std::string_view event, std::string payload_json = "null");

    // Waits until every task and blocking job has ended (tests).
    void stop() { runtime_.stop(); }

    // Ends this process's own threads as far as the program can: they stop at their next step and
    // never use the App again. Called when the App goes away, and by a test fixture before it waits
    // for the jobs.
    void end_process_threads();

    // Attaches the program to the link its single-instance handler holds.
    void attach_instance_link(std::shared_ptr<InstanceLink> link);

  private:
    platform::Platform platform_;
    std::vector<std::string> arguments_;
    AppOptions options_;
    AppContext context_;
    std::filesystem::path data_folder_;
    std::shared_ptr<ProcessWide> process_wide_ = std::make_shared<ProcessWide>();
    mutable std::mutex registry_mutex_;
    std::optional<AppState> state_;
    std::shared_ptr<cloud::CloudState> cloud_state_;
    std::shared_ptr<InstanceLink> instance_link_;
    std::unique_ptr<platform::Thread> cloud_worker_;
    AsyncRuntime runtime_;  // last: its threads stop before the rest goes away
};

}  // namespace quorvel::desktop
