// "clipboard_devices_v2": heartbeats, the list and its rules, disconnecting.
#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

class DevicesTest : public ServiceTest {
  protected:
    Account account = sign_in(client, unique_email("devices"));
    // Each device reports through a sign-in of its own, as the clients do.
    std::map<std::string, Account> logins;

    Account& login_of(const std::string& device) {
        auto found = logins.find(device);
        if (found == logins.end()) found = logins.emplace(device, another_session(client, account)).first;
        return found->second;
    }
    HttpReply send(const Account& who, const nlohmann::json& profile) {
        return call(client, who, "clipboard_devices_v2", {{"p_profile", profile}});
    }
    // The list after a heartbeat of the device with this sealed profile, through its own login.
    nlohmann::json heartbeat(const std::string& id, const nlohmann::json& envelope) {
        auto reply = send(login_of(id), {{"envelope", envelope}, {"id", id}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["devices"];
    }
    HttpReply disconnect(const std::string& id) {
        return send(login_of(id), {{"disconnect", true}, {"id", id}});
    }
    nlohmann::json list(const Account* who = nullptr) {
        auto reply = send(who ? *who : account, nullptr);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["devices"];
    }
    // New bearers for the logins, after the clock moved.
    void refresh_bearers() {
        refresh_bearer(account);
        for (auto& [device, login] : logins) refresh_bearer(login);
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
    // Numbered device ids, in id order.
    static std::string numbered_device(int n) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        return id;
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
    auto theirs = send(other, {{"envelope", sample_envelope()}, {"id", device_a}});
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    EXPECT_EQ(ids(theirs.json()["devices"]), (std::vector<std::string>{device_a}));
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b, device_a}));
}

TEST_F(DevicesTest, ADisconnectedDeviceLeavesTheListUntilItsNextHeartbeat) {
    heartbeat(device_a, sample_envelope());
    heartbeat(device_b, sample_envelope());
    auto after = disconnect(device_a);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(ids(after.json()["devices"]), (std::vector<std::string>{device_b}));
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b}));
    // Again, or for a device never seen: nothing to do, no error.
    EXPECT_EQ(disconnect(device_a).status, 200);
    EXPECT_EQ(disconnect("9b6b7d8e-1111-4222-8333-444455556666").status, 200);
    EXPECT_EQ(ids(heartbeat(device_a, sample_envelope())), (std::vector<std::string>{device_b, device_a}));
}

TEST_F(DevicesTest, ADeviceUnseenFor30DaysIsNoLongerListed) {
    heartbeat(device_a, sample_envelope());
    login_of(device_b);
    client.set_clock_offset(29 * day_ms);
    refresh_bearers();
    heartbeat(device_b, sample_envelope());
    client.set_clock_offset(30 * day_ms + 60'000);
    refresh_bearers();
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
        devices.push_back(numbered_device(n));
        auto reply =
            send(login_of(devices.back()), {{"envelope", sample_envelope()}, {"id", devices.back()}});
        ASSERT_EQ(reply.status, 200) << n << " " << reply.body;
    }
    expect_refusal(send(login_of(device_a), {{"envelope", sample_envelope()}, {"id", device_a}}), 409,
                   "DEVICE_LIMIT");
    // Listed devices go on reporting; one that leaves makes room.
    heartbeat(devices[5], sample_envelope());
    EXPECT_EQ(disconnect(devices[5]).status, 200);
    auto admitted = send(login_of(device_a), {{"envelope", sample_envelope()}, {"id", device_a}});
    ASSERT_EQ(admitted.status, 200);
    EXPECT_EQ(admitted.json()["devices"].size(), 128u);
    EXPECT_LT(admitted.body.size(), 1'048'576u);
}

// A login reports as the device its session first named, never as another device of the account:
// a heartbeat or disconnect naming one is refused and changes nothing. A newer sign-in on a device
// (whose id outlives its sign-ins) takes it over; a session that began before that one cannot.
TEST_F(DevicesTest, ALoginReportsOnlyAsItsOwnDevice) {
    Account unused = another_session(client, account);  // began before the device signed in again
    auto profile = sample_envelope(100);
    heartbeat(device_a, profile);
    heartbeat(device_b, sample_envelope());
    auto before = list();

    const Account& laptop = login_of(device_b);
    expect_refusal(send(laptop, {{"envelope", sample_envelope(100)}, {"id", device_a}}), 403,
                   "NOT_THIS_DEVICE");
    expect_refusal(send(laptop, {{"disconnect", true}, {"id", device_a}}), 403, "NOT_THIS_DEVICE");
    expect_refusal(send(laptop, {{"envelope", sample_envelope()}, {"id", random_uuid()}}), 403,
                   "NOT_THIS_DEVICE");
    EXPECT_EQ(list(), before);
    EXPECT_EQ(heartbeat(device_b, sample_envelope()).size(), 2u) << "its own device goes on";

    // Signed in again on device_a: the new session's first report takes the device over.
    Account again = another_session(client, account);
    auto moved = send(again, {{"envelope", profile}, {"id", device_a}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    expect_refusal(send(login_of(device_a), {{"envelope", sample_envelope(100)}, {"id", device_a}}), 403,
                   "NOT_THIS_DEVICE");
    expect_refusal(send(unused, {{"disconnect", true}, {"id", device_a}}), 403, "NOT_THIS_DEVICE");
    EXPECT_EQ(send(again, {{"disconnect", true}, {"id", device_a}}).status, 200);
    EXPECT_EQ(ids(list()), (std::vector<std::string>{device_b}));
}

// Two sessions' first reports for one new device at once: the device is the newer sign-in's,
// whichever report is decided last. The account row is held here so that both queue on it, the
// newer one first; were the older one's report decided before it queued, it would write last and
// take the device from the newer sign-in for good.
TEST_F(DevicesTest, TwoFirstReportsAtOnceLeaveTheDeviceToTheNewerSignIn) {
    Account older = another_session(client, account);
    Account newer = another_session(client, account);
    auto secret = [](const Account& login) { return login.cookie.substr(login.cookie.rfind('.') + 1); };
    query_value(service(),
                "UPDATE sync_data.sessions SET created_at = created_at - 1000"
                " WHERE account_id = $1::uuid AND token_hash = sha256(convert_to($2, 'UTF8'))",
                {account.id, secret(older)});
    auto report = [&](const Account& login) {
        ServiceClient own(service());
        return call(own, login, "clipboard_devices_v2",
                    {{"p_profile", {{"envelope", sample_envelope()}, {"id", device_a}}}})
            .status;
    };
    auto queued = [](int reports) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::stoi(query_value(service(),
                                     "SELECT count(*) FROM pg_stat_activity"
                                     " WHERE usename = 'quorvel_sync_gateway'"
                                     " AND wait_event_type = 'Lock'")) < reports) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    int newer_status = 0, older_status = 0;
    {
        std::jthread newer_report, older_report;  // joined after the holder below lets go
        DatabaseConnection holder(service());
        holder.value("BEGIN");
        holder.value("SELECT 1 FROM sync_data.accounts WHERE account_id = $1::uuid FOR UPDATE", {account.id});
        newer_report = std::jthread([&] { newer_status = report(newer); });
        ASSERT_TRUE(queued(1));
        older_report = std::jthread([&] { older_status = report(older); });
        ASSERT_TRUE(queued(2));
        holder.value("COMMIT");
    }
    EXPECT_EQ(newer_status, 200);
    EXPECT_EQ(older_status, 403);
    EXPECT_EQ(report(newer), 200) << "the newer sign-in goes on as the device";
    EXPECT_EQ(report(older), 403);
}

// Heartbeats of one account's devices do not wait for each other unless the list changes; the
// cap and the list hold all the same when many of them report at once, new, listed or leaving.
TEST_F(DevicesTest, ManyDevicesAtOnceNeverPassTheCapNorLoseOne) {
    constexpr int count = 136;
    std::vector<std::string> devices;
    for (int n = 0; n < count; ++n) {
        devices.push_back(numbered_device(n));
        login_of(devices.back());
    }
    auto report = [&](const std::vector<bool>& leaving) {
        return at_once<int>(count, [&](ServiceClient& own, int n) {
            const std::string& id = devices[static_cast<std::size_t>(n)];
            nlohmann::json profile = leaving[static_cast<std::size_t>(n)]
                                         ? nlohmann::json{{"disconnect", true}, {"id", id}}
                                         : nlohmann::json{{"envelope", sample_envelope()}, {"id", id}};
            return call(own, logins.at(id), "clipboard_devices_v2", {{"p_profile", profile}}).status;
        });
    };
    auto listed_ids = [&] {
        auto listed = ids(list());
        return std::set<std::string>(listed.begin(), listed.end());
    };

    std::vector<bool> none(count, false);
    auto first = report(none);
    std::set<std::string> admitted;
    for (int n = 0; n < count; ++n) {
        int status = first[static_cast<std::size_t>(n)];
        ASSERT_TRUE(status == 200 || status == 409) << status;
        if (status == 200) admitted.insert(devices[static_cast<std::size_t>(n)]);
    }
    EXPECT_EQ(admitted.size(), 128u);
    EXPECT_EQ(listed_ids(), admitted);

    // All again: the listed ones go on, the others still do not fit.
    auto second = report(none);
    for (int n = 0; n < count; ++n)
        EXPECT_EQ(second[static_cast<std::size_t>(n)],
                  admitted.contains(devices[static_cast<std::size_t>(n)]) ? 200 : 409);
    EXPECT_EQ(listed_ids(), admitted);

    // Ten listed ones leave while the refused ones try again and the rest report.
    std::vector<bool> leaving(count, false);
    int leave = 10;
    for (int n = 0; n < count && leave > 0; ++n) {
        if (admitted.contains(devices[static_cast<std::size_t>(n)])) {
            leaving[static_cast<std::size_t>(n)] = true;
            --leave;
        }
    }
    auto third = report(leaving);
    std::set<std::string> expected;
    for (int n = 0; n < count; ++n) {
        const std::string& id = devices[static_cast<std::size_t>(n)];
        int status = third[static_cast<std::size_t>(n)];
        if (leaving[static_cast<std::size_t>(n)]) {
            EXPECT_EQ(status, 200);
        } else if (admitted.contains(id)) {
            EXPECT_EQ(status, 200);
            expected.insert(id);
        } else {
            ASSERT_TRUE(status == 200 || status == 409) << status;
            if (status == 200) expected.insert(id);
        }
    }
    EXPECT_LE(expected.size(), 128u);
    EXPECT_EQ(listed_ids(), expected);
}

}  // namespace
}  // namespace quorvel::sync::testing
