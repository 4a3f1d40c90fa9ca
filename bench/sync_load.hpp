#pragma once
// The load of the sync service's benchmarks (run by hand against scripts/sync-service.sh): devices
// of signed-in accounts, one thread and one connection each, spread over every gateway as a load
// balancer would, and what the gateways' processes spend (scripts/sync-service.sh names them in
// QUORVEL_SYNC_GATEWAY_PIDS).
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "service_client.hpp"

namespace quorvel::sync::bench {

using testing::Account;
using testing::HttpReply;
using testing::ServiceClient;
using testing::ServiceEnvironment;

inline constexpr int devices_per_account = 4;
inline constexpr std::int64_t request_budget = 40'000;
inline constexpr auto time_limit = std::chrono::seconds(60);

struct Device {
    Account account;
    std::string id;
    nlohmann::json profile;
};

// The accounts and devices of a run, signed in once and shared by the runs.
std::vector<Device> devices_for(int count);

// Request i of a device: a heartbeat for even i, a read of the account's vault for odd i.
HttpReply heartbeat_or_vault_read(ServiceClient& client, const Device& device, std::int64_t i);

// The gateways' processes, from QUORVEL_SYNC_GATEWAY_PIDS; none when it is not set.
std::vector<pid_t> gateway_processes();
// User and system time of a process so far, in milliseconds.
double cpu_ms(pid_t process);
struct Memory {
    double rss_kib = 0;
    double private_kib = 0;  // Private_Clean and Private_Dirty of smaps_rollup
};
Memory memory_of(pid_t process);

// Lets the process hold as many open files as its hard limit allows.
void raise_open_file_limit();

// Runs `request` on one thread per device until the budget or the time is used up, and reports
// requests per second and latency percentiles, and with the gateways' processes known their
// processor time per request; any request that does not succeed fails the run. Request i of a
// device is of kind i modulo the number of `kinds`; with more than one kind, each kind's p99 is
// reported too, since they can differ far (a heartbeat writes under the account's row lock, a vault
// read only reads).
template <class Request>
void run_load(benchmark::State& state, const std::vector<Device>& devices, Request request,
              const std::vector<std::string>& kinds = {"request"}) {
    using Clock = std::chrono::steady_clock;
    auto environment = ServiceEnvironment::from_environment();
    auto gateways = gateway_processes();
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
        double cpu_before = 0;
        for (auto process : gateways) cpu_before += cpu_ms(process);
        deadline = Clock::now() + time_limit;
        auto begun = Clock::now();
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        double cpu_after = 0;
        for (auto process : gateways) cpu_after += cpu_ms(process);

        auto percentile = [](const std::vector<double>& sorted, double p) {
            return sorted.empty()
                       ? 0.0
                       : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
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
        if (!gateways.empty() && !all.empty()) {
            state.counters["gateway_cpu_ms_per_request"] =
                (cpu_after - cpu_before) / static_cast<double>(all.size());
        }
        state.counters["errors"] = static_cast<double>(errors.load());
        if (errors > 0) state.SkipWithError("requests failed");
    }
}

}  // namespace quorvel::sync::bench
