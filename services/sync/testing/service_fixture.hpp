#pragma once
// The fixture of the HTTP-level tests: the service that scripts/sync-service.sh started, reset
// once before the first test. Each test works on accounts of its own, and puts back what it
// changed for everyone (the clock, quotas, the storage switch, fault rules).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service_client.hpp"

namespace quorvel::sync::testing {

const ServiceEnvironment& service();

class ServiceTest : public ::testing::Test {
  protected:
    ServiceClient client{service()};

    void TearDown() override;

    static std::string auth(std::string_view path) { return std::string(auth_path) + std::string(path); }
    static std::string rpc(std::string_view function) {
        return std::string(rpc_path) + std::string(function);
    }
    // A new bearer for the account from its session, on the service's clock as it stands.
    void refresh_bearer(Account& account);
    // The members of a bearer's payload.
    static nlohmann::json bearer_claims(const std::string& authorization);
};

// Expects a refusal in the form the clients map: the status and the body's "code".
void expect_refusal(const HttpReply& reply, int status, std::string_view code);

}  // namespace quorvel::sync::testing
