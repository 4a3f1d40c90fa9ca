// Load on the sync service: many devices sending heartbeats and reading their account's vault at
// once, spread over every gateway of one database. Run by hand against a service on loopback:
//
//   cmake --preset release && cmake --build --preset release
//   scripts/sync-service.sh --gateways 2 -- build/release/bench/sync_service_bench
//
// Each run is bounded: at most `request_budget` requests and `time_limit` of wall time. It
// reports requests per second, latency percentiles of all requests and the p99 of heartbeats and
// of vault reads apart, and fails on any request that does not succeed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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
            devices.push_back(Device{account, id, sample_envelope(120)});
        }
    }
    return {devices.begin(), devices.begin() + count};
}

void BM_HeartbeatsAndVaultReads(benchmark::State& state) {
    auto environment = ServiceEnvironment::from_environment();
    const int clients = static_cast<int>(state.range(0));
    auto devices = devices_for(clients);
    for (auto _ : state) {
        std::atomic<std::int64_t> issued{0}, errors{0};
        // Per client, the latencies of its heartbeats and of its vault reads.
        std::vector<std::array<std::vector<double>, 2>> latencies(static_cast<std::size_t>(clients));
        std::barrier start(clients + 1);
        Clock::time_point deadline;
        std::vector<std::thread> threads;
        for (int n = 0; n < clients; ++n) {
            threads.emplace_back([&, n] {
                // Device n talks to gateway n modulo their number, as a load balancer would spread them.
                ServiceClient client(environment, static_cast<std::size_t>(n) % environment.urls.size());
                const Device& device = devices[static_cast<std::size_t>(n)];
                auto& own = latencies[static_cast<std::size_t>(n)];
                for (auto& kind : own) kind.reserve(request_budget / clients / 2 + 1);
                start.arrive_and_wait();
                for (std::int64_t i = 0; issued.fetch_add(1) < request_budget && Clock::now() < deadline;
                     ++i) {
                    auto begun = Clock::now();
                    auto reply =
                        i % 2 == 0 ? call(client, device.account, "clipboard_devices_v2",
                                          {{"p_profile", {{"envelope", device.profile}, {"id", device.id}}}})
                                   : call_sync(client, device.account, "vault", nlohmann::json::object());
                    own[static_cast<std::size_t>(i % 2)].push_back(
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

        std::vector<double> all, heartbeats, vault_reads;
        for (const auto& own : latencies) {
            heartbeats.insert(heartbeats.end(), own[0].begin(), own[0].end());
            vault_reads.insert(vault_reads.end(), own[1].begin(), own[1].end());
        }
        all.insert(all.end(), heartbeats.begin(), heartbeats.end());
        all.insert(all.end(), vault_reads.begin(), vault_reads.end());
        for (auto* sorted : {&all, &heartbeats, &vault_reads}) std::sort(sorted->begin(), sorted->end());
        auto percentile = [](const std::vector<double>& sorted, double p) {
            return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
        };
        state.SetIterationTime(seconds);
        state.counters["requests"] = static_cast<double>(all.size());
        state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["heartbeat_p99_ms"] = percentile(heartbeats, 0.99);
        state.counters["vault_p99_ms"] = percentile(vault_reads, 0.99);
        state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
        state.counters["gateways"] = static_cast<double>(environment.urls.size());
        state.counters["errors"] = static_cast<double>(errors.load());
        if (errors > 0) state.SkipWithError("requests failed");
    }
}
BENCHMARK(BM_HeartbeatsAndVaultReads)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
