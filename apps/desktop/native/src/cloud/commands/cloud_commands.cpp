/*
 * Answers the page's cloud commands: arguments are read first, then a job runs on the blocking
 * pool and returns either JSON text or an error text. Jobs that work on the session go through
 * with_runtime, which finds the CloudState, takes the CloudRuntime lock and holds it while the
 * work runs. The status and the device list read published copies under their own short locks
 * instead, so a long sync cycle does not delay them. Disabling hands the whole CloudState on
 * without taking the runtime lock here.
 */
#include "cloud/commands/cloud_commands.hpp"

#include <initializer_list>

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account/disable_sync.hpp"
#include "cloud/account/enable_sync.hpp"
#include "cloud/account/recovery_key_access.hpp"
#include "cloud/account/sign_in.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {

namespace {

using commands::Arguments;
using commands::CommandAnswer;
using commands::JobResult;

// Selects the wording used when there is no CloudState. The clipboard copy, the history download
// and the device list use the short text, the other commands the long one that absent_text maps to
// the restart message.
enum class Absent { short_text, long_text };

std::string absent_text(Absent which) {
    return std::string(which == Absent::long_text ? not_started_restart_text : not_started_text);
}

// Reads the string members in order; the first failure is the answer.
std::expected<std::vector<std::string>, std::string> read_strings(
    const Arguments& args, std::initializer_list<std::string_view> keys) {
    std::vector<std::string> values;
    // The results keep the order of the keys, so callers may index them by position. With both
    // "email" and "code" missing, the answer names the failure of "email".
    for (std::string_view key : keys) {
        auto value = args.required<std::string>(key);
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
    }
    return values;
}

void start(App& app, platform::Invocation invocation, commands::CommandBody body) {
    commands::start_command_task(app, std::move(invocation), std::move(body), cloud_job_lost_text);
}

// A job with the CloudState and the CloudRuntime lock (taken as a command takes it: a running pass
// gives way); `which` is the text without CloudState.
template <class Work>
JobResult<std::string> with_runtime(App& app, Absent which, Work&& work) {
    auto cloud = app.cloud_state();
    if (!cloud) return std::unexpected(absent_text(which));
    // Declared after cloud, so the lock is released before cloud goes. It lasts until the result
    // of work has been built, which lets work read the runtime freely while it composes its
    // answer.
    auto locked = CommandRuntime::lock(*cloud);
    if (!locked) return std::unexpected(std::string(cloud_lock_text::runtime));
    return work(*cloud, **locked);
}

// Turns a step without a result into an answer: success is the JSON text null, because an empty
// string would not be valid JSON.
JobResult<std::string> null_or_error(Status status) {
    if (!status) return std::unexpected(std::move(status.error().message));
    return std::string("null");
}

// Goes through JsonValue so that the text is quoted and escaped; the bare text would not be a
// valid answer, as abc has to be sent as "abc".
std::string json_string(const std::string& text) {
    return compact_json(JsonValue(text));
}

using CloudJob = std::function<JobResult<std::string>(App&)>;

// A recovery key typed into the page, wiped when it is no longer needed.
struct TypedKey {
    explicit TypedKey(std::optional<std::string> typed) : text(std::move(typed)) {}
    ~TypedKey() {
        // Wipes the characters in place before the string frees its memory. Copying is deleted
        // below so that no second object holds a key with a lifetime of its own.
        if (text) secure_wipe(text->data(), text->size());
    }
    TypedKey(const TypedKey&) = delete;
    TypedKey& operator=(const TypedKey&) = delete;
    std::optional<std::string> text;
};

// The job on the blocking pool; its text is the answer's JSON.
asio::awaitable<CommandAnswer> run_cloud_job(App& app, CloudJob job) {
    auto running = commands::run_job<std::string>(
        app, [&app, job = std::move(job)] { return job(app); }, cloud_job_lost_text);
    auto outcome = co_await std::move(running);
    QUORVEL_CO_TRY(outcome);
    // The job's text is passed on as it is, so each job must return complete JSON, be it null, a
    // quoted string or an encoded object.
    co_return CommandAnswer::json(std::move(*outcome));
}

// A command without arguments of its own.
void start_job(App& app, platform::Invocation invocation, CloudJob job) {
    start(app, std::move(invocation), [job](App& app, Arguments) -> asio::awaitable<CommandAnswer> {
        auto running = run_cloud_job(app, job);
        co_return co_await std::move(running);
    });
}

// Never the CloudRuntime lock: the list answers at once while a cycle holds it.
JobResult<std::string> read_cloud_devices(CloudState& state) {
    CloudDeviceList list;
    {
        // The two locks are taken one after the other and never together. The list and the local
        // device may therefore stem from different moments, but no lock order has to be kept, and
        // encoding happens after both are released.
        auto devices = state.devices.lock();
        if (!devices) return std::unexpected(std::string(cloud_lock_text::devices));
        list.devices = **devices;
    }
    {
        auto device = state.published_device.lock();
        if (!device) return std::unexpected(std::string(cloud_lock_text::devices));
        list.local = (*device)->local;
        // A failed refresh does not fail the command: the cached list is returned with the error
        // beside it.
        list.error = (*device)->error;
    }
    return encode_device_list_response(list);
}

}  // namespace

bool is_valid_email(std::string_view address) {
    // Surrounding white space is only ignored for the check: " a@b " passes, while "a b@c" fails
    // for the space inside. The caller's own text stays untrimmed.
    std::string_view trimmed = trim_white_space(address);
    // The size counts bytes, not characters, so an address with non-ASCII letters reaches 254
    // sooner.
    return trimmed.size() <= 254 && trimmed.find('@') != std::string_view::npos &&
           !contains_white_space(trimmed);
}

bool is_valid_login_code(std::string_view code) {
    // This too counts bytes. Two full-width digits take six bytes in UTF-8 and pass here, but the
    // loop below rejects them because none of those bytes lies between '0' and '9'.
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void start_cloud_status(App& app, platform::Invocation invocation) {
    start_job(app, std::move(invocation), [](App& app) -> JobResult<std::string> {
        auto cloud = app.cloud_state();
        if (!cloud) return std::unexpected(absent_text(Absent::long_text));
        // Never the CloudRuntime lock: the status answers at once while a cycle holds it.
        auto published = cloud->published_status.lock();
        // An unusable lock gives an error text of its own, so it can be told from a CloudState
        // that was never started.
        if (!published) return std::unexpected(std::string(cloud_lock_text::published_status));
        return encode_cloud_status_response(**published);
    });
}

void start_cloud_send_code(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY_ASSIGN(std::string email, args.required<std::string>("email"));
        auto running = run_cloud_job(app, [email = std::move(email)](App& app) -> JobResult<std::string> {
            // Checked before with_runtime, so a mistyped address neither takes the lock nor makes
            // a running pass give way.
            if (!is_valid_email(email)) return std::unexpected(std::string(account_text::invalid_email));
            return with_runtime(app, Absent::long_text, [&](CloudState&, CloudRuntime& runtime) {
                return null_or_error(send_login_code(runtime, email));
            });
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_login(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY_ASSIGN(auto values, read_strings(args, {"email", "code"}));
        auto running = run_cloud_job(app, [values = std::move(values)](App& app) -> JobResult<std::string> {
            // values[1] is the code, following the key order given to read_strings. A malformed
            // code is refused before the lock is taken, and the e-mail address is passed on
            // without a check here.
            if (!is_valid_login_code(values[1]))
                return std::unexpected(std::string(account_text::invalid_code));
            return with_runtime(app, Absent::long_text,
                                [&](CloudState& state, CloudRuntime& runtime) -> JobResult<std::string> {
                                    auto status = sign_in_with_code(state, runtime, values[0], values[1]);
                                    if (!status) return std::unexpected(std::move(status.error().message));
                                    // Answers with the status that the sign-in returned, so the
                                    // page need not ask for it separately.
                                    return encode_cloud_status_response(*status);
                                });
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_enable(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        QUORVEL_CO_TRY_ASSIGN(std::optional<std::string> read, args.optional<std::string>("recoveryKey"));
        // One copy of the typed key for every copy of the job, wiped when the last one goes.
        auto typed = std::make_shared<TypedKey>(std::move(read));
        // Capturing the shared pointer keeps the lambda copyable, which std::function demands; a
        // TypedKey held directly would not compile.
        auto running = run_cloud_job(app, [typed](App& app) -> JobResult<std::string> {
            auto app_state = app.state();
            return with_runtime(app, Absent::long_text,
                                [&](CloudState& state, CloudRuntime& runtime) -> JobResult<std::string> {
                                    // Fetched before the lock but tested only here, so a missing
                                    // CloudState or an unusable runtime lock is reported ahead of
                                    // missing app data.
                                    if (!app_state) return std::unexpected(std::string(lock_text::data));
                                    auto key = enable_cloud_sync(state, runtime, *app_state, typed->text);
                                    if (!key) return std::unexpected(std::move(key.error().message));
                                    // Two layers: the outer one is failure, handled above, and the
                                    // inner one says whether there is a key to show. Success
                                    // without one answers null.
                                    return *key ? json_string(**key) : std::string("null");
                                });
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_disable(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        // A required argument, so a page that leaves out "logout" gets an error and not a silent
        // default.
        QUORVEL_CO_TRY_ASSIGN(bool logout, args.required<bool>("logout"));
        auto running = run_cloud_job(app, [logout](App& app) -> JobResult<std::string> {
            auto cloud = app.cloud_state();
            if (!cloud) return std::unexpected(absent_text(Absent::long_text));
            auto app_state = app.state();
            if (!app_state) return std::unexpected(std::string(lock_text::data));
            // Takes the CloudState itself and not a locked runtime, so any locking is left to
            // disable_cloud_sync. Wrapping this in with_runtime would make it run with the lock
            // already held.
            return null_or_error(disable_cloud_sync(*cloud, *app_state, logout));
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_recovery_key(App& app, platform::Invocation invocation) {
    start_job(app, std::move(invocation), [](App& app) -> JobResult<std::string> {
        return with_runtime(app, Absent::long_text,
                            [](CloudState&, CloudRuntime& runtime) -> JobResult<std::string> {
                                auto key = export_recovery_key(runtime);
                                if (!key) return std::unexpected(std::move(key.error().message));
                                // Wipes the exported key when the scope ends, on the way out of
                                // the return as well. The JSON answer is built first, so it is
                                // complete before the key's characters are gone.
                                crypto::WipeOnExit wipe(*key);
                                return json_string(*key);
                            });
    });
}

void start_cloud_copy_recovery_key(App& app, platform::Invocation invocation) {
    start_job(app, std::move(invocation), [](App& app) -> JobResult<std::string> {
        auto app_state = app.state();
        return with_runtime(app, Absent::short_text,
                            [&](CloudState&, CloudRuntime& runtime) -> JobResult<std::string> {
                                if (!app_state) return std::unexpected(std::string(lock_text::data));
                                // The key itself does not appear in this answer: the page gets
                                // null or an error text.
                                return null_or_error(copy_recovery_key(app, runtime, *app_state));
                            });
    });
}

void start_cloud_download_history(App& app, platform::Invocation invocation) {
    start_job(app, std::move(invocation), [](App& app) -> JobResult<std::string> {
        auto app_state = app.state();
        return with_runtime(app, Absent::short_text,
                            [&](CloudState& state, CloudRuntime& runtime) -> JobResult<std::string> {
                                if (!app_state) return std::unexpected(std::string(lock_text::data));
                                // A null answer stands for the request having been accepted by
                                // this call; the job returns nothing about the history itself.
                                return null_or_error(request_history_download(state, runtime, *app_state));
                            });
    });
}

void start_cloud_devices(App& app, platform::Invocation invocation) {
    start_job(app, std::move(invocation), [](App& app) -> JobResult<std::string> {
        auto cloud = app.cloud_state();
        if (!cloud) return std::unexpected(absent_text(Absent::short_text));
        // Goes straight to the cached list without with_runtime, so asking for the devices does
        // not make a running pass give way.
        return read_cloud_devices(*cloud);
    });
}

}  // namespace quorvel::desktop::cloud
