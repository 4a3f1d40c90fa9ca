/*
 * Reads and writes the start-at-login value for two commands. Each start function hands its
 * coroutine to start_command_task; the coroutine wraps the platform work in a job, gives it to
 * run_job and awaits the result. Both jobs end in read_back, so a successful answer is "true" or
 * "false" as shell::read_autostart reported it, and a failed one carries an error text.
 */
#include "commands/autostart_commands.hpp"

#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "shell/autostart.hpp"

namespace quorvel::desktop::commands {

namespace {

JobResult<bool> read_back(platform::StartAtLogin& login) {
    auto on = shell::read_autostart(login);
    if (!on) return std::unexpected(on.error().message);
    return *on;
}

CommandAnswer boolean_answer(const JobResult<bool>& result) {
    if (!result) return CommandAnswer::error(result.error());
    return CommandAnswer::json(*result ? "true" : "false");
}

asio::awaitable<CommandAnswer> get_autostart(App& app, Arguments) {
    auto job = [&login = app.platform().start_at_login] { return read_back(login); };
    auto running = run_job<bool>(app, std::move(job));
    JobResult<bool> on = co_await std::move(running);
    co_return boolean_answer(on);
}

// Answers what was read back after the write, not what was asked for: the state the system will
// use at the next login.
asio::awaitable<CommandAnswer> set_autostart(App& app, Arguments args) {
    auto enabled = args.required<bool>("enabled");
    QUORVEL_CO_TRY(enabled);
    auto job = [&login = app.platform().start_at_login, enabled = *enabled]() -> JobResult<bool> {
        // A failed write returns its own message at once; the read below runs only after a write
        // that succeeded.
        if (auto written = shell::write_autostart(login, enabled); !written)
            return std::unexpected(written.error().message);
        return read_back(login);
    };
    auto running = run_job<bool>(app, std::move(job));
    JobResult<bool> on = co_await std::move(running);
    co_return boolean_answer(on);
}

}  // namespace

void start_get_autostart(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_autostart);
}

void start_set_autostart(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), set_autostart);
}

}  // namespace quorvel::desktop::commands
