#include "app/app.hpp"

#include "cloud/cloud_state.hpp"

namespace quorvel::desktop {

App::App(platform::Platform platform, std::vector<std::string> arguments, AppOptions options)
    : platform_(platform), arguments_(std::move(arguments)), options_(std::move(options)) {
    // The model and the store read "now" through the platform's clock, virtual in tests.
    set_clock_source(&platform_.clock);
}

App::~App() {
    if (instance_link_) instance_link_->detach(this);
    runtime_.stop();
    end_process_threads();
    // The cloud client's asynchronous HTTP client lives on the runtime's executor: it goes while the
    // runtime is still there (its worker has ended, its tasks have run).
    {
        std::lock_guard lock(registry_mutex_);
        cloud_state_.reset();
    }
    // Another program's clock may have been installed since (tests run programs side by side).
    clear_clock_source(&platform_.clock);
}

void InstanceLink::attach(App* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
}

void InstanceLink::detach(const App* app) {
    std::lock_guard lock(mutex_);
    if (app_ == app) app_ = nullptr;
}

void InstanceLink::with_app(const std::function<void(App&)>& use) {
    std::lock_guard lock(mutex_);
    if (app_) use(*app_);
}

void App::attach_instance_link(std::shared_ptr<InstanceLink> link) {
    instance_link_ = std::move(link);
    instance_link_->attach(this);
}

void App::end_process_threads() {
    std::optional<AppState> state = this->state();
    {
        // Under the AppRuntime lock, so that a thread that found the flag unset under that lock is
        // done with the App before the flag is set.
        std::optional<RuntimeLock::Guard> held;
        if (state) {
            if (auto locked = state->runtime->lock()) held.emplace(std::move(*locked));
        }
        process_wide_->ended.store(true);
    }
    // The capture worker ends at its next wait, "cloud-sync" at once.
    if (process_wide_->capture.sender_ready.load()) process_wide_->capture.notice_sender->close();
    if (auto cloud = cloud_state()) cloud->wake.close();
    if (cloud_worker_) cloud_worker_->join();
}

std::optional<AppState> App::state() const {
    std::lock_guard lock(registry_mutex_);
    return state_;
}

void App::register_state(AppState state) {
    std::lock_guard lock(registry_mutex_);
    state_ = std::move(state);
}

std::shared_ptr<cloud::CloudState> App::cloud_state() const {
    std::lock_guard lock(registry_mutex_);
    return cloud_state_;
}

void App::register_cloud_state(std::shared_ptr<cloud::CloudState> state) {
    std::lock_guard lock(registry_mutex_);
    cloud_state_ = std::move(state);
}

void App::adopt_cloud_worker(std::unique_ptr<platform::Thread> thread) {
    cloud_worker_ = std::move(thread);
}

Status App::emit(std::string_view event, std::string payload_json) {
    return platform_.shell.emit(event, std::move(payload_json));
}

}  // namespace quorvel::desktop
