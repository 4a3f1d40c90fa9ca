// Heartbeats and vault reads through every gateway while the first gateway holds many idle TLS
// connections, as a peer that opens connections and says nothing would make it, and the memory
// those connections cost. Run by hand against a service on loopback:
//
//   cmake --preset release && cmake --build --preset release
//   scripts/sync-service.sh --gateways 2 -- build/release/bench/sync_service_idle_bench
//
// The idle connections come from 20 addresses of the loopback range (below the gateway's bound
// per address) and finish their handshake; a gateway closes each once its idle limit has passed,
// and it is opened again at once, so that about that many stay open through the run (a
// peer that reconnects as fast as it is closed). With a time limit longer than the run they are
// held open without reconnecting: the command above with --setting 'idle_seconds = 300' before
// its "--".
//
// The run reports what sync_load.hpp's load reports, and with the first gateway's process known
// (QUORVEL_SYNC_GATEWAY_PIDS) its resident and private memory before the idle connections and
// with them, per idle connection.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <stop_token>

#include "raw_connection.hpp"
#include "sync_load.hpp"

namespace {

using namespace quorvel::sync::bench;
using namespace quorvel::sync::testing;

constexpr int idle_sources = 20;

// Idle TLS connections to the first gateway, kept at their number by a thread of their own.
class IdleConnections {
  public:
    IdleConnections(const ServiceEnvironment& environment, int count) : environment_(environment) {
        for (int n = 0; n < count; ++n) connections_.push_back(open(n));
        keeper_ = std::jthread([this](std::stop_token stop) { keep(stop); });
    }

    std::int64_t reopened() const { return reopened_; }
    std::int64_t open_now() const { return open_; }

  private:
    std::unique_ptr<RawConnection> open(int n) {
        auto source = "127.0.1." + std::to_string(1 + n % idle_sources);
        auto connection = std::make_unique<RawConnection>(environment_, 0, source);
        if (!connection->handshake()) return nullptr;
        return connection;
    }

    // Waits for the gateway to close one, and opens it again.
    void keep(const std::stop_token& stop) {
        std::vector<pollfd> ready(connections_.size());
        while (!stop.stop_requested()) {
            std::int64_t open = 0;
            for (std::size_t n = 0; n < connections_.size(); ++n) {
                if (!connections_[n] || connections_[n]->closed_by_gateway()) {
                    connections_[n] = this->open(static_cast<int>(n));
                    if (connections_[n]) ++reopened_;
                }
                ready[n] = {connections_[n] ? connections_[n]->descriptor() : -1, POLLIN, 0};
                if (connections_[n]) ++open;
            }
            open_ = open;
            ::poll(ready.data(), ready.size(), 100);
        }
    }

    const ServiceEnvironment& environment_;
    std::vector<std::unique_ptr<RawConnection>> connections_;
    std::atomic<std::int64_t> reopened_{0}, open_{0};
    std::jthread keeper_;  // last: it stops before the connections go
};

void BM_LoadBesideIdleConnections(benchmark::State& state) {
    raise_open_file_limit();
    auto environment = ServiceEnvironment::from_environment();
    auto devices = devices_for(static_cast<int>(state.range(0)));
    const int idle = static_cast<int>(state.range(1));
    auto gateways = gateway_processes();
    Memory without = gateways.empty() ? Memory{} : memory_of(gateways[0]);
    std::optional<IdleConnections> connections;
    if (idle > 0) connections.emplace(environment, idle);
    Memory with = gateways.empty() ? Memory{} : memory_of(gateways[0]);

    run_load(state, devices, heartbeat_or_vault_read, {"heartbeat", "vault"});

    state.counters["idle"] = idle;
    if (connections) {
        state.counters["idle_open_at_end"] = static_cast<double>(connections->open_now());
        state.counters["idle_reopened"] = static_cast<double>(connections->reopened());
    }
    if (!gateways.empty()) {
        state.counters["gateway1_rss_mib"] = with.rss_kib / 1024;
        state.counters["gateway1_private_mib"] = with.private_kib / 1024;
        if (idle > 0) {
            state.counters["idle_rss_kib_each"] = (with.rss_kib - without.rss_kib) / idle;
            state.counters["idle_private_kib_each"] = (with.private_kib - without.private_kib) / idle;
        }
    }
}
BENCHMARK(BM_LoadBesideIdleConnections)
    ->ArgNames({"devices", "idle"})
    ->Args({32, 0})
    ->Args({32, 2000})
    ->Args({64, 0})
    ->Args({64, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
