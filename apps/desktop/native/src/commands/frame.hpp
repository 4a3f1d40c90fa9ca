#pragma once
// The command frame shared by the asynchronous commands: reading the JSON arguments in parameter
// order with the bridge's texts, the blocking job under the AppRuntime lock with the store failure
// turned into the command's answer, and exactly one answer per call. Events are emitted by the
// task after its job, when no lock is held.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "quorvel/json/read.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::desktop::commands {

// The answer of a job that did not complete (it threw, or the pool dropped it).
inline constexpr std::string_view job_lost_text = "后台任务失败，请重试";

// A job's outcome: its value, or the error text the command answers.
template <class T>
using JobResult = std::expected<T, std::string>;

// The one answer of a call: a JSON text, raw bytes, or an error text.
struct CommandAnswer {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    std::string text;
    Bytes bytes;

    static CommandAnswer json(std::string text) { return {Kind::json, std::move(text), {}}; }
    static CommandAnswer null() { return json("null"); }
    static CommandAnswer binary(Bytes bytes) { return {Kind::bytes, {}, std::move(bytes)}; }
    static CommandAnswer error(std::string text) { return {Kind::error, std::move(text), {}}; }
};

// Gives the call its one answer; inline commands and command tasks both answer through it.
void deliver(platform::CommandReply& reply, CommandAnswer answer);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The members of one call's argument object, read one parameter at a time. A required member that
// is absent, or a member of the wrong JSON type, gives the bridge's argument error text.
class Arguments {
  public:
    Arguments(std::string_view command, std::string_view json_text);

    std::string_view command() const { return command_; }

    // The member read with `reader` (a function of the Value giving Result<T>).
    template <class T, class Reader>
    std::expected<T, std::string> required_with(std::string_view key, Reader&& reader) const {
        const json::Value* member = find(key);
        if (!member) return std::unexpected(missing(key));
        Result<T> read = reader(*member);
        if (!read) return std::unexpected(argument_error(command_, key, read.error().message));
        return std::move(*read);
    }

    // A member of a basic JSON type (bool, string, integers, arrays of them).
    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        return required_with<T>(key, [key](const json::Value& v) -> Result<T> {
            T out{};
            if (auto st = json::read_value(v, key, out); !st) return std::unexpected(st.error());
            return out;
        });
    }

    // An optional member: absent and null are both nothing.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const json::Value* member = find(key);
        if (!member || member->is_null()) return std::optional<T>();
        T out{};
        if (auto st = json::read_value(*member, key, out); !st) {
            return std::unexpected(argument_error(command_, key, st.error().message));
        }
        return std::optional<T>(std::move(out));
    }

  private:
    const json::Value* find(std::string_view key) const;
    std::string missing(std::string_view key) const;

    std::string command_;
    std::optional<json::Value> value_;
    std::string unreadable_;  // why the argument text is no JSON object, when it is not
};

// The registered AppState, or the shell's text for a missing state.
std::expected<AppState, std::string> require_state(App& app, std::string_view command);
std::string missing_state_error(std::string_view command);

// How a command turns a failed store call into its answer: one fixed text of the command, or the
// store error's own message.
struct StoreFailureRule {
    std::optional<std::string> fixed;
    static StoreFailureRule fixed_text(std::string_view text) { return {std::string(text)}; }
    static StoreFailureRule pass_message() { return {}; }
};

// Frame step 4, inside a job: takes the AppRuntime lock (waiting while another holder keeps it;
// "数据锁不可用" when it is unusable), runs `op` with the store, maps a failure by `rule`, and
// releases the lock before returning.
template <class Op>
auto with_store(RuntimeLock& lock, Op&& op, const StoreFailureRule& rule)
    -> JobResult<typename std::invoke_result_t<Op, HistoryStore&>::value_type> {
    auto runtime = lock.lock();
    if (!runtime) return std::unexpected(std::string(lock_text::data));
    auto result = (*runtime)->store.use(std::forward<Op>(op));
    if (!result) return std::unexpected(rule.fixed ? *rule.fixed : result.error().message);
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// run_blocking for command jobs: the job's own outcome, or `lost_text` when it did not complete.
// Callers keep the job in a named variable: no temporary with a destructor inside a co_await
// expression (see run_blocking).
template <class T, class Job>
asio::awaitable<JobResult<T>> run_job(App& app, Job job, std::string_view lost_text = job_lost_text) {
    auto running = app.runtime().run_blocking<JobResult<T>>(std::move(job));
    std::optional<JobResult<T>> outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(std::string(lost_text));
    co_return std::move(*outcome);
}

using CommandBody = std::function<asio::awaitable<CommandAnswer>(App&, Arguments)>;

// Starts the command's task on the runtime and returns at once; the task answers the invocation
// exactly once. A task that ends abnormally answers `lost_text`.
void start_command_task(App& app, platform::Invocation invocation, CommandBody body,
                        std::string_view lost_text = job_lost_text);

}  // namespace quorvel::desktop::commands
