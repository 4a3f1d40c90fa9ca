#include "testing/desktop.hpp"

namespace quorvel::desktop::testing {

Desktop::Desktop() : world_(std::make_unique<platform::fake::FakeWorld>()) {}

Desktop::~Desktop() {
    // Sleepers (a pending auto-hide) wake, so that every job can end.
    world_->clock.release_all();
    stop();
    world_.reset();
}

bool Desktop::start(std::vector<std::string> arguments, AppOptions options) {
    launch_ = start_app(world_->platform(), std::move(arguments), std::move(options));
    return launch_.running();
}

bool Desktop::restart(std::vector<std::string> arguments, AppOptions options) {
    stop();
    world_->single_instance.release();
    world_->hot_keys.release_all();
    return start(std::move(arguments), std::move(options));
}

void Desktop::stop() {
    if (launch_.app) {
        // Jobs left for the main thread hold the program: dropping them first resumes the tasks that
        // wait for them, and those queued while the program stops never run against the next one.
        world_->shell.discard_jobs();
        launch_.app->stop();
        launch_.app.reset();
        world_->shell.discard_jobs();
    }
    // The process is gone (also one whose start-up failed), and its clipboard listener with it.
    world_->clipboard.end_listener();
}

std::string json_of(const platform::fake::Answer& answer) {
    if (answer.kind == platform::fake::Answer::Kind::json) return answer.text;
    return "<error: " + answer.text + ">";
}

std::string error_of(const platform::fake::Answer& answer) {
    if (answer.kind == platform::fake::Answer::Kind::error) return answer.text;
    return "<answer: " + answer.text + ">";
}

}  // namespace quorvel::desktop::testing
