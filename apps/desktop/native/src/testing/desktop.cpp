#include "testing/desktop.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.hpp"

namespace quorvel::desktop::testing {

Desktop::Desktop() : world_(std::make_unique<platform::fake::FakeWorld>()) {}

Desktop::~Desktop() {
    stop();
    world_.reset();
}

bool Desktop::start(std::vector<std::string> arguments, AppOptions options) {
    // The cloud client talks to a service that is not there, unless the test names one (or none).
    if (!options.cloud_endpoints) options.cloud_endpoints = cloud::testing::unreachable_service();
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
        // The process ends. Its main thread runs no more jobs: those waiting are dropped and later
        // posts refused, which resumes every task waiting for one. Every sleeper wakes (a pending
        // auto-hide, a paste's pause) and the capture worker ends, so the stop waits for no clock.
        world_->shell.close_main_queue();
        world_->clock.release_all();
        launch_.app->end_process_threads();
        launch_.app->stop();
        launch_.app.reset();
        world_->clock.resume();
        world_->shell.open_main_queue();
    }
    // The process is gone (also one whose start-up failed), and its clipboard listener with it.
    world_->clipboard.end_listener();
    std::string faults;
    for (const std::string& fault : world_->shell.take_faults()) faults += "\n  " + fault;
    if (!faults.empty()) ADD_FAILURE() << "faults of the program:" << faults;
}

bool Desktop::wait_until_idle(std::chrono::milliseconds timeout) {
    if (!launch_.app) return false;
    const std::size_t workers = launch_.app->cloud_state() ? 3 : 2;
    return world_->clock.wait_for_sleepers(workers, timeout);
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
