#pragma once
// Whole programs on the fake platform against the real sync service, for end-to-end tests: each
// CloudDesktop is one program with its own world (data folder, real store, cloud client, virtual
// clock) pointed at the service that scripts/sync-service.sh started and named in the environment.
// The test's thread is every program's main thread; call() pumps only the called program's queue.
//
//   CloudServiceTest:  service (the test hooks and the mail sink), a and b (two programs, started)
//   a.sign_in(email);                          // code from the mail sink, then "cloud_login"
//   std::string key = a.call("cloud_enable").get<std::string>();
//   ASSERT_TRUE(b.wait_until([&] { return b.devices().size() == 2; }));
//
// Virtual time stands still unless a test moves it (advance()); the cloud worker still runs a
// cycle at each wake-up ("cloud_sync_now", a command that wakes it).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_test_support.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/model/cloud_records.hpp"
#include "quorvel/model/item.hpp"
#include "service_client.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud::testing {

namespace sync_testing = ::quorvel::sync::testing;

// The waits of these tests: generous, for a loaded machine.
inline constexpr std::chrono::seconds wait_limit{60};

class CloudDesktop {
  public:
    // A program named `device_name` (its device profile's name), not yet started.
    explicit CloudDesktop(std::string device_name, sync_testing::ServiceClient& service);

    // Starts (or restarts) the program on its world, pointed at the service.
    bool start(AppOptions options = {});
    void stop() { desk.stop(); }

    // The command's answer as JSON; fails the test (and returns null) on an error answer.
    JsonValue call(std::string_view command, const JsonValue& arguments = JsonValue::object());
    // The command's error text; fails the test (and returns "") on a JSON answer.
    std::string error(std::string_view command, const JsonValue& arguments = JsonValue::object());
    // The raw answer.
    platform::fake::Answer answer(std::string_view command, const JsonValue& arguments = JsonValue::object());

    // "cloud_send_code", the newest code from the mail sink, then "cloud_login"; the status.
    JsonValue sign_in(const std::string& email);

    // The status as "cloud_status" answers it, and the device list of "cloud_devices".
    JsonValue status();
    JsonValue device_list();
    // The ids of the listed devices, in their order.
    std::vector<std::string> device_ids();
    std::string device_id();  // this installation's id

    // The item of this text in the history, when there is one.
    std::optional<ClipboardItem> item_of(std::string_view text);

    // Pumps this program's main queue and wakes its worker until `done` holds or wait_limit passes;
    // with a `step`, its virtual clock moves on by that much at each wake-up (about 5 a second).
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds step = {});
    // Moves this program's virtual clock on, then wakes its worker.
    void advance(std::chrono::milliseconds by);

    std::size_t events(std::string_view name) { return desk.world().shell.count(name); }

    desktop::testing::Desktop desk;
    std::string device_name;

  private:
    sync_testing::ServiceClient* service_;
};

// A fresh service state (no accounts, mail or fault rules) and two programs, "desk-a" (a desktop
// tower) and "desk-b" (a laptop with another system version), both started.
class CloudServiceTest : public ::testing::Test {
  protected:
    CloudServiceTest();
    void SetUp() override;
    void TearDown() override;

    // The fault rules of the gateway (see the service's README), replacing earlier ones, and how
    // many requests met one since.
    void set_faults(const nlohmann::json& rules);
    std::int64_t faults_taken();

    sync_testing::ServiceClient service;
    CloudDesktop a;
    CloudDesktop b;
};

}  // namespace quorvel::desktop::cloud::testing
