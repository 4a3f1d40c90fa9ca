// What the service acknowledged stays, through the faults of a hosted service: a gateway killed,
// the database restarted, the database crashed. Devices go on uploading through the gateways left
// while each fault strikes, retrying what got no answer as the clients do; afterwards every upload
// answered 2xx is there under the cursor it was answered with, and the cursors have no gaps.
//
// Run against a service of its own on a cluster with a hosted cluster's settings
// (scripts/sync-service.sh --durable --gateways 2), whose control program breaks it. A crash of the
// cluster's processes shows that a commit is in the write-ahead log before it is answered
// (synchronous_commit); what the killed processes wrote stays in the machine's page cache, so it
// shows nothing of fsync or full_page_writes, which only a power loss would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service_client.hpp"

namespace quorvel::sync::testing {
namespace {

using Clock = std::chrono::steady_clock;

const ServiceEnvironment& service() {
    static const ServiceEnvironment found = ServiceEnvironment::from_environment();
    return found;
}

// Breaks or mends the service; its callers wrap it in ASSERT_NO_FATAL_FAILURE, so a fault that
// did not happen ends the test.
void control(const std::string& action) {
    const char* program = std::getenv("QUORVEL_SYNC_CONTROL");
    ASSERT_NE(program, nullptr) << "run this under scripts/sync-service.sh";
    std::string command = std::string(program) + " " + action;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A crash loses nothing acknowledged only on a cluster that writes as a hosted one does.
void expect_durable_cluster() {
    for (const char* setting : {"fsync", "synchronous_commit"}) {
        ASSERT_EQ(query_value(service(), std::string("SHOW ") + setting), "on")
            << setting << " is off: run this on a durable cluster (scripts/sync-service.sh --durable)";
    }
}

// Devices that upload new items one after another, each through a gateway still alive, until
// stopped; an upload that got no 2xx is sent again with the same id (the service answers a retry
// with the event it made) until it gets one or the run ends.
class Uploads {
  public:
    static constexpr int devices = 6;

    Uploads() {
        ServiceClient client(service());
        for (int n = 0; n < devices; ++n) {
            if (n % 2 == 0) accounts_.push_back(sign_in(client, unique_email("durable")));
            device_ids_.push_back(random_uuid());
        }
    }

    // A test that ends early (a failed assertion) stops the devices on its way out.
    ~Uploads() { stop(); }

    void start() {
        for (int n = 0; n < devices; ++n) threads_.emplace_back([this, n] { upload(n); });
    }
    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }
    // Waits until `more` further uploads were acknowledged (generous: the service may take a
    // while to come back).
    ::testing::AssertionResult wait_for(std::size_t more) {
        std::size_t target = acknowledged() + more;
        auto deadline = Clock::now() + std::chrono::seconds(90);
        while (acknowledged() < target) {
            if (Clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << "only " << acknowledged() << " of " << target << " acknowledged";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }
    void no_longer_through(std::size_t gateway) { dead_gateways_ |= 1u << gateway; }

    // Every acknowledged upload in the database under its cursor, each account's cursors
    // without gaps up to its newest.
    void expect_kept() {
        std::lock_guard lock(mutex_);
        for (std::size_t a = 0; a < accounts_.size(); ++a) {
            SCOPED_TRACE(accounts_[a].email);
            auto rows = query_column(service(),
                                     "SELECT event_id::text || ' ' || seq FROM sync_data.events"
                                     " WHERE account_id = $1::uuid ORDER BY seq",
                                     {accounts_[a].id});
            std::map<std::string, std::string> stored;
            std::int64_t expected_seq = 1;
            for (const auto& row : rows) {
                auto space = row.find(' ');
                stored[row.substr(0, space)] = row.substr(space + 1);
                EXPECT_EQ(std::stoll(row.substr(space + 1)), expected_seq++) << "a gap in the cursors";
            }
            for (const auto& [id, cursor] : acknowledged_[a]) {
                auto found = stored.find(id);
                ASSERT_NE(found, stored.end()) << "acknowledged upload " << id << " is gone";
                EXPECT_EQ(found->second, cursor) << id;
            }
        }
    }
    std::size_t acknowledged() {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& account : acknowledged_) count += account.second.size();
        return count;
    }

  private:
    void upload(int n) {
        const std::size_t account = static_cast<std::size_t>(n) / 2;
        std::vector<std::unique_ptr<ServiceClient>> clients;
        for (std::size_t g = 0; g < service().urls.size(); ++g)
            clients.push_back(std::make_unique<ServiceClient>(service(), g));
        std::size_t gateway = static_cast<std::size_t>(n) % clients.size();
        const std::string text =
            R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + std::string(200, 'A') + "\"}";
        while (!stopping_) {
            const std::string id = random_uuid();
            const nlohmann::json data = {{"data", text},
                                         {"device", device_ids_[static_cast<std::size_t>(n)]},
                                         {"digest", random_digest()},
                                         {"historyOnly", false},
                                         {"id", id},
                                         {"part", 0},
                                         {"parts", 1}};
            while (!stopping_) {
                while (dead_gateways_ & (1u << gateway)) gateway = (gateway + 1) % clients.size();
                auto reply = call_sync(*clients[gateway], accounts_[account], "publish", data);
                if (reply.status >= 200 && reply.status < 300) {
                    std::lock_guard lock(mutex_);
                    acknowledged_[account][id] = reply.json()["cursor"].get<std::string>();
                    break;
                }
                // No answer or the service's failure while it is down: the same upload again.
                if (reply.status != 0 && reply.status < 500) {
                    ADD_FAILURE() << "upload refused: " << reply.status << " " << reply.body;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    std::vector<Account> accounts_;
    std::vector<std::string> device_ids_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> dead_gateways_{0};
    std::mutex mutex_;
    std::map<std::size_t, std::map<std::string, std::string>> acknowledged_;
};

TEST(DurabilityTest, AKilledGatewayAndARestartedDatabaseLoseNothingAcknowledged) {
    ASSERT_GE(service().urls.size(), 2u) << "run this with two gateways";
    ASSERT_NO_FATAL_FAILURE(expect_durable_cluster());
    Uploads uploads;
    uploads.start();
    ASSERT_TRUE(uploads.wait_for(60));
    ASSERT_NO_FATAL_FAILURE(control("kill-gateway 2"));
    uploads.no_longer_through(1);
    ASSERT_TRUE(uploads.wait_for(60));
    ASSERT_NO_FATAL_FAILURE(control("restart-database"));
    ASSERT_TRUE(uploads.wait_for(60));
    uploads.stop();
    uploads.expect_kept();
}

// The database's processes killed at once, mid-commit: what a commit acknowledged is in its
// write-ahead log, which the crash recovery replays.
TEST(DurabilityTest, ACrashedDatabaseLosesNothingAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(expect_durable_cluster());
    Uploads uploads;
    uploads.no_longer_through(1);  // the test before kills it
    uploads.start();
    ASSERT_TRUE(uploads.wait_for(60));
    for (int crash = 0; crash < 3; ++crash) {
        ASSERT_NO_FATAL_FAILURE(control("crash-database"));
        ASSERT_NO_FATAL_FAILURE(control("start-database"));
        ASSERT_TRUE(uploads.wait_for(60));
    }
    uploads.stop();
    uploads.expect_kept();
}

}  // namespace
}  // namespace quorvel::sync::testing

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
