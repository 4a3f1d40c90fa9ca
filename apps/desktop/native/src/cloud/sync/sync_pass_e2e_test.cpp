// The sync pass through the program's own commands: two desktops signed in and enabled by code and
// recovery key, a copy on one reaching the other's history and clipboard, "cloud_download_history",
// and "cloud_disable" ending a pass that waits for a part the service holds back.
#include <gtest/gtest.h>

#include "cloud/cloud_state.hpp"
#include "cloud/testing/cloud_desktop.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";

class SyncPassEndToEnd : public CloudServiceTest {
  protected:
    // A and B on one account with sync on, B receiving onto its clipboard.
    void connect_both() {
        const std::string email = sync_testing::unique_email("pass-e2e");
        a.sign_in(email);
        JsonValue key = a.call("cloud_enable");
        ASSERT_TRUE(key.is_string());
        service.set_clock_offset(61'000);  // one code a minute per address
        b.sign_in(email);
        ASSERT_EQ(b.call("cloud_enable", {{"recoveryKey", key}}), JsonValue());
        auto runtime = b.desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        (*runtime)->settings.auto_receive_clipboard = true;
    }

    // Once B's pass has succeeded: every part is held back for five minutes, and A copies `text`,
    // large enough to go in parts, until B's pass asks for one.
    void copy_with_parts_held_back(const std::string& text) {
        ASSERT_TRUE(b.wait_until([&] { return b.status()["lastSuccess"].is_number(); }));
        set_faults(JsonValue::array({{{"path", sync_path}, {"action", "part"}, {"stallMs", 300'000}}}));
        a.desk.world().clipboard.copy_text(std::u16string(text.begin(), text.end()));
        ASSERT_TRUE(b.wait_until([&] {
            a.desk.app().cloud_state()->wake.wake();
            return faults_taken() > 0;
        }));
    }

    static bool holds(CloudDesktop& desk, std::string_view text) {
        auto runtime = desk.desk.state().runtime->lock();
        if (!runtime) return false;
        return (*runtime)
            ->store
            .use([&](HistoryStore& store) { return find_item_by_fingerprint(store, text_fingerprint(text)); })
            .has_value();
    }

    static std::string marker(CloudDesktop& desk) {
        auto contents = desk.desk.world().clipboard.contents();
        auto found = contents.find(platform::format::event_marker);
        return found == contents.end() ? "" : std::string(as_text(found->second));
    }
};

TEST_F(SyncPassEndToEnd, ACopyReachesTheOtherDesktopsHistoryAndClipboard) {
    connect_both();
    // A pass has seen the setting: what is committed from now on may go onto B's clipboard.
    ASSERT_TRUE(b.wait_until([&] {
        auto runtime = b.desk.app().cloud_state()->runtime.lock();
        return runtime && (*runtime)->auto_receive_was_on && (*runtime)->caught_up;
    }));
    a.desk.world().clipboard.copy_text(u"from desk a");
    ASSERT_TRUE(b.wait_until([&] {
        a.desk.app().cloud_state()->wake.wake();
        return holds(b, "from desk a") && !marker(b).empty();
    })) << b.status().dump();
    EXPECT_NE(marker(b).find(R"("v":1)"), std::string::npos);
    // What A copied stays one item on B after a history download.
    EXPECT_EQ(b.call("cloud_download_history"), JsonValue());
    ASSERT_TRUE(b.wait_until([&] { return b.status()["historyDownloading"] == false; })) << b.status().dump();
    EXPECT_EQ(b.status()["historyError"], JsonValue());
    EXPECT_TRUE(holds(b, "from desk a"));
}

TEST_F(SyncPassEndToEnd, CloudDisableEndsAPassWaitingForAPart) {
    connect_both();
    const std::string text = "held back " + std::string(20'000, 'h');
    copy_with_parts_held_back(text);
    // The command waits for the CloudRuntime lock, which the stalled pass gives up at its next
    // look at the stop request; the stall itself lasts five minutes.
    EXPECT_EQ(b.call("cloud_disable", {{"logout", false}}), JsonValue());
    EXPECT_EQ(b.status()["state"], "同步已关闭");
    EXPECT_FALSE(holds(b, text));

    set_faults(JsonValue::array());
    EXPECT_EQ(b.call("cloud_enable", {{"recoveryKey", nullptr}}), JsonValue());
    ASSERT_TRUE(b.wait_until([&] { return holds(b, text); })) << b.status().dump();
}

// A part that does not come ends the pass at the background client's limit (shortened here) with the
// client's own time-out text, and the next pass takes the item. Meanwhile the list answers without the
// CloudRuntime lock, and a command that needs the lock makes the waiting pass give way.
TEST_F(SyncPassEndToEnd, AStalledPartEndsThePassAtItsLimitWhileCommandsAnswer) {
    AppOptions limited;
    limited.cloud_background_limit = 3s;
    ASSERT_TRUE(b.start(limited));
    connect_both();
    const std::string text = "stalled " + std::string(20'000, 's');
    copy_with_parts_held_back(text);
    EXPECT_TRUE(b.device_list()["devices"].is_array());
    EXPECT_TRUE(b.call("cloud_recovery_key").is_string());
    auto timed_out = [&] { return b.status()["lastError"] == "云端分块读取超时"; };
    ASSERT_TRUE(b.wait_until(timed_out)) << b.status().dump();
    EXPECT_FALSE(holds(b, text));

    set_faults(JsonValue::array());
    ASSERT_TRUE(b.wait_until([&] { return holds(b, text); }, 1s)) << b.status().dump();
}

}  // namespace
}  // namespace quorvel::desktop::cloud::testing
