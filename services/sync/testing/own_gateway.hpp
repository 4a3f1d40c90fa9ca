#pragma once
// A gateway of a test's own, on the service's database, for settings the shared gateways do not
// have: started from the first gateway's program and configuration (QUORVEL_SYNC_GATEWAY_PROGRAM,
// QUORVEL_SYNC_GATEWAY_CONFIG of scripts/sync-service.sh) with some lines changed, on a free
// loopback port, and stopped at its end.
#include <sys/types.h>
#include <string>
#include <vector>

#include "service_client.hpp"

namespace quorvel::sync::testing {

class OwnGateway {
  public:
    // `settings` are "name = value" lines; each replaces the first gateway's line of that name.
    explicit OwnGateway(const std::vector<std::string>& settings);
    // Stops the gateway and fails the test when it did not exit cleanly.
    ~OwnGateway();
    OwnGateway(const OwnGateway&) = delete;
    OwnGateway& operator=(const OwnGateway&) = delete;

    // False, with the reason in the test's output, when it did not start.
    bool started() const { return !environment_.urls.empty(); }
    // The service's environment with this gateway as its only one.
    const ServiceEnvironment& environment() const { return environment_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    ServiceEnvironment environment_;
};

}  // namespace quorvel::sync::testing
