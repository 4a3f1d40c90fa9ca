/*
 * Answers the page with a snapshot of the running program. The command finds the app state,
 * read_runtime_status gathers the fields from the shared runtime, the state and the platform
 * layer, and the result is encoded as JSON. An error at either step is answered as its text.
 */
#include "commands/runtime_status.hpp"

#include "commands/answer_try.hpp"
#include "commands/frame.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> get_runtime_status(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto status = read_runtime_status(app, *state);
    QUORVEL_CO_TRY(status);
    co_return CommandAnswer::json(encode_runtime_status_response(*status));
}

}  // namespace

std::expected<RuntimeStatus, std::string> read_runtime_status(App& app, const AppState& state) {
    RuntimeStatus status;
    {
        // The four fields are copied under one lock, so they belong to the same moment. The block
        // ends the lock before the platform is asked for anything.
        auto runtime = state.runtime->lock();
        if (!runtime) return std::unexpected(std::string(lock_text::state));
        status.paused = (*runtime)->settings.paused;
        status.capture_state = (*runtime)->capture_state;
        status.last_error = (*runtime)->last_error;
        status.shortcut = (*runtime)->active_shortcut;
    }
    status.device = state.device_name;
    status.platform = app.platform().system.platform_name();
    status.storage_protection = app.platform().system.storage_protection();
    return status;
}

void start_get_runtime_status(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_runtime_status);
}

}  // namespace quorvel::desktop::commands
