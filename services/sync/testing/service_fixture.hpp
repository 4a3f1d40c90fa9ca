#pragma once
// The fixture of the HTTP-level tests: the service that scripts/sync-service.sh started, reset
// once before the first test. Each test works on accounts of its own, and puts back what it
// changed for everyone (the clock, quotas, the storage switch, fault rules).
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_client.hpp"

namespace quorvel::sync::testing {

const ServiceEnvironment& service();

inline constexpr std::int64_t day_ms = 86'400'000;

// Two device ids, device_b sorting before device_a.
inline const std::string device_a = "0b6b7d8e-1111-4222-8333-444455556666";
inline const std::string device_b = "0a6b7d8e-1111-4222-8333-444455556666";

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

// Runs `request` on `count` threads, each with a client of its own, released at the same moment;
// the results in thread order.
template <class Result>
std::vector<Result> at_once(int count, const std::function<Result(ServiceClient&, int)>& request);

// The rule that lets the data spread over nodes (see account_filter_test.cpp): the service's
// tables by what they are keyed by (SQL lists of names), and the statements of `source` (a query
// of one text column q) that stray from the one account, address or pairing they work on, each
// with the reason.
extern const char* const account_tables;
extern const char* const email_tables;
extern const char* const pairing_tables;
extern const char* const shared_tables;
std::string breaches_of(const std::string& source);

// Expects a refusal in the form the clients map: the status and the body's "code".
void expect_refusal(const HttpReply& reply, int status, std::string_view code);

template <class Result>
std::vector<Result> at_once(int count, const std::function<Result(ServiceClient&, int)>& request) {
    std::vector<Result> results(static_cast<std::size_t>(count));
    std::barrier start(count);
    std::vector<std::thread> threads;
    for (int n = 0; n < count; ++n) {
        threads.emplace_back([&, n] {
            ServiceClient own(service());
            start.arrive_and_wait();
            results[static_cast<std::size_t>(n)] = request(own, n);
        });
    }
    for (auto& thread : threads) thread.join();
    return results;
}

}  // namespace quorvel::sync::testing
