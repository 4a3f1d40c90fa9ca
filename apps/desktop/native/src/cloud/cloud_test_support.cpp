/*
 * Builds runtimes and states for the cloud tests on a fake world, with a service address that
 * refuses connections by default. make_runtime fills the gaps in the given session and derives the
 * status; make_state wraps such a runtime and publishes the first copies of status, device and
 * pairing snapshot. start_worker needs the wake signal that make_state creates, and stop_worker
 * closes it before joining the thread. The free functions supply sample sessions, endpoints and a
 * store that refuses chosen writes.
 */
#include "cloud/cloud_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/pairing/grant_request.hpp"

#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud::testing {

CloudFixture::CloudFixture() = default;

CloudFixture::~CloudFixture() {
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined
    // here even when a test returns early.
    stop_worker();
}

CloudRuntime CloudFixture::make_runtime(Secrets session, CloudEndpoints endpoints) {
    if (session.environment.empty()) session.environment = std::string(cloud_constants::environment);
    if (session.device.empty()) session.device = "7d1c6a2e-3c55-4b8e-9f0a-0c2d3e4f5a6b";
    // Only endpoints with both bases empty are replaced; a test that sets just one of them keeps
    // what it passed.
    if (endpoints.auth_base.empty() && endpoints.rest_base.empty()) endpoints = unreachable_service();
    const Instant now = world.clock.monotonic_now();
    CloudRuntime runtime(
        *HttpClient::create(blocking_client_settings(endpoints.trust_anchor_pem)),
        *AsyncHttpClient::create(io.get_executor(), async_client_settings(endpoints.trust_anchor_pem)));
    // refresh_cloud_status below changes this text only when the service is refused, so even a
    // runtime made for an enabled session starts with the signed-out text.
    runtime.status.state = std::string(status_text::signed_out);
    runtime.session_path = world.data_folder() / "cloud-session.dpapi";
    runtime.session = std::move(session);
    runtime.profile = DeviceProfile{"desk", "FakeOS", "monitor", "FakeOS 1"};
    // All three due times start at the fake clock's present, so none of them lies ahead.
    runtime.metadata_due = now;
    runtime.devices_due = now;
    runtime.heartbeat_due = now;
    runtime.endpoints = std::move(endpoints);
    // These point into the fixture's world, so a runtime must not be used after its fixture is
    // gone.
    runtime.services = CloudServices{&world.files, &world.protection, &world.clock};
    runtime.signed_grant_request = signed_grant_request;
    runtime.grant_data_http_request = grant_data_http_request;
    refresh_cloud_status(runtime);
    return runtime;
}

std::shared_ptr<CloudState> CloudFixture::make_state(SyncSteps steps, Secrets session) {
    wake.emplace(make_wake_signal());
    CloudRuntime runtime = make_runtime(std::move(session));
    // The three copies are taken before the runtime is moved into the state; afterwards there
    // would be nothing valid to read them from.
    CloudStatus published = runtime.status;
    PairingSnapshot snapshot = build_pairing_snapshot(runtime);
    PublishedDevice device = published_device_of(runtime);
    auto state =
        std::make_shared<CloudState>(wake->sender, std::move(runtime), std::vector<ConnectedDevice>{},
                                     world.shell, world.clock, std::move(steps));
    **state->published_status.lock() = std::move(published);
    **state->published_device.lock() = std::move(device);
    **state->pairing.lock() = std::move(snapshot);
    return state;
}

void CloudFixture::start_worker(const std::shared_ptr<CloudState>& state) {
    WorkerContext context{state, AppState{}, process, &world.clock, wake->receiver};
    worker_ =
        std::thread([context = std::move(context)]() mutable { cloud_sync_worker(std::move(context)); });
}

void CloudFixture::stop_worker() {
    // Makes a second call harmless: after a join the thread is no longer joinable, so the
    // destructor may follow an explicit stop.
    if (!worker_.joinable()) return;
    // Closing comes before the join because the worker runs until its signal is closed; the other
    // way round the join would wait for it.
    wake->sender.close();
    worker_.join();
}

namespace {

// A port of the loopback address that was free a moment ago and that nobody listens on: bound, read
// and closed here, so that a connection to it is refused at once.
int closed_loopback_port() {
    // A function-local static is initialized once, so later calls reuse the port and do not probe
    // again.
    static const int port = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        std::error_code error;
        probe.open(asio::ip::tcp::v4(), error);
        // Port 0 lets the system pick a free port, which local_endpoint then reports. An error in
        // any of these steps gives 0 in the end, since local_endpoint fails on a socket that is
        // not open.
        if (!error) probe.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
        const auto bound = probe.local_endpoint(error);
        return error ? 0 : static_cast<int>(bound.port());
    }();
    return port;
}

}  // namespace

CloudEndpoints unreachable_service() {
    const std::string base = "https://127.0.0.1:" + std::to_string(closed_loopback_port());
    return CloudEndpoints{base + "/neondb/auth", base + "/neondb/rest/v1", "", std::nullopt};
}

Status refuse_sync_state_key(HistoryStore& store, std::string_view key,
                             std::optional<std::string_view> except) {
    // SQLite accepts no bound parameters inside a trigger, so the values go into the SQL as
    // literals with quotes doubled: a'b becomes 'a''b'.
    auto quoted = [](std::string_view text) {
        std::string sql = "'";
        for (char c : text) sql += c == '\'' ? std::string("''") : std::string(1, c);
        return sql + "'";
    };
    std::string condition = "new.key = " + quoted(key);
    if (except) condition += " AND new.value <> " + quoted(*except);
    // A trigger covers a single kind of write, so inserting and updating need one each. Their
    // names do not contain the key, which is why a second call on the same connection fails. TEMP
    // ties them to this connection and leaves the database file's own schema as it was.
    for (const char* when : {"INSERT", "UPDATE"}) {
        const std::string sql = std::string("CREATE TEMP TRIGGER refuse_sync_state_") + when + " BEFORE " +
                                when + " ON main.sync_state WHEN " + condition +
                                " BEGIN SELECT RAISE(ABORT, 'disk is full'); END";
        if (sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(store.connection()));
    }
    return {};
}

Secrets enabled_session() {
    Secrets session;
    session.cookie = "quorvel.session_token=abc";
    session.owner = "3f1e2d4c-0000-4000-8000-000000000001";
    session.email = "user@example.com";
    session.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    session.enabled = true;
    return session;
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with
        // the returned text.
        ADD_FAILURE() << name << " is not set; run this test through scripts/sync-service.sh";
        return "";
    }
    return value;
}

CloudEndpoints service_endpoints() {
    std::ifstream ca(environment_value("QUORVEL_SYNC_CA"));
    std::ostringstream pem;
    pem << ca.rdbuf();
    return CloudEndpoints{environment_value("QUORVEL_SYNC_AUTH_URL"),
                          environment_value("QUORVEL_SYNC_REST_URL"), pem.str(), std::nullopt};
}

}  // namespace quorvel::desktop::cloud::testing
