#include "cloud/commands/cloud_commands.hpp"

#include <initializer_list>

#include "cloud/cloud_state.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {

namespace {

using commands::Arguments;
using commands::CommandAnswer;
using commands::JobResult;

enum class Absent { short_text, long_text };

std::string absent_text(Absent which) {
    return std::string(which == Absent::long_text ? not_started_restart_text : not_started_text);
}

// Reads the string members in order; the first failure is the answer.
std::expected<std::vector<std::string>, std::string> read_strings(
    const Arguments& args, std::initializer_list<std::string_view> keys) {
    std::vector<std::string> values;
    for (std::string_view key : keys) {
        auto value = args.required<std::string>(key);
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
    }
    return values;
}

// The job of every cloud command while the cloud component is absent: the command's own argument
// check first, then the CloudState lookup.
using Check = std::function<std::optional<std::string>()>;

asio::awaitable<CommandAnswer> absent_job(App& app, Absent which, Check check) {
    auto job = [which, check = std::move(check)]() -> JobResult<std::string> {
        if (check) {
            if (auto refused = check()) return std::unexpected(*refused);
        }
        // The commands' own work is not built yet: they answer as without the cloud component,
        // whether or not the client under them started.
        return std::unexpected(absent_text(which));
    };
    auto running = commands::run_job<std::string>(app, std::move(job), cloud_job_lost_text);
    auto outcome = co_await std::move(running);
    QUORVEL_CO_TRY(outcome);
    co_return CommandAnswer::json(*outcome);
}

void start(App& app, platform::Invocation invocation, commands::CommandBody body) {
    commands::start_command_task(app, std::move(invocation), std::move(body), cloud_job_lost_text);
}

// A command whose arguments are the given strings and nothing the job checks.
void start_plain(App& app, platform::Invocation invocation, Absent which,
                 std::initializer_list<std::string_view> string_keys = {}) {
    std::vector<std::string_view> keys(string_keys);
    start(app, std::move(invocation),
          [which, keys](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
              for (std::string_view key : keys) {
                  QUORVEL_CO_TRY(args.required<std::string>(key));
              }
              auto running = absent_job(app, which, Check());
              co_return co_await std::move(running);
          });
}

}  // namespace

bool is_valid_email(std::string_view address) {
    std::string_view trimmed = trim_white_space(address);
    return trimmed.size() <= 254 && trimmed.find('@') != std::string_view::npos &&
           !contains_white_space(trimmed);
}

bool is_valid_login_code(std::string_view code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void start_cloud_status(App& app, platform::Invocation invocation) {
    start_plain(app, std::move(invocation), Absent::long_text);
}

void start_cloud_send_code(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY_ASSIGN(std::string email, args.required<std::string>("email"));
        Check check = [email = std::move(email)]() -> std::optional<std::string> {
            if (!is_valid_email(email)) return "请输入有效邮箱";
            return std::nullopt;
        };
        auto running = absent_job(app, Absent::long_text, std::move(check));
        co_return co_await std::move(running);
    });
}

void start_cloud_login(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY_ASSIGN(auto values, read_strings(args, {"email", "code"}));
        Check check = [code = values[1]]() -> std::optional<std::string> {
            if (!is_valid_login_code(code)) return "请输入 6 位验证码";
            return std::nullopt;
        };
        auto running = absent_job(app, Absent::long_text, std::move(check));
        co_return co_await std::move(running);
    });
}

void start_cloud_enable(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY(args.optional<std::string>("recoveryKey"));
        auto running = absent_job(app, Absent::long_text, Check());
        co_return co_await std::move(running);
    });
}

void start_cloud_disable(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY(args.required<bool>("logout"));
        auto running = absent_job(app, Absent::long_text, Check());
        co_return co_await std::move(running);
    });
}

void start_cloud_recovery_key(App& app, platform::Invocation invocation) {
    start_plain(app, std::move(invocation), Absent::long_text);
}

void start_cloud_copy_recovery_key(App& app, platform::Invocation invocation) {
    start_plain(app, std::move(invocation), Absent::short_text);
}

void start_cloud_download_history(App& app, platform::Invocation invocation) {
    start_plain(app, std::move(invocation), Absent::short_text);
}

void start_cloud_devices(App& app, platform::Invocation invocation) {
    start_plain(app, std::move(invocation), Absent::short_text);
}

}  // namespace quorvel::desktop::cloud
