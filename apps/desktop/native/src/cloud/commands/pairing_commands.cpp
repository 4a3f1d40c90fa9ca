/*
 * Serves the page's pairing session by turning command arguments into plain request structs and
 * handing them to the pairing functions as jobs. Control passes from a start function through
 * `start` into a coroutine, which reads its arguments and then awaits `pairing_job`. The job looks
 * up the cloud state, runs the command's work and returns JSON text or an error message. Argument
 * errors end a command before its job is created.
 */
#include "cloud/commands/pairing_commands.hpp"

#include "cloud/cloud_state.hpp"
#include "cloud/commands/cloud_commands.hpp"
#include "cloud/pairing/pair_requests.hpp"
#include "cloud/pairing/pairing_install.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"

namespace quorvel::desktop::cloud {
namespace {

using commands::Arguments;
using commands::CommandAnswer;
using commands::JobResult;

// Holds pointers into the app's platform and copies neither the clock nor the files object, so a
// job that captures the result depends on `app` staying alive.
PairingServices services_of(App& app) {
    return PairingServices{&app.platform().clock, &app.platform().files};
}

// Runs `work` (CloudState& → Result<JsonValue>) as the command's job and answers its JSON.
template <class Work>
asio::awaitable<CommandAnswer> pairing_job(App& app, Work work) {
    // The job owns `work` but only refers to `app`, which must therefore outlive it.
    auto job = [&app, work = std::move(work)]() -> JobResult<std::string> {
        // The cloud state is looked up when the job runs, not when the command arrives, so a
        // client that is gone by then gives the not-started answer.
        auto cloud = app.cloud_state();
        if (!cloud) return std::unexpected(std::string(not_started_text));
        Result<JsonValue> value = work(*cloud);
        // Only the message crosses to the page; the kind of error is dropped here.
        if (!value) return std::unexpected(value.error().message);
        return compact_json(*value);
    };
    auto running = commands::run_job<std::string>(app, std::move(job), cloud_job_lost_text);
    auto outcome = co_await std::move(running);
    QUORVEL_CO_TRY(outcome);
    // The job has already serialized the value, so the text goes out as JSON without another
    // conversion.
    co_return CommandAnswer::json(*outcome);
}

// The surrounding task and the inner job share one lost-job text, so the page sees the same answer
// whichever of them fails to complete.
void start(App& app, platform::Invocation invocation, commands::CommandBody body) {
    commands::start_command_task(app, std::move(invocation), std::move(body), cloud_job_lost_text);
}

}  // namespace

void start_cloud_pair_context(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments) -> asio::awaitable<CommandAnswer> {
        auto running = pairing_job(app, [](CloudState& cloud) { return read_pairing_context(cloud); });
        co_return co_await std::move(running);
    });
}

void start_cloud_pair_key(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments) -> asio::awaitable<CommandAnswer> {
        PairingServices services = services_of(app);
        auto running = pairing_job(app, [services](CloudState& cloud) -> Result<JsonValue> {
            // A failed read returns its error from the lambda; otherwise the key becomes a bare
            // JSON string, not an object.
            QUORVEL_TRY_ASSIGN(std::string key, read_pairing_key(cloud, services));
            return JsonValue(std::move(key));
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_pair_request(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        SignedRequest request;
        // Arguments are read in this order and the first bad one ends the command, so its error is
        // the one reported.
        QUORVEL_CO_TRY_ASSIGN(request.path, args.required<std::string>("path"));
        QUORVEL_CO_TRY_ASSIGN(request.raw, args.required<std::string>("raw"));
        // The page signs the time as a number; a fraction or a value beyond 64 bits is refused here.
        QUORVEL_CO_TRY_ASSIGN(request.time_ms, args.required<std::int64_t>("time"));
        QUORVEL_CO_TRY_ASSIGN(request.nonce, args.required<std::string>("nonce"));
        QUORVEL_CO_TRY_ASSIGN(request.signature, args.required<std::string>("signature"));
        QUORVEL_CO_TRY_ASSIGN(request.request_key, args.optional<std::string>("requestKey"));
        // Each poll of an open pairing screen shows that it is still there.
        if (auto cloud = app.cloud_state()) note_pairing_screen(*cloud);
        // The screen was noted before the job and after the arguments: a malformed request does
        // not count as a poll, while one that is refused later does.
        PairingServices services = services_of(app);
        auto running = pairing_job(app, [services, request = std::move(request)](CloudState& cloud) {
            return answer_pair_request(cloud, services, request);
        });
        co_return co_await std::move(running);
    });
}

void start_cloud_pair_install(App& app, platform::Invocation invocation) {
    start(app, std::move(invocation), [](App& app, Arguments args) -> asio::awaitable<CommandAnswer> {
        PairInstall install;
        QUORVEL_CO_TRY_ASSIGN(install.id, args.required<std::string>("id"));
        QUORVEL_CO_TRY_ASSIGN(install.key, args.required<std::string>("key"));
        QUORVEL_CO_TRY_ASSIGN(install.token, args.required<std::string>("token"));
        QUORVEL_CO_TRY_ASSIGN(install.signing_secret, args.required<std::string>("signingSecret"));
        PairingServices services = services_of(app);
        auto running = pairing_job(
            app, [&app, services, install = std::move(install)](CloudState& cloud) -> Result<JsonValue> {
                // Installing needs the app's general state besides the cloud state, and either one
                // missing gives the same answer.
                auto state = app.state();
                if (!state) return fail(std::string(not_started_text));
                QUORVEL_TRY(install_pairing_grant(cloud, *state, services, install));
                // Success has no data to report, so the page gets a default JSON value.
                return JsonValue();
            });
        co_return co_await std::move(running);
    });
}

}  // namespace quorvel::desktop::cloud
