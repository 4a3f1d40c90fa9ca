/*
 * Checks the three duties of the status code on a fake world: deriving fields from the session,
 * sending the event only for a changed record, and carrying a pairing and a token over into a
 * rebuilt snapshot. The derivation and snapshot tests work on a bare CloudRuntime, while the
 * publishing test needs a whole CloudState, whose shell counts the events. The steps inside each
 * test build on one another, so their order matters.
 */
#include "cloud/cloud_status.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CloudFixture;
using testing::enabled_session;

TEST(CloudStatus, DerivedFromTheSession) {
    CloudFixture fixture;
    CloudRuntime runtime = fixture.make_runtime();
    EXPECT_FALSE(refresh_cloud_status(runtime));
    // Comparing with a record that sets only the state also proves that the other fields kept
    // their defaults.
    EXPECT_EQ(runtime.status, (CloudStatus{.state = "未登录"}));

    runtime.session = enabled_session();
    runtime.devices_ok = true;
    EXPECT_TRUE(refresh_cloud_status(runtime));
    EXPECT_EQ(runtime.status.email, "user@example.com");
    EXPECT_TRUE(runtime.status.enabled && runtime.status.key_ready && runtime.status.connected);

    // devices_ok stays true from above, so connected turns false through the error alone.
    runtime.device_error = "设备列表读取失败";
    runtime.session.temporary = TemporaryGrant{"g", "t", "s", 1234, 2};
    EXPECT_TRUE(refresh_cloud_status(runtime));  // a key is still held
    EXPECT_FALSE(runtime.status.key_ready);
    EXPECT_FALSE(runtime.status.connected);
    EXPECT_EQ(runtime.status.temporary_expires_at, 1234);
}

TEST(CloudStatus, PublishesOnlyChanges) {
    CloudFixture fixture;
    auto state = fixture.make_state({});
    auto& shell = fixture.world.shell;
    // The runtime lock is held for the whole test; emit_cloud_status takes only the locks of the
    // published copies, so the calls below do not wait for it.
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(runtime);
    emit_cloud_status(*state, **runtime);
    emit_cloud_status(*state, **runtime);
    // make_state published a copy of this same status, so even the first emit finds no difference.
    EXPECT_EQ(shell.count("cloud_status_changed"), 0u);

    // One field changed per case, so that a field left out of the status comparison would show up
    // as a missing event under its name.
    struct Change {
        const char* name;
        std::function<void(CloudStatus&)> apply;
    };
    const std::vector<Change> changes{
        {"lastSuccess", [](CloudStatus& s) { s.last_success = 5; }},
        {"historyError", [](CloudStatus& s) { s.history_error = "x"; }},
        {"state", [](CloudStatus& s) { s.state = "正在接收内容"; }},
        {"lastError absent again", [](CloudStatus& s) { s.last_error.reset(); }},
    };
    // The expected count grows by one per change. The four cases after the first error bring it
    // from 1 to 5, and the last case clears that error again, which has to count as a change too.
    std::size_t expected = 0;
    (*runtime)->status.last_error = "e";
    emit_cloud_status(*state, **runtime);
    EXPECT_EQ(shell.count("cloud_status_changed"), ++expected);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply((*runtime)->status);
        emit_cloud_status(*state, **runtime);
        // The second emit sees the record the first one published, so it must not add to the
        // count.
        emit_cloud_status(*state, **runtime);
        EXPECT_EQ(shell.count("cloud_status_changed"), ++expected);
    }
    auto published = state->published_status.lock();
    ASSERT_TRUE(published);
    EXPECT_EQ(**published, (*runtime)->status);
}

TEST(CloudStatus, SnapshotKeepsAPairingAndALaterToken) {
    CloudFixture fixture;
    CloudRuntime runtime = fixture.make_runtime(enabled_session());
    const Instant now = fixture.world.clock.monotonic_now();

    PairingSnapshot stored = build_pairing_snapshot(runtime);
    EXPECT_EQ(stored.timing_path, fixture.world.data_folder() / "pairing-timing.jsonl");
    EXPECT_TRUE(stored.http_client.has_value());
    // Put into the stored snapshot by hand, since building one from a runtime never sets a stage.
    stored.stage = JsonValue{{"id", "pair-1"}, {"state", "waiting"}};
    stored.api_token = "later";
    stored.api_token_until = now + 200s;

    runtime.api_token = "runtime";
    runtime.api_token_until = now + 60s;
    PairingSnapshot fresh = build_pairing_snapshot(runtime);
    merge_pairing_snapshot(fresh, stored, now);
    EXPECT_EQ(fresh.stage, stored.stage);
    EXPECT_EQ(fresh.api_token, "later");
    EXPECT_EQ(fresh.api_token_until, now + 200s);

    // An expired stored token gives way to the runtime's.
    stored.api_token_until = now - 1s;
    fresh = build_pairing_snapshot(runtime);
    merge_pairing_snapshot(fresh, stored, now);
    EXPECT_EQ(fresh.api_token, "runtime");

    // Another account drops both; a change of the temporary flag drops the pairing only.
    runtime.session.owner = "another-account";
    fresh = build_pairing_snapshot(runtime);
    // Valid again and later than the runtime's token, so only the different owner can explain why
    // it is not taken over.
    stored.api_token_until = now + 200s;
    merge_pairing_snapshot(fresh, stored, now);
    EXPECT_FALSE(fresh.stage);
    EXPECT_EQ(fresh.api_token, "runtime");
    runtime.session = enabled_session();
    // enabled_session leaves the device empty while make_runtime had filled it in. Without this
    // line the device would differ as well, and the dropped pairing would prove nothing about the
    // temporary flag.
    runtime.session.device = stored.device;
    runtime.session.temporary = TemporaryGrant{"g", "t", "s", 1, 2};
    fresh = build_pairing_snapshot(runtime);
    merge_pairing_snapshot(fresh, stored, now);
    EXPECT_FALSE(fresh.stage);
    // The token rule ignores the temporary flag: owner and cookie match again, and now + 200s
    // beats the runtime's now + 60s.
    EXPECT_EQ(fresh.api_token, "later");
}

}  // namespace
}  // namespace quorvel::desktop::cloud
