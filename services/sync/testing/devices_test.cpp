// "clipboard_devices_v2": heartbeats, the list and its rules, disconnecting.
#include <gmock/gmock.h>

#include <chrono>
#include <ctime>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

class DevicesTest : public ServiceTest {
  protected:
    Account account = sign_in(client, unique_email("devices"));

    HttpReply send(const Account& who, const nlohmann::json& profile) {
        return call(client, who, "clipboard_devices_v2", {{"p_profile", profile}});
    }
    // The list after a heartbeat of the device with this sealed profile.
    nlohmann::json heartbeat(const std::string& id, const nlohmann::json& envelope,
                             const Account* who = nullptr) {
        auto reply = send(who ? *who : account, {{"envelope", envelope}, {"id", id}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["devices"];
    }
    nlohmann::json list(const Account* who = nullptr) {
        auto reply = send(who ? *who : account, nullptr);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["devices"];
    }
    static std::vector<std::string> ids(const nlohmann::json& devices) {
        std::vector<std::string> out;
        for (const auto& device : devices) out.push_back(device["id"]);
        return out;
    }
    // A device of the account that reports under a temporary grant, as pairing will record it.
    void temporary_device(const std::string& id, const std::string& grant, std::int64_t expires_in_ms) {
        query_value(service(),
                    "WITH now AS (SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint + "
                    "clock_offset_ms"
                    " AS ms FROM sync_data.service_settings) "
                    "INSERT INTO sync_data.grants (account_id, grant_id, created_at, expires_at) "
                    "SELECT $1::uuid, $2, ms, ms + $3::bigint FROM now",
                    {account.id, grant, std::to_string(expires_in_ms)});
        heartbeat(id, sample_envelope());
        query_value(
            service(),
            "UPDATE sync_data.devices SET grant_id = $3 WHERE account_id = $1::uuid AND device_id = $2::uuid",
            {account.id, id, grant});
    }
};

// Milliseconds since the epoch of an ISO 8601 UTC time with milliseconds.
std::int64_t parse_time(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms),
              7)
        << text;
    EXPECT_EQ(text.size(), 24u) << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(DevicesTest, AHeartbeatListsTheDeviceWithItsSealedProfile) {
    EXPECT_EQ(list(), nlohmann::json::array());
    auto profile = sample_envelope(120);
    std::int64_t before = wall_ms();
    auto devices = heartbeat(device_a, profile);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["id"], device_a);
    EXPECT_EQ(devices[0]["profile"], profile);
    EXPECT_FALSE(devices[0].contains("temporaryExpiresAt"));
    std::int64_t seen = parse_time(devices[0]["lastSeen"]);
    EXPECT_GE(seen, before - 1000);
    EXPECT_LE(seen, wall_ms() + 1000);

    // A list-only request changes nothing; a later heartbeat moves lastSeen and replaces the profile.
    EXPECT_EQ(list(), devices);
    client.set_clock_offset(40'000);
    auto newer = sample_envelope(90);
    auto moved = heartbeat(device_a, newer);
    EXPECT_EQ(moved[0]["profile"], newer);
    EXPECT_GE(parse_time(moved[0]["lastSeen"]) - seen, 40'000);
}

TEST_F(DevicesTest, ListsOnlyTheAccountsOwnDevicesInIdOrder) {
    heartbeat(device_a, sample_envelope());
    auto both = heartbeat(device_b, sample_envelope());
    EXPECT_EQ(ids(both), (std::vector<std::string>{device_b, device_a}));

    Account other = sign_in(client, unique_email("other-devices"));
    EXPECT_EQ(list(&other), nlohmann::json::array());
    // The same device id in another account is another device.
    auto theirs = heartbeat(device_a, sample_envelope(), &other);
    EXPECT_EQ(ids(theirs), (std::vector<std::string>{device_a}));
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b, device_a}));
}

TEST_F(DevicesTest, ADisconnectedDeviceLeavesTheListUntilItsNextHeartbeat) {
    heartbeat(device_a, sample_envelope());
    heartbeat(device_b, sample_envelope());
    auto after = send(account, {{"disconnect", true}, {"id", device_a}});
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(ids(after.json()["devices"]), (std::vector<std::string>{device_b}));
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b}));
    // Again, or for a device never seen: nothing to do, no error.
    EXPECT_EQ(send(account, {{"disconnect", true}, {"id", device_a}}).status, 200);
    EXPECT_EQ(send(account, {{"disconnect", true}, {"id", "9b6b7d8e-1111-4222-8333-444455556666"}}).status,
              200);
    EXPECT_EQ(ids(heartbeat(device_a, sample_envelope())), (std::vector<std::string>{device_b, device_a}));
}

TEST_F(DevicesTest, ADeviceUnseenFor30DaysIsNoLongerListed) {
    heartbeat(device_a, sample_envelope());
    client.set_clock_offset(29 * day_ms);
    refresh_bearer(account);
    heartbeat(device_b, sample_envelope());
    client.set_clock_offset(30 * day_ms + 60'000);
    refresh_bearer(account);
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b}));
    EXPECT_EQ(ids(heartbeat(device_a, sample_envelope())), (std::vector<std::string>{device_b, device_a}));
}

TEST_F(DevicesTest, ATemporaryDeviceIsListedWhileItsGrantLasts) {
    temporary_device(device_a, "grant-revoked", day_ms);
    temporary_device(device_b, "grant-expired", day_ms);
    auto devices = list();
    ASSERT_EQ(devices.size(), 2u);
    std::string expires = query_value(
        service(),
        "SELECT expires_at FROM sync_data.grants WHERE account_id = $1::uuid AND grant_id = 'grant-expired'",
        {account.id});
    EXPECT_EQ(devices[0]["temporaryExpiresAt"], std::stoll(expires));
    EXPECT_TRUE(devices[0]["temporaryExpiresAt"].is_number_integer());

    client.hook("grants", {{"grant", "grant-revoked"}, {"end", "revoke"}});
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b}));
    client.hook("grants", {{"grant", "grant-expired"}, {"end", "expire"}});
    EXPECT_EQ(list(), nlohmann::json::array());
    // One that signs in after all reports without the grant and is listed again.
    auto signed_in = heartbeat(device_a, sample_envelope());
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_FALSE(signed_in[0].contains("temporaryExpiresAt"));
}

TEST_F(DevicesTest, RefusesReportsNoClientWouldSend) {
    auto envelope = sample_envelope();
    auto bad_nonce = envelope;
    bad_nonce["nonce"] = "short";
    struct Case {
        const char* id;
        nlohmann::json profile;
    } cases[] = {
        {"text", "device"},
        {"array", nlohmann::json::array()},
        {"no-id", {{"envelope", envelope}}},
        {"no-envelope", {{"id", device_a}}},
        {"upper-case-id", {{"envelope", envelope}, {"id", "0B6B7D8E-1111-4222-8333-444455556666"}}},
        {"id-not-a-uuid", {{"envelope", envelope}, {"id", "laptop"}}},
        {"id-number", {{"envelope", envelope}, {"id", 5}}},
        {"envelope-text", {{"envelope", envelope.dump()}, {"id", device_a}}},
        {"envelope-bad-nonce", {{"envelope", bad_nonce}, {"id", device_a}}},
        {"profile-too-large", {{"envelope", sample_envelope(3100)}, {"id", device_a}}},
        {"extra-member", {{"envelope", envelope}, {"id", device_a}, {"name", "x"}}},
        {"disconnect-false", {{"disconnect", false}, {"id", device_a}}},
        {"disconnect-with-envelope", {{"disconnect", true}, {"envelope", envelope}, {"id", device_a}}},
        {"disconnect-no-id", {{"disconnect", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_refusal(send(account, c.profile), 400, "INVALID_ARGUMENTS");
    }
    EXPECT_EQ(list(), nlohmann::json::array());
}

TEST_F(DevicesTest, ListsAtMost128Devices) {
    std::vector<std::string> devices;
    for (int n = 0; n < 128; ++n) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        devices.push_back(id);
        auto reply = send(account, {{"envelope", sample_envelope()}, {"id", devices.back()}});
        ASSERT_EQ(reply.status, 200) << n << " " << reply.body;
    }
    expect_refusal(send(account, {{"envelope", sample_envelope()}, {"id", device_a}}), 409, "DEVICE_LIMIT");
    // Listed devices go on reporting; one that leaves makes room.
    EXPECT_EQ(send(account, {{"envelope", sample_envelope()}, {"id", devices[5]}}).status, 200);
    EXPECT_EQ(send(account, {{"disconnect", true}, {"id", devices[5]}}).status, 200);
    auto admitted = send(account, {{"envelope", sample_envelope()}, {"id", device_a}});
    ASSERT_EQ(admitted.status, 200);
    EXPECT_EQ(admitted.json()["devices"].size(), 128u);
    EXPECT_LT(admitted.body.size(), 1'048'576u);
}

}  // namespace
}  // namespace quorvel::sync::testing
