// QR pairing end to end: two whole programs and the phone stand-in (phone.mjs) against the sync
// service, and what a desktop that took the key or a temporary grant then receives. The programs'
// pairing pages are played by PairingPage, which calls their commands.
#include <gtest/gtest.h>

#include "cloud/pairing/testing/pairing_page.hpp"
#include "cloud/testing/cloud_desktop.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

constexpr const char* pairing_path = "/neondb/rest/v1/rpc/clipboard_pairing_v2";

class PairingEndToEnd : public CloudServiceTest {
  protected:
    // The service refuses requests signed at a time far from its own: the programs that sign
    // them run on the real time.
    static void align(CloudDesktop& desktop) {
        const std::int64_t real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        desktop.advance(std::chrono::milliseconds(real_ms - desktop.desk.world().clock.now_ms()));
    }

    // The desktop confirms once the phone's hello holds; as the target it opens the phone's key,
    // checks it against the vault and finishes. The received key, or nothing while none came.
    static std::optional<std::string> receive_from_phone(PairingPage& page, PhoneProgram& phone) {
        std::optional<std::string> received;
        EXPECT_TRUE(poll(page, wait_limit, [&](const JsonValue& state) {
            if (has(state, "hello") && !confirmed(state, "desktop")) {
                EXPECT_TRUE(page.hello_holds());
                PageAnswer confirm = page.send("/pair/confirm");
                EXPECT_TRUE(confirm) << confirm.error;
                return false;
            }
            if (!has(state, "envelope")) return false;
            received = page.receive();
            if (received) {
                PageAnswer finish = page.send("/pair/finish");
                EXPECT_TRUE(finish) << finish.error;
            }
            return true;
        })) << phone.output();
        return received;
    }

    // Copies `text` on `from` and waits until the service holds the event of its upload; the
    // event's id ("" when it did not come).
    std::string copy_and_upload(CloudDesktop& from, std::string_view text) {
        const std::string newest_event =
            "SELECT COALESCE((SELECT event_id::text FROM sync_data.events WHERE device_id = $1::uuid"
            " ORDER BY seq DESC LIMIT 1), '')";
        const std::string device = from.device_id();
        const std::string before = sync_testing::query_value(service.environment(), newest_event, {device});
        from.desk.world().clipboard.copy_text(std::u16string(text.begin(), text.end()));
        std::string event;
        if (!from.wait_until([&] {
                event = sync_testing::query_value(service.environment(), newest_event, {device});
                return event != before;
            })) {
            ADD_FAILURE() << from.device_name << " did not upload \"" << text
                          << "\": " << from.status().dump();
            return "";
        }
        return event;
    }

    // `to` comes to hold `text` as the item of `event`, copied first on `from`.
    static void expect_received(CloudDesktop& to, std::string_view text, const std::string& event,
                                const CloudDesktop& from) {
        ASSERT_TRUE(to.wait_until([&] { return to.item_of(text).has_value(); })) << to.status().dump();
        ClipboardItem item = *to.item_of(text);
        EXPECT_EQ(item.id, "cloud-" + event);
        EXPECT_EQ(item.text, text);
        EXPECT_EQ(item.device, from.device_name);
    }

    std::int64_t clock_offset = 0;
    // One code a minute per address: each sign-in with the same address comes a minute later on
    // the service's clock.
    void next_minute() {
        clock_offset += 61'000;
        service.set_clock_offset(clock_offset);
    }
};

TEST_F(PairingEndToEnd, APhoneOpensTheKeyOfADesktopAndADesktopOnAGrantIsListedUntilTheGrantIsRevoked) {
    const std::string email = sync_testing::unique_email("pair-e2e");
    a.sign_in(email);
    JsonValue key = a.call("cloud_enable");
    ASSERT_TRUE(key.is_string());
    align(a);
    align(b);

    // The phone, signed in to the same account without the key, gets it from A.
    PairingPage page_a(a.desk);
    ASSERT_EQ(page_a.create(), "");
    next_minute();
    {
        PhoneProgram phone(page_a.qr(), {"--email", email});
        ASSERT_TRUE(poll(page_a, wait_limit, [&](const JsonValue& state) {
            if (state.value("state", "") == "consumed") return true;
            if (has(state, "hello") && !confirmed(state, "desktop")) {
                EXPECT_EQ(state["decision"]["kind"], "permanent-key");
                EXPECT_EQ(state["decision"]["source"], "desktop");
                EXPECT_TRUE(page_a.hello_holds());
                EXPECT_TRUE(page_a.send("/pair/confirm"));
            } else if (confirmed(state, "desktop") && confirmed(state, "phone") && !has(state, "envelope")) {
                PageAnswer keyed = page_a.send_key();
                EXPECT_TRUE(keyed) << keyed.error;
            }
            return false;
        })) << phone.output();
        auto result = phone.result();
        ASSERT_TRUE(result) << phone.output();
        EXPECT_EQ((*result)["step"], "done") << phone.output();
        // The phone checked the key against the account's vault before it said done.
        EXPECT_EQ((*result)["recoveryKey"], key) << phone.output();
    }

    // B, signed out, takes a 24-hour grant of the account from a ready phone.
    PairingPage page_b(b.desk);
    ASSERT_EQ(page_b.create(), "");
    EXPECT_TRUE(page_b.context()["ownerId"].is_null());
    next_minute();
    PhoneProgram phone(page_b.qr(), {"--email", email, "--key", key.get<std::string>()});
    std::optional<std::string> received = receive_from_phone(page_b, phone);
    ASSERT_EQ(received, key.get<std::string>());
    auto result = phone.result();
    ASSERT_TRUE(result) << phone.output();
    EXPECT_EQ((*result)["kind"], "temporary") << phone.output();
    const std::int64_t grant_end = page_b.state()["receipt"]["expiresAt"].get<std::int64_t>();

    PageAnswer installed = page_b.install(*received);
    ASSERT_TRUE(installed) << installed.error;
    JsonValue status = b.status();
    EXPECT_EQ(status["email"], "临时授权连接");
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["keyReady"], false);
    EXPECT_EQ(status["temporaryExpiresAt"], grant_end);
    EXPECT_EQ(b.error("cloud_recovery_key"), "临时授权不提供恢复密钥导出");
    EXPECT_EQ(b.error("cloud_pair_context"), "临时授权设备不能继续授权其他设备");

    // B's heartbeat goes through "/grant/data"; A lists B with the grant's end.
    const std::string b_id = b.device_id();
    ASSERT_TRUE(a.wait_until(
        [&] {
            JsonValue list = a.device_list();
            for (const JsonValue& device : list["devices"]) {
                if (device.value("id", "") == b_id)
                    return device.value("temporaryExpiresAt", JsonValue()) == grant_end;
            }
            return false;
        },
        std::chrono::seconds(2)));

    // B on its grant receives what A copies, and reads it through "/grant/data": while the
    // gateway spoils the sealed content in that path's answers B cannot open the item, and once
    // they are whole again it arrives.
    set_faults(JsonValue::array({{{"path", pairing_path}, {"action", "/grant/data"}, {"tamper", "inline"}}}));
    const std::string copied = copy_and_upload(a, "copied on a for the grant");
    ASSERT_FALSE(copied.empty());
    ASSERT_TRUE(b.wait_until([&] { return b.status()["lastError"] == "恢复密钥不匹配或内容已损坏"; }))
        << b.status().dump();
    EXPECT_GT(faults_taken(), 0);
    EXPECT_FALSE(b.item_of("copied on a for the grant"));
    set_faults(JsonValue::array());
    expect_received(b, "copied on a for the grant", copied, a);
    // What B copies on its grant goes up as B's own (the service takes a grant's uploads only as
    // its device's) and reaches A with B's origin.
    const std::string from_b = copy_and_upload(b, "copied on b on its grant");
    ASSERT_FALSE(from_b.empty());
    expect_received(a, "copied on b on its grant", from_b, b);
    // B opens the account's items, yet has no recovery key to show or copy.
    EXPECT_EQ(b.error("cloud_recovery_key"), "临时授权不提供恢复密钥导出");
    EXPECT_EQ(b.error("cloud_copy_recovery_key"), "临时授权不提供恢复密钥导出");
    EXPECT_TRUE(b.desk.world().clipboard.writes().empty());

    // Revoked: B's next signed request hears it, and the cycle after ends the connection.
    service.hook("grants", {{"grant", page_b.id()}, {"end", "revoke"}});
    ASSERT_TRUE(b.wait_until([&] { return b.status()["state"] == "临时授权已到期，请重新扫码"; },
                             std::chrono::seconds(5)))
        << b.status().dump();
    status = b.status();
    EXPECT_EQ(status["enabled"], false);
    EXPECT_TRUE(status["email"].is_null());
    EXPECT_EQ(status["keyReady"], false);
    EXPECT_TRUE(status["temporaryExpiresAt"].is_null());
}

TEST_F(PairingEndToEnd, ATemporaryConnectionEndsWhenItsTimeIsOver) {
    const std::string email = sync_testing::unique_email("pair-expiry");
    a.sign_in(email);
    JsonValue key = a.call("cloud_enable");
    ASSERT_TRUE(key.is_string());
    align(b);

    PairingPage page(b.desk);
    ASSERT_EQ(page.create(), "");
    next_minute();
    PhoneProgram phone(page.qr(), {"--email", email, "--key", key.get<std::string>()});
    std::optional<std::string> received = receive_from_phone(page, phone);
    ASSERT_TRUE(received);
    ASSERT_TRUE(phone.result()) << phone.output();
    ASSERT_TRUE(page.install(*received));
    const std::int64_t grant_end = page.state()["receipt"]["expiresAt"].get<std::int64_t>();
    EXPECT_EQ(b.status()["temporaryExpiresAt"], grant_end);

    // A day later on B's clock the grant is over, whatever the service says.
    b.advance(std::chrono::milliseconds(grant_end - b.desk.world().clock.now_ms()));
    ASSERT_TRUE(b.wait_until([&] { return b.status()["state"] == "临时授权已到期，请重新扫码"; }));
    EXPECT_EQ(b.status()["enabled"], false);
}

TEST_F(PairingEndToEnd, ASignedInDesktopWithoutTheKeyTakesItFromAReadyPhone) {
    const std::string email = sync_testing::unique_email("pair-key");
    a.sign_in(email);
    JsonValue key = a.call("cloud_enable");
    ASSERT_TRUE(key.is_string());
    next_minute();
    b.sign_in(email);
    EXPECT_EQ(b.error("cloud_pair_key"), "请先完成密钥认证");
    align(b);
    // Committed while B cannot open the account's items.
    const std::string before = copy_and_upload(a, "copied on a before the pairing");
    ASSERT_FALSE(before.empty());

    PairingPage page(b.desk);
    ASSERT_EQ(page.create(), "");
    EXPECT_EQ(page.context()["hasKey"], false);
    next_minute();
    PhoneProgram phone(page.qr(), {"--email", email, "--key", key.get<std::string>()});
    std::optional<std::string> received = receive_from_phone(page, phone);
    ASSERT_EQ(received, key.get<std::string>());
    auto result = phone.result();
    ASSERT_TRUE(result) << phone.output();
    EXPECT_EQ((*result)["kind"], "permanent-key") << phone.output();
    ASSERT_TRUE(page.install(*received));

    JsonValue status = b.status();
    EXPECT_EQ(status["email"], email);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["keyReady"], true);
    EXPECT_TRUE(status["temporaryExpiresAt"].is_null());
    EXPECT_EQ(b.call("cloud_recovery_key"), key);
    // Now ready, B may authorise others.
    EXPECT_EQ(b.call("cloud_pair_context")["hasKey"], true);

    // B receives what A copied before the pairing (the live feed still holds it: no history
    // download is asked for) and what A copies now.
    const std::string after = copy_and_upload(a, "copied on a after the pairing");
    ASSERT_FALSE(after.empty());
    expect_received(b, "copied on a before the pairing", before, a);
    expect_received(b, "copied on a after the pairing", after, a);
    EXPECT_EQ(b.status()["historyDownloading"], false);
}

}  // namespace
}  // namespace quorvel::desktop::cloud::testing
