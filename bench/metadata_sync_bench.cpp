// The favourites-and-groups stage of the sync pass between two desktops of one account, against a
// running sync service on loopback. Each desktop is the whole program on the fake platform; the
// benchmark runs the stage itself, so the figures leave out the worker's pause between passes
// (0.5 s after a successful pass) and count only the work of the passes.
//
//   scripts/sync-service.sh --gateway build/test/services/sync/gateway/quorvel-sync-gateway
//       -- build/test/bench/metadata_sync_bench
//
// from the test build, which has the tests' harness it needs.
//
// FavouriteReachesTheOtherDesktop: a favourite set on A until B shows it: A's pass that puts the
// change and B's pass that pulls and applies it.
// PassWithPendingChanges/1000: one pass of A while 1,000 changes wait in its queue (it puts one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/metadata/metadata_sync.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "service_client.hpp"
#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::cloud;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "metadata_sync_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) give_up(std::string(name) + " is not set; run through scripts/sync-service.sh");
    return value;
}

CloudEndpoints endpoints() {
    std::ifstream ca(variable("QUORVEL_SYNC_CA"));
    std::ostringstream pem;
    pem << ca.rdbuf();
    return CloudEndpoints{variable("QUORVEL_SYNC_AUTH_URL"), variable("QUORVEL_SYNC_REST_URL"), pem.str(),
                          std::nullopt};
}

Secrets signed_in_session(sync::testing::ServiceClient& mail, const std::string& email) {
    cloud::testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(Secrets{}, endpoints());
    if (!auth_request(runtime, "email-otp/send-verification-otp",
                      JsonValue{{"email", email}, {"type", "sign-in"}}))
        give_up("no code sent");
    auto signed_in = auth_request(runtime, "sign-in/email-otp",
                                  JsonValue{{"email", email}, {"otp", mail.latest_code(email)}});
    if (!signed_in) give_up(signed_in.error().message);
    Secrets session;
    session.cookie = runtime.session.cookie;
    session.owner = *string_member((*signed_in)["user"], "id");
    session.email = email;
    session.enabled = true;
    session.environment = std::string(cloud_constants::environment);
    session.device = sync::testing::random_uuid();
    return session;
}

struct Peer {
    desktop::testing::Desktop desk;

    void start(const Secrets& session) {
        std::filesystem::create_directories(desk.data_folder());
        if (!write_secure_session(desk.world().files, desk.world().protection,
                                  desk.data_folder() / session_file_name, session))
            give_up("session not saved");
        AppOptions options;
        options.cloud_endpoints = endpoints();
        SyncSteps idle;
        idle.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
        idle.sync_pass = idle.refresh_devices;
        options.cloud_sync_steps = std::make_shared<const SyncSteps>(idle);
        if (!desk.start({"quorvel", "--background"}, options)) give_up("the program did not start");
    }
    void sync() {
        CloudState& state = *desk.app().cloud_state();
        auto runtime = state.runtime.lock();
        auto done = sync_metadata(state, **runtime, desk.state());
        if (!done) give_up(done.error().message);
    }
    template <class F>
    void with_store(F&& f) {
        auto runtime = desk.state().runtime->lock();
        (void)(*runtime)->store.use([&](HistoryStore& s) {
            f(s);
            return Status{};
        });
    }
    std::int64_t count(const std::string& sql) {
        std::int64_t n = 0;
        with_store([&](HistoryStore& s) { n = quorvel::testing::query_int(s, sql); });
        return n;
    }
    void call(std::string_view command, const JsonValue& arguments) {
        auto answer = desk.call(command, arguments.dump());
        if (!answer.ok()) give_up(std::string(command) + ": " + answer.text);
    }
    void add_items(int count) {
        with_store([&](HistoryStore& s) {
            for (int i = 0; i < count; ++i) {
                char id[37];
                std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
                char fingerprint[65];
                std::snprintf(fingerprint, sizeof fingerprint, "%064d", i);
                quorvel::testing::ItemRow row;
                row.id = id;
                row.text = fingerprint;
                row.fingerprint = fingerprint;
                row.captured_at = desk.world().clock.now_ms() - 1000;
                quorvel::testing::insert_item(s, row);
            }
        });
    }
    // Passes until both of this device's queues are empty (the content queue stands in for the
    // uploads of the sync pass, which are not measured here).
    void drain() {
        while (count("SELECT COUNT(*) FROM shared_outbox") > 0) sync();
        with_store([](HistoryStore& s) { quorvel::testing::exec_sql(s, "DELETE FROM sync_outbox"); });
    }
};

// Two desktops of a fresh account that have initialized and adopted its shared state, with
// `items` items on both.
struct Account {
    Peer a;
    Peer b;

    explicit Account(int items) {
        sync::testing::ServiceClient mail(sync::testing::ServiceEnvironment::from_environment());
        const std::string email = sync::testing::unique_email("bench-metadata");
        Secrets first = signed_in_session(mail, email);
        Secrets second = signed_in_session(mail, email);
        first.key = second.key = crypto::new_recovery_key();
        a.start(first);
        b.start(second);
        a.add_items(items);
        b.add_items(items);
        a.sync();  // the initializer
        a.drain();
        a.sync();  // finishes
        a.sync();  // adopts
        b.sync();  // adopts
    }
};

void FavouriteReachesTheOtherDesktop(benchmark::State& state) {
    Account account(1);
    const std::string id = "00000000-0000-4000-8000-000000000000";
    bool favourite = false;
    for (auto _ : state) {
        favourite = !favourite;
        account.a.call("set_favorite", {{"id", id}, {"value", favourite}});
        account.a.sync();
        account.b.sync();
        if (account.b.count("SELECT favorite FROM items WHERE id = '" + id + "'") != (favourite ? 1 : 0))
            give_up("the favourite did not arrive");
        account.a.sync();  // hears of its own revision
    }
}
BENCHMARK(FavouriteReachesTheOtherDesktop)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void PassWithPendingChanges(benchmark::State& state) {
    const int pending = static_cast<int>(state.range(0));
    const int passes = 50;
    Account account(pending + passes);
    for (int i = 0; i < pending + passes; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        account.a.call("set_favorite", {{"id", id}, {"value", true}});
    }
    for (auto _ : state) account.a.sync();
    state.counters["left"] = static_cast<double>(account.a.count("SELECT COUNT(*) FROM shared_outbox"));
}
BENCHMARK(PassWithPendingChanges)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
