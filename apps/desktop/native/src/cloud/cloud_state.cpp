#include "cloud/cloud_state.hpp"

#include "app/app.hpp"
#include "clipboard/write_back.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/device_profile.hpp"
#include "cloud/devices/device_refresh.hpp"
#include "cloud/metadata/metadata_sync.hpp"
#include "cloud/pairing/grant_check.hpp"
#include "cloud/pairing/grant_request.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync/sync_pass.hpp"
#include "cloud/sync_worker.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/app/configuration.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr std::string_view devices_key_prefix = "devices:";

// The built-in service, unless the program was given another.
CloudEndpoints endpoints_of(const App& app) {
    if (app.options().cloud_endpoints) return *app.options().cloud_endpoints;
    const app::CloudServiceConfig& built_in = app::app_configuration().cloud;
    return CloudEndpoints{std::string(built_in.auth_base_url), std::string(built_in.rest_base_url),
                          std::string(built_in.trust_anchor_pem), std::nullopt};
}

// What the saved session is until the first cycle says more: the page shows it at once.
std::string_view initial_state_text(const Secrets& session) {
    if (session.owner.empty()) return status_text::signed_out;
    if (session.enabled) return status_text::connecting;
    return status_text::signed_in;
}

Secrets fresh_session() {
    Secrets session;
    session.device = new_uuid_v4();
    session.environment = std::string(cloud_constants::environment);
    return session;
}

// A store call under the AppRuntime lock, its failure as the error text.
template <class Op>
auto with_history(const AppState& state, Op op) -> std::invoke_result_t<Op, HistoryStore&> {
    auto runtime = state.runtime->lock();
    if (!runtime) return fail(std::string(lock_text::data));
    return (*runtime)->store.use(op);
}

std::vector<ConnectedDevice> cached_devices(const std::optional<std::string>& cached) {
    if (!cached) return {};
    auto devices = parse_connected_device_list(*cached);
    return devices ? std::move(*devices) : std::vector<ConnectedDevice>{};
}

}  // namespace

CloudState::CloudState(WakeSender wake_sender, CloudRuntime initial, std::vector<ConnectedDevice> cached,
                       platform::Shell& events, platform::Clock& time, SyncSteps cycle_steps)
    : wake(std::move(wake_sender)),
      runtime(std::move(initial)),
      published_status(CloudStatus{}),
      devices(std::move(cached)),
      pairing(PairingSnapshot{}),
      published_device(PublishedDevice{}),
      shell(&events),
      clock(&time),
      steps(std::move(cycle_steps)) {}

namespace {

// Counts the command as waiting while it lives, however the wait ends.
class WaitingCommand {
  public:
    explicit WaitingCommand(std::atomic<std::uint32_t>& count) : count_(count) { count_.fetch_add(1); }
    ~WaitingCommand() { count_.fetch_sub(1); }
    WaitingCommand(const WaitingCommand&) = delete;
    WaitingCommand& operator=(const WaitingCommand&) = delete;

  private:
    std::atomic<std::uint32_t>& count_;
};

}  // namespace

std::expected<CommandRuntime, LockFailure> CommandRuntime::lock(CloudState& state) {
    auto locked = [&] {
        WaitingCommand waiting(state.commands_waiting);
        return state.runtime.lock();
    }();
    if (!locked) return std::unexpected(locked.error());
    return CommandRuntime(state, std::move(*locked));
}

CommandRuntime::CommandRuntime(CloudState& state, Guarded<CloudRuntime>::Guard guard)
    : state_(&state), guard_(std::move(guard)) {}

CommandRuntime::CommandRuntime(CommandRuntime&& other) noexcept
    : state_(other.state_), guard_(std::move(other.guard_)) {
    other.guard_.reset();
}

CommandRuntime::~CommandRuntime() {
    if (!guard_) return;
    guard_.reset();
    if (state_->gave_way.exchange(false)) state_->wake.wake();
}

namespace {

std::int64_t monotonic_ms(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now()).count();
}

}  // namespace

bool pairing_holds(const CloudState& state) {
    if (state.pair_activity.load() == 0) return false;
    const std::int64_t silent_ms = monotonic_ms(*state.clock) - state.pair_seen_ms.load();
    return silent_ms < std::chrono::milliseconds(pairing_screen_silence).count();
}

bool pass_must_stop(const CloudState& state) {
    return state.stop_requested.load() || state.commands_waiting.load() > 0 || state.wake.closed() ||
           pairing_holds(state);
}

std::unexpected<Error> gave_way_failure() {
    return fail(std::string(transport_text::gave_way), ErrorKind::interrupted);
}

void note_pairing_screen(CloudState& state) {
    state.pair_seen_ms.store(monotonic_ms(*state.clock));
}

Status load_cloud_state(App& app, const std::filesystem::path& data_folder, const AppState& state) {
    platform::Platform& p = app.platform();
    const std::filesystem::path session_path = data_folder / session_file_name;
    QUORVEL_TRY_ASSIGN(std::optional<Secrets> saved, read_secure_session(p.files, p.protection, session_path,
                                                                         cloud_constants::environment));
    Secrets session = saved ? std::move(*saved) : fresh_session();

    const std::string scope = format_account_scope(session);
    QUORVEL_TRY(with_history(state, [&](HistoryStore& store) {
        return set_sync_state(store, "active_owner", session.enabled ? scope : std::string());
    }));

    CloudEndpoints endpoints = endpoints_of(app);
    // Without a usable service both clients refuse every request: nothing leaves the machine.
    HttpClientSettings blocking = blocking_client_settings(endpoints.trust_anchor_pem);
    HttpClientSettings background = async_client_settings(endpoints.trust_anchor_pem);
    blocking.refusal = background.refusal = service_refusal(endpoints);
    if (app.options().cloud_background_limit)
        background.request_timeout = app.options().cloud_background_limit;
    QUORVEL_TRY_ASSIGN(HttpClient http, HttpClient::create(std::move(blocking)));
    QUORVEL_TRY_ASSIGN(AsyncHttpClient async_http,
                       AsyncHttpClient::create(app.runtime().executor(), std::move(background)));

    const Instant now = p.clock.monotonic_now();
    CloudRuntime runtime(std::move(http), std::move(async_http));
    runtime.status.state = std::string(initial_state_text(session));
    runtime.session_path = session_path;
    runtime.session = std::move(session);
    runtime.profile = build_device_profile(p.system, p.clock, state.device_name);
    runtime.metadata_due = now;
    runtime.devices_due = now;
    runtime.heartbeat_due = now;
    runtime.endpoints = std::move(endpoints);
    runtime.services = CloudServices{&p.files, &p.protection, &p.clock};
    runtime.signed_grant_request = signed_grant_request;
    runtime.grant_data_http_request = grant_data_http_request;
    runtime.background_executor = app.runtime().executor();
    // The clipboard is the App's: a write checks under the AppRuntime lock (held by the caller)
    // that the program has not ended.
    runtime.write_clipboard = [port = clipboard::clipboard_port(app), process = app.process_wide_shared()](
                                  std::string_view text, const FormatMap& formats,
                                  std::optional<ByteView> png) mutable -> Result<clipboard::OwnWrite> {
        if (process->ended.load()) return fail("the program has ended");
        return clipboard::write_clipboard_item(port, text, formats, png);
    };
    runtime.wake_ocr = [process = app.process_wide_shared()] { ocr::wake_ocr_queue(process->ocr_wake); };
    refresh_cloud_status(runtime);

    WakeSignal wake = make_wake_signal();

    QUORVEL_TRY_ASSIGN(std::optional<std::string> cached, with_history(state, [&](HistoryStore& store) {
                           return get_sync_state(store, std::string(devices_key_prefix) + scope);
                       }));

    PairingSnapshot snapshot = build_pairing_snapshot(runtime);
    CloudStatus published = runtime.status;
    PublishedDevice device = published_device_of(runtime);
    SyncSteps steps = app.options().cloud_sync_steps ? *app.options().cloud_sync_steps : default_sync_steps();
    auto cloud = std::make_shared<CloudState>(wake.sender, std::move(runtime), cached_devices(cached),
                                              p.shell, p.clock, std::move(steps));
    **cloud->pairing.lock() = std::move(snapshot);
    **cloud->published_status.lock() = std::move(published);
    **cloud->published_device.lock() = std::move(device);
    app.register_cloud_state(cloud);

    WorkerContext context{cloud, state, app.process_wide_shared(), &p.clock, wake.receiver};
    auto thread = p.threads.start({"cloud-sync", 0}, [context = std::move(context)]() mutable {
        try {
            cloud_sync_worker(std::move(context));
        } catch (...) {
            // The worker ends; the program goes on without it.
        }
    });
    if (!thread) return std::unexpected(thread.error());
    app.adopt_cloud_worker(std::move(*thread));
    return {};
}

Status wake_sync_worker(App& app) {
    auto cloud = app.cloud_state();
    if (!cloud) return fail(std::string(not_started_text));
    cloud->wake.wake();
    return {};
}

void count_pair_activity(std::atomic<std::uint64_t>& counter, bool active) {
    if (active) {
        counter.fetch_add(1);
        return;
    }
    std::uint64_t current = counter.load();
    while (current > 0 && !counter.compare_exchange_weak(current, current - 1)) {
    }
}

Status set_pair_activity(App& app, bool active) {
    auto cloud = app.cloud_state();
    if (!cloud) return fail(std::string(not_started_text));
    if (active) note_pairing_screen(*cloud);
    count_pair_activity(cloud->pair_activity, active);
    cloud->wake.wake();
    return {};
}

void forget_pair_activity(App& app) {
    auto cloud = app.cloud_state();
    if (!cloud) return;
    cloud->pair_activity.store(0);
    cloud->wake.wake();
}

SyncSteps default_sync_steps() {
    auto pass = [](CloudState& state, CloudRuntime& runtime, const AppState& app) {
        return sync_task(state, runtime, app, PassStages{sync_metadata});
    };
    auto check_grant = [](CloudState& state, CloudRuntime& runtime, const AppState& app) {
        check_grant_owner(state, runtime, app);
    };
    return SyncSteps{check_grant, refresh_devices, pass};
}

}  // namespace quorvel::desktop::cloud
