// Load on the sync service, spread over every gateway of one database: many devices sending
// heartbeats and reading their account's vault at once, and many devices committing small items
// (the service's commits per second; each account's commits go one at a time through its row).
// Run by hand against a service on loopback:
//
//   cmake --preset release && cmake --build --preset release
//   scripts/sync-service.sh --gateways 2 -- build/release/bench/sync_service_bench
//
// Each device reports through a sign-in of its own, as the clients do; the service mails an address
// one code a minute, so those sign-ins are made in the database, which needs its superuser
// (QUORVEL_SYNC_DATABASE, as scripts/sync-service.sh sets it).
//
// Each run is bounded: at most `request_budget` requests and `time_limit` of wall time. It
// reports requests per second and latency percentiles (and, where a run mixes kinds of request,
// the p99 of each kind apart), and fails on any request that does not succeed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <thread>

#include "service_client.hpp"

namespace {

using namespace quorvel::sync::testing;
using Clock = std::chrono::steady_clock;

constexpr int devices_per_account = 4;
constexpr std::int64_t request_budget = 40'000;
constexpr auto time_limit = std::chrono::seconds(60);

struct Device {
    Account account;
    std::string id;
    nlohmann::json profile;
};

// The accounts and devices of a run, signed in once and shared by the runs.
std::vector<Device> devices_for(int count) {
    static std::vector<Device> devices;
    auto environment = ServiceEnvironment::from_environment();
    ServiceClient client(environment);
    while (static_cast<int>(devices.size()) < count) {
        Account account = sign_in(client, unique_email("bench"));
        call_sync(client, account, "vault", {{"check", sample_envelope()}});
        for (int n = 0; n < devices_per_account; ++n) {
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", devices.size());
            // Each device reports through a sign-in of its own.
            devices.push_back(
                Device{n == 0 ? account : another_session(client, account), id, sample_envelope(120)});
        }
    }
    return {devices.begin(), devices.begin() + count};
}

// Runs `request` on one thread per device until the budget or the time is used up, and reports
// requests per second and latency percentiles; any request that does not succeed fails the run.
// Request i of a device is of kind i modulo the number of `kinds`; with more than one kind, each
// kind's p99 is reported too, since they can differ far (a heartbeat writes under the account's
// row lock, a vault read only reads).
template <class Request>
void run_load(benchmark::State& state, const std::vector<Device>& devices, Request request,
              const std::vector<std::string>& kinds = {"request"}) {
    auto environment = ServiceEnvironment::from_environment();
    const int clients = static_cast<int>(devices.size());
    for (auto _ : state) {
        std::atomic<std::int64_t> issued{0}, errors{0};
        // Per client and kind, the latencies of its requests.
        std::vector<std::vector<std::vector<double>>> latencies(
            static_cast<std::size_t>(clients), std::vector<std::vector<double>>(kinds.size()));
        std::barrier start(clients + 1);
        Clock::time_point deadline;
        std::vector<std::thread> threads;
        for (int n = 0; n < clients; ++n) {
            threads.emplace_back([&, n] {
                // Device n talks to gateway n modulo their number, as a load balancer would spread them.
                ServiceClient client(environment, static_cast<std::size_t>(n) % environment.urls.size());
                const Device& device = devices[static_cast<std::size_t>(n)];
                auto& own = latencies[static_cast<std::size_t>(n)];
                for (auto& kind : own) kind.reserve(request_budget / clients / kinds.size() + 1);
                start.arrive_and_wait();
                for (std::int64_t i = 0; issued.fetch_add(1) < request_budget && Clock::now() < deadline;
                     ++i) {
                    auto begun = Clock::now();
                    auto reply = request(client, device, i);
                    own[static_cast<std::size_t>(i) % kinds.size()].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                    if (reply.status != 200) ++errors;
                }
            });
        }
        deadline = Clock::now() + time_limit;
        auto begun = Clock::now();
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - begun).count();

        auto percentile = [](const std::vector<double>& sorted, double p) {
            return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
        };
        std::vector<double> all;
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            std::vector<double> kind;
            for (const auto& own : latencies) kind.insert(kind.end(), own[k].begin(), own[k].end());
            std::sort(kind.begin(), kind.end());
            if (kinds.size() > 1) state.counters[kinds[k] + "_p99_ms"] = percentile(kind, 0.99);
            all.insert(all.end(), kind.begin(), kind.end());
        }
        std::sort(all.begin(), all.end());
        state.SetIterationTime(seconds);
        state.counters["requests"] = static_cast<double>(all.size());
        state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
        state.counters["gateways"] = static_cast<double>(environment.urls.size());
        state.counters["errors"] = static_cast<double>(errors.load());
        if (errors > 0) state.SkipWithError("requests failed");
    }
}

void BM_HeartbeatsAndVaultReads(benchmark::State& state) {
    run_load(state, devices_for(static_cast<int>(state.range(0))),
             [](ServiceClient& client, const Device& device, std::int64_t i) {
                 return i % 2 == 0 ? call(client, device.account, "clipboard_devices_v2",
                                          {{"p_profile", {{"envelope", device.profile}, {"id", device.id}}}})
                                   : call_sync(client, device.account, "vault", nlohmann::json::object());
             },
             {"heartbeat", "vault"});
}
BENCHMARK(BM_HeartbeatsAndVaultReads)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each request publishes a new short text (a new content each time, so no duplicates): one
// commit, its event, and its sealed origin.
void BM_Commits(benchmark::State& state) {
    const std::string text =
        R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + std::string(300, 'A') + "\"}";
    run_load(state, devices_for(static_cast<int>(state.range(0))),
             [&](ServiceClient& client, const Device& device, std::int64_t i) {
                 return call_sync(client, device.account, "publish",
                                  {{"data", text},
                                   {"device", device.id},
                                   {"digest", random_digest()},
                                   {"historyOnly", false},
                                   {"id", random_uuid()},
                                   {"origin", device.profile},
                                   {"originAt", 1'000 + i},
                                   {"originDevice", device.id},
                                   {"part", 0},
                                   {"parts", 1}});
             });
}
BENCHMARK(BM_Commits)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
