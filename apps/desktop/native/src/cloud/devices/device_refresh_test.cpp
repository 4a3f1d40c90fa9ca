/*
 * Tests the reading, sorting and sealing of device lists without a service. The fixture seals
 * entries with the session's key as another device of the account would, and read_device_list must
 * open them or refuse the list with the right text. Further tests follow this device's own profile
 * from sealing back to its list entry, and cover the early returns that come before a request.
 */
#include "cloud/devices/device_refresh.hpp"

#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/envelope.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr const char* local_id = "7d1c6a2e-3c55-4b8e-9f0a-0c2d3e4f5a6b";  // the fixture's device
// Sorts before local_id, so this device comes first in the results by its flag and not by its id.
constexpr const char* other_id = "0a000000-0000-4000-8000-000000000001";
// Differs from the session's key, so what it seals must not open.
constexpr const char* another_key = "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The view borrows the text without copying it; a temporary passed in lives until the end of the
// calling statement, which is long enough for seal_envelope.
ByteView bytes_of(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class DeviceListTest : public ::testing::Test {
  public:
    // A profile text sealed as device `sealed_for` of the account would seal it.
    JsonValue sealed(const std::string& profile, const std::string& sealed_for, const std::string& key) {
        // The context is spelled out here rather than taken from device_context, so a change to
        // the format there makes these tests fail.
        auto text = crypto::seal_envelope(key, bytes_of(profile),
                                          bytes_of(owner_context(runtime, "device:" + sealed_for)));
        EXPECT_TRUE(text);
        return *parse_json(*text);
    }
    JsonValue entry(const std::string& id,
                    const std::string& profile = R"({"name":"Phone","platform":"iOS",)"
                                                 R"("deviceType":"smartphone","systemVersion":"17"})") {
        // Sealed for the id it carries; a test that wants a mismatch changes one side afterwards.
        return JsonValue{{"id", id}, {"profile", sealed(profile, id, *runtime.session.key)}};
    }
    static std::string profile_with(const std::string& name, const std::string& platform,
                                    const std::string& type, const std::string& version) {
        return compact_json(JsonValue{
            {"name", name}, {"platform", platform}, {"deviceType", type}, {"systemVersion", version}});
    }

    // Must stay above `runtime`, whose initializer uses it: members are built in the order they
    // are declared.
    testing::CloudFixture fixture;
    CloudRuntime runtime = fixture.make_runtime(testing::enabled_session());
};

TEST_F(DeviceListTest, RefusesTheWholeListForOneBadEntry) {
    struct Case {
        const char* name;
        JsonValue reply;
        std::string error;
    };
    // The good entry comes first, so a refusal shows that devices already read are dropped too.
    auto with = [&](JsonValue bad) {
        return JsonValue{{"devices", JsonValue::array({entry(local_id), bad})}};
    };
    // Only the key is wrong here; the id and the context match.
    JsonValue foreign = entry(other_id);
    foreign["profile"] = sealed(profile_with("Phone", "iOS", "tablet", "17"), other_id, another_key);
    // The reverse: the key is right, but the id was changed after sealing, so the context no
    // longer matches. Both cases give the same text.
    JsonValue moved = entry(other_id);
    moved["id"] = "0a000000-0000-4000-8000-000000000002";
    // The texts are written out instead of using devices_text, so a changed wording shows up. Each
    // size case is one byte over its limit, with the other fields valid, so only that limit can
    // refuse it.
    const std::vector<Case> cases{
        {"no list", JsonValue{{"devices", nullptr}}, "设备列表无效"},
        {"no object", JsonValue::array(), "设备列表无效"},
        {"an id that is no text", with(JsonValue{{"id", 7}}), "设备标识无效"},
        {"an id that is no UUID", with(entry("phone-1")), "设备标识不是有效的 UUID"},
        {"another key", with(foreign), "恢复密钥不匹配或内容已损坏"},
        {"sealed for another id", with(moved), "恢复密钥不匹配或内容已损坏"},
        {"no profile", with(JsonValue{{"id", other_id}}), "密文格式无效"},
        {"a name of 257 bytes",
         with(entry(other_id, profile_with(std::string(257, 'n'), "iOS", "tablet", "1"))), "设备资料无效"},
        {"an empty name", with(entry(other_id, profile_with("", "iOS", "tablet", "1"))), "设备资料无效"},
        {"a platform of 33 bytes",
         with(entry(other_id, profile_with("n", std::string(33, 'p'), "tablet", "1"))), "设备资料无效"},
        {"a version of 129 bytes",
         with(entry(other_id, profile_with("n", "p", "tablet", std::string(129, 'v')))), "设备资料无效"},
        {"a desktop", with(entry(other_id, profile_with("n", "p", "desktop", "1"))), "设备资料无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_device_list(runtime, c.reply);
        // Ends the test if a list was accepted, since error() may be read only on a failure.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
    // The limits themselves are allowed.
    auto longest = read_device_list(
        runtime, with(entry(other_id, profile_with(std::string(256, 'n'), std::string(32, 'p'), "laptop",
                                                   std::string(128, 'v')))));
    EXPECT_TRUE(longest) << longest.error().message;
}

TEST_F(DeviceListTest, ReadsTheServiceMembersAndPutsThisDeviceFirst) {
    JsonValue first = entry("00000000-0000-4000-8000-000000000000");
    first["lastSeen"] = "2026-12-17T01:02:03Z";
    first["temporaryExpiresAt"] = 1'900'000'000'000;
    JsonValue fraction = entry("ffffffff-0000-4000-8000-000000000000");
    // A fraction and, below, a number for lastSeen: both are ignored, and the device is still
    // listed.
    fraction["temporaryExpiresAt"] = 1.5;
    fraction["lastSeen"] = 5;
    JsonValue huge = entry(other_id);
    // One more than the largest signed 64-bit value, so the time is dropped instead of wrapping to
    // a negative one.
    huge["temporaryExpiresAt"] = std::uint64_t(9'223'372'036'854'775'808ull);
    JsonValue self = entry(local_id, profile_with("desk", "FakeOS", "monitor", "FakeOS 1"));
    // Given out of order on purpose: ff, 0a, 00 and then this device must come back as this
    // device, 00, 0a, ff.
    auto read =
        read_device_list(runtime, JsonValue{{"devices", JsonValue::array({fraction, huge, first, self})}});
    ASSERT_TRUE(read) << read.error().message;
    const std::vector<ConnectedDevice> expected{
        {local_id, "desk", "FakeOS", "monitor", "FakeOS 1", true, std::nullopt, std::nullopt},
        {"00000000-0000-4000-8000-000000000000", "Phone", "iOS", "smartphone", "17", false,
         "2026-12-17T01:02:03Z", 1'900'000'000'000},
        {other_id, "Phone", "iOS", "smartphone", "17", false, std::nullopt, std::nullopt},
        {"ffffffff-0000-4000-8000-000000000000", "Phone", "iOS", "smartphone", "17", false, std::nullopt,
         std::nullopt},
    };
    EXPECT_EQ(*read, expected);
    // This device's own heartbeat profile opens as the list reads it.
    auto heartbeat = seal_device_profile(runtime);
    ASSERT_TRUE(heartbeat);
    auto again = read_device_list(
        runtime,
        JsonValue{{"devices", JsonValue::array({JsonValue{{"id", local_id}, {"profile", *heartbeat}}})}});
    ASSERT_TRUE(again) << again.error().message;
    // Equal because the entry has neither lastSeen nor an expiry, and local_device sets no
    // last_seen and gives an expiry only to a temporary session.
    EXPECT_EQ(again->front(), local_device(runtime));
}

TEST_F(DeviceListTest, NothingIsSentWhileSignedOutOrOff) {
    runtime.session.owner.clear();
    EXPECT_TRUE(devices_rpc(runtime));  // no service behind the fixture: a request would fail
    auto state = fixture.make_state(SyncSteps{});
    // Held to the end of the test: refresh_devices takes the runtime by reference and does not
    // lock it itself.
    auto locked = state->runtime.lock();
    (*locked)->session.enabled = false;
    // An empty AppState will do, since the pass returns before it reaches the store.
    EXPECT_TRUE(refresh_devices(*state, **locked, AppState{}));
    (*locked)->session = testing::enabled_session();
    (*locked)->session.key.reset();
    // Sync is on again and the list is due, so the missing key is what stops the pass, before
    // anything is sealed or sent.
    auto refused = refresh_devices(*state, **locked, AppState{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请先设置恢复密钥");
}

}  // namespace
}  // namespace quorvel::desktop::cloud
