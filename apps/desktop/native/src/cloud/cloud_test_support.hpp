#pragma once
// A CloudState built by hand on a fake world, for the tests of the cloud client's parts that need
// no running program: the worker on its own thread, the status and its event, the session file.
// Also the sync service of a run of scripts/sync-service.sh, for the tests against it.
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/cloud_state.hpp"
#include "cloud/sync_worker.hpp"
#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::cloud::testing {

class CloudFixture {
  public:
    CloudFixture();
    ~CloudFixture();

    // A runtime as load_cloud_state makes it for `session` (signed out when left default), talking
    // to `endpoints` (by default unreachable_service()).
    CloudRuntime make_runtime(Secrets session = {}, CloudEndpoints endpoints = {});
    // The state around make_runtime(session), with these steps; `wake` is its signal.
    std::shared_ptr<CloudState> make_state(SyncSteps steps, Secrets session = {});

    // Runs cloud_sync_worker on a thread of its own until stop_worker(), which closes the signal
    // and joins it.
    void start_worker(const std::shared_ptr<CloudState>& state);
    void stop_worker();

    platform::fake::FakeWorld world;
    asio::io_context io;
    std::shared_ptr<ProcessWide> process = std::make_shared<ProcessWide>();
    std::optional<WakeSignal> wake;

  private:
    std::thread worker_;
};

// A named service that is not there: nothing listens on its port of the loopback address (one the
// process bound and closed again, the same for every call), so a request is refused at once without
// leaving the machine.
CloudEndpoints unreachable_service();

// From here on every write of `key` to the store's sync state fails with "disk is full" (the
// store's own refusal), but one of the value `except` when given, until the store is closed: for
// the steps that must put back what they wrote. One key per store.
Status refuse_sync_state_key(HistoryStore& store, std::string_view key,
                             std::optional<std::string_view> except = std::nullopt);

// An enabled session of a signed-in account.
Secrets enabled_session();

// A variable that scripts/sync-service.sh exports to the command it runs; fails the test (and
// gives "") when it is missing, that is when the test was not run through the script.
std::string environment_value(const char* name);

// The service of this run, from QUORVEL_SYNC_AUTH_URL, QUORVEL_SYNC_REST_URL and QUORVEL_SYNC_CA.
CloudEndpoints service_endpoints();

}  // namespace quorvel::desktop::cloud::testing
