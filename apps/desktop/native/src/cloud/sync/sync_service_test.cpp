// Two whole programs on the fake platform, signed in to one account of the real sync service
// (started around the test by scripts/sync-service.sh): what one copies reaches the other through
// the sync pass, and faults of the service's replies are reported, store nothing and heal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync/part_reader.hpp"
#include "cloud/sync/store_received.hpp"
#include "cloud/sync/sync_pass.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "images/image_codec.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/sync_state.hpp"
#include "service_client.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Desktop;
using desktop::testing::json_of;
namespace service = sync::testing;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        ADD_FAILURE() << name << " is not set; run this test through scripts/sync-service.sh";
    return value ? value : "";
}

CloudEndpoints service_endpoints() {
    std::ifstream ca(environment("QUORVEL_SYNC_CA"));
    std::ostringstream pem;
    pem << ca.rdbuf();
    return CloudEndpoints{environment("QUORVEL_SYNC_AUTH_URL"), environment("QUORVEL_SYNC_REST_URL"),
                          pem.str()};
}

// An account signed in by code through the client's own transport.
struct SignedIn {
    std::string email;
    std::string owner;
    std::string cookie;
    std::string key = crypto::new_recovery_key();
};

SignedIn sign_in_by_code(service::ServiceClient& mail, std::string_view tag) {
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(Secrets{}, service_endpoints());
    SignedIn account;
    account.email = service::unique_email(tag);
    EXPECT_TRUE(auth_request(runtime, "email-otp/send-verification-otp",
                             JsonValue{{"email", account.email}, {"type", "sign-in"}}));
    auto signed_in =
        auth_request(runtime, "sign-in/email-otp",
                     JsonValue{{"email", account.email}, {"otp", mail.latest_code(account.email)}});
    EXPECT_TRUE(signed_in) << (signed_in ? "" : signed_in.error().message);
    if (signed_in) {
        if (const std::string* id = string_member((*signed_in)["user"], "id")) account.owner = *id;
    }
    account.cookie = runtime.session.cookie;
    return account;
}

// One desktop of the account: the whole program with its session saved before it starts.
class Device {
  public:
    Device(const SignedIn& account, std::string device_id) : device_id_(std::move(device_id)) {
        Secrets session;
        session.cookie = account.cookie;
        session.owner = account.owner;
        session.email = account.email;
        session.key = account.key;
        session.enabled = true;
        session.device = device_id_;
        session.environment = std::string(cloud_constants::environment);
        std::filesystem::create_directories(desk.data_folder());
        EXPECT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        options.cloud_endpoints = service_endpoints();
        EXPECT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
        scope_ = std::string(cloud_constants::environment) + ":" + account.owner;
    }

    void set_auto_receive(bool on) {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        (*runtime)->settings.auto_receive_clipboard = on;
    }

    // Asks for a pass now and then (virtual time stands still, so only wake-ups start one) until
    // `done` holds, for at most a minute of real time.
    bool sync_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            (void)desk.call("cloud_sync_now");
            desk.world().shell.pump_until([] { return false; }, 100ms);
        }
        return done();
    }

    template <class Op>
    auto with_store(Op op) {
        auto runtime = desk.state().runtime->lock();
        EXPECT_TRUE(runtime);
        return (*runtime)->store.use(op);
    }

    std::optional<ClipboardItem> item_of(std::string_view fingerprint) {
        auto item = with_store([&](HistoryStore& store) -> Result<ClipboardItem> {
            auto id = find_item_by_fingerprint(store, fingerprint);
            if (!id) return std::unexpected(id.error());
            return load_item(store, *id);
        });
        return item ? std::optional(*item) : std::nullopt;
    }

    std::optional<std::string> sync_state(const std::string& key) {
        auto value = with_store([&](HistoryStore& store) { return get_sync_state(store, key); });
        return value ? *value : std::nullopt;
    }

    CloudStatus status() {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        return runtime ? (*runtime)->status : CloudStatus{};
    }

    const std::string& scope() const { return scope_; }
    const std::string& device_id() const { return device_id_; }

    Desktop desk;

  private:
    std::string device_id_;
    std::string scope_;
};

class SyncPassTest : public ::testing::Test {
  protected:
    SyncPassTest() : service_env(service::ServiceEnvironment::from_environment()), client(service_env) {}

    void SetUp() override { client.hook("faults", {{"rules", JsonValue::array()}}); }
    void TearDown() override { client.hook("faults", {{"rules", JsonValue::array()}}); }

    std::string events_of(const SignedIn& account) {
        return service::query_value(
            service_env, "SELECT count(*) FROM sync_data.events WHERE account_id = $1", {account.owner});
    }
    std::string event_id_of(const SignedIn& account, const std::string& column_filter = "") {
        return service::query_value(service_env,
                                    "SELECT event_id::text FROM sync_data.events WHERE account_id = $1" +
                                        column_filter + " ORDER BY seq DESC LIMIT 1",
                                    {account.owner});
    }
    void faults(JsonValue rules) { client.hook("faults", {{"rules", std::move(rules)}}); }

    service::ServiceEnvironment service_env;
    service::ServiceClient client;
};

std::string marker_of(const platform::fake::FormatContents& contents) {
    auto found = contents.find(platform::format::event_marker);
    return found == contents.end() ? "" : std::string(as_text(found->second));
}

// A copied text reaches the other desktop as the event's item with the first capture's origin;
// with automatic receiving on it goes onto the clipboard with the marker and is not sent again.
TEST_F(SyncPassTest, ATextCopiedOnOneDesktopIsStoredAndWrittenOnTheOther) {
    SignedIn account = sign_in_by_code(client, "pass-text");
    Device a(account, "0b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "0b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    b.set_auto_receive(true);
    // B is caught up and has seen the setting before anything is copied.
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));

    a.desk.world().clipboard.copy_text(u"shared across desks");
    const std::string fingerprint = text_fingerprint("shared across desks");
    ASSERT_TRUE(a.sync_until([&] { return events_of(account) == "1"; }))
        << a.status().last_error.value_or("");
    const std::string event_id = event_id_of(account);
    std::optional<ClipboardItem> sent = a.item_of(fingerprint);
    ASSERT_TRUE(sent);

    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint).has_value(); }))
        << b.status().last_error.value_or("");
    ClipboardItem received = *b.item_of(fingerprint);
    EXPECT_EQ(received.id, "cloud-" + event_id);
    EXPECT_EQ(received.source, sent->source);
    EXPECT_EQ(received.device, sent->device);
    EXPECT_EQ(received.created_at, sent->created_at);
    EXPECT_TRUE(b.sync_state("event:" + b.scope() + ":" + event_id));

    ASSERT_TRUE(b.sync_until([&] { return !marker_of(b.desk.world().clipboard.contents()).empty(); }));
    EXPECT_EQ(marker_of(b.desk.world().clipboard.contents()), R"({"event":")" + event_id + R"(","v":1})");
    // B's capture ignores its own write: a few more passes upload nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.sync_until([] { return true; }));
    b.sync_until([] { return false; }, 3s);
    EXPECT_EQ(events_of(account), "1");
}

TEST_F(SyncPassTest, WithAutomaticReceivingOffNothingIsWrittenToTheClipboard) {
    SignedIn account = sign_in_by_code(client, "pass-off");
    Device a(account, "1b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "1b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    a.desk.world().clipboard.copy_text(u"history only here");
    const std::string fingerprint = text_fingerprint("history only here");
    ASSERT_TRUE(a.sync_until([&] { return events_of(account) == "1"; }));
    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint).has_value(); }));
    EXPECT_TRUE(b.desk.world().clipboard.writes().empty());
}

// Sealed content or origins that do not open, and parts that do not arrive whole, each fail the
// pass with their text and store nothing; once the fault is gone the item arrives.
TEST_F(SyncPassTest, FaultyRepliesStoreNothingAndTheItemArrivesOnceTheyAreGone) {
    const std::string sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";
    auto is = [](std::string text) { return [text](const std::string& error) { return error == text; }; };
    auto starts = [](std::string head) {
        return [head](const std::string& error) { return error.rfind(head, 0) == 0; };
    };
    struct Case {
        const char* name;
        bool large;  // a text too long to travel inline: its content comes as a part
        JsonValue rule;
        std::function<bool(const std::string&)> matches;  // the pass's failure
    };
    const std::vector<Case> cases{
        {"tampered envelope",
         false,
         {{"path", sync_path}, {"action", "recent"}, {"tamper", "inline"}},
         is("恢复密钥不匹配或内容已损坏")},
        {"tampered origin",
         false,
         {{"path", sync_path}, {"action", "pull"}, {"tamper", "ciphertext"}},
         is("恢复密钥不匹配或内容已损坏")},
        {"truncated part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"truncate", 40}},
         starts("transfer closed")},
        {"shortened part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"shorten", "data"}},
         is("密文格式无效")},
        {"flipped part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"flip", 200}},
         [](const std::string& error) { return !error.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn account = sign_in_by_code(client, "pass-fault");
        Device a(account, "2b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        Device b(account, "2b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
        ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
        std::string text = "fault " + std::string(c.name);
        if (c.large) text += std::string(20'000, 'x');
        a.desk.world().clipboard.copy_text(std::u16string(text.begin(), text.end()));
        ASSERT_TRUE(a.sync_until([&] { return events_of(account) == "1"; }));

        faults(JsonValue::array({c.rule}));
        ASSERT_TRUE(b.sync_until([&] { return c.matches(b.status().last_error.value_or("")); }))
            << b.status().last_error.value_or("(none)");
        EXPECT_FALSE(b.item_of(text_fingerprint(text)));
        faults(JsonValue::array());
        ASSERT_TRUE(b.sync_until([&] { return b.item_of(text_fingerprint(text)).has_value(); }))
            << b.status().last_error.value_or("");
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
