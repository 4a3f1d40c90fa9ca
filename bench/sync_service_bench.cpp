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
// the p99 of each kind apart) and the gateways' processor time per request, and fails on any
// request that does not succeed (see sync_load.hpp).
#include <benchmark/benchmark.h>

#include "sync_load.hpp"

namespace {

using namespace quorvel::sync::bench;
using namespace quorvel::sync::testing;

void BM_HeartbeatsAndVaultReads(benchmark::State& state) {
    run_load(state, devices_for(static_cast<int>(state.range(0))), heartbeat_or_vault_read,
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
