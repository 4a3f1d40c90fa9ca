/*
 * Sends settings requests to a simulated desktop and compares the answers, the runtime state, the
 * stored row and the registered hot keys with what is expected. The request JSON comes from string
 * helpers whose output doubles as the expected answer of a later read. The fixture opens the
 * shared AppRuntime under its lock, so a test can stage a capture error or a start-up fallback
 * before it sends an update. The last two tests run an update asynchronously and play the main
 * thread themselves, which lets them step in between its stages.
 */
#include "commands/settings_commands.hpp"

#include "commands/command_test_support.hpp"
#include "commands/runtime_status.hpp"
#include "shell/tray.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using platform::HotKey;

// The parse result is dereferenced without a check, so these texts must be ones that
// parse_shortcut accepts.
const HotKey ctrl_shift_v = *shell::parse_shortcut("Ctrl+Shift+V");
const HotKey alt_shift_v = *shell::parse_shortcut("Alt+Shift+V");
const HotKey ctrl_alt_v = *shell::parse_shortcut("Ctrl+Alt+V");

// Compared as text, so the member order and the absence of spaces count as much as the values.
constexpr std::string_view defaults =
    R"({"autoReceiveClipboard":false,"paused":false,"excludedApps":[],"shortcut":"Ctrl+Shift+V","retentionDays":30})";

// The settings text is pasted in unquoted, which lets a test send an incomplete or wrongly typed
// object.
std::string update_args(std::string_view settings) {
    return R"({"settings":)" + std::string(settings) + "}";
}

// A count of 2 gives ["a.exe","a.exe"] and 0 gives []. The name is not escaped, so it must not
// hold quotes or backslashes.
std::string excluded(std::size_t count, std::string_view name = "a.exe") {
    std::string list = "[";
    for (std::size_t n = 0; n < count; ++n) list += std::string(n ? "," : "") + '"' + std::string(name) + '"';
    return list + "]";
}

// Writes the members in the order in which get_settings answers them, so one string serves as both
// request and expected answer. `apps` is a finished JSON array, while `shortcut` is put between
// quotes unescaped.
std::string settings_with(std::string_view shortcut, std::uint32_t days = 30, std::string_view apps = "[]",
                          bool paused = false) {
    return R"({"autoReceiveClipboard":false,"paused":)" + std::string(paused ? "true" : "false") +
           R"(,"excludedApps":)" + std::string(apps) + R"(,"shortcut":")" + std::string(shortcut) +
           R"(","retentionDays":)" + std::to_string(days) + "}";
}

class SettingsTest : public CommandTest {
  protected:
    // The settings in force as the page sees them; stored_row() below looks at the database
    // instead.
    std::string stored() { return desk.call("get_settings").text; }
    // coalesce turns an absent row into an empty text, so the result can be compared before
    // anything was ever saved.
    std::string stored_row() {
        std::string json;
        with_store([&](HistoryStore& store) {
            json = quorvel::testing::query_text(store, "SELECT coalesce((SELECT json FROM settings), '')");
        });
        return json;
    }
    template <class F>
    void with_runtime(F&& f) {
        // The lock is held while `f` runs, so `f` must not send a command: the reads need the same
        // lock. If the lock cannot be had, the assertion leaves this helper without calling `f`,
        // but the calling test goes on.
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        f(**runtime);
    }
    nlohmann::json status() { return nlohmann::json::parse(json_of(desk.call("get_runtime_status"))); }
    // A running total, so tests compare it with an earlier reading and not with a fixed number.
    std::size_t panel_opens() { return desk.world().shell.count("panel_shown"); }
    auto& hot_keys() { return desk.world().hot_keys; }
};

TEST_F(SettingsTest, ReadsAnswerExactJson) {
    // Sets the two fields that the status answer depends on, so that its full text can be
    // predicted.
    with_runtime([](AppRuntime& rt) {
        rt.capture_state = "recording";
        rt.last_error.reset();
    });
    expect_answers({
        answers("get_settings", "{}", std::string(defaults)),
        answers("get_runtime_status", "{}",
                R"({"paused":false,"device":"fake-desk","platform":"FakeOS","captureState":"recording",)"
                R"("lastError":null,"shortcut":"Ctrl+Shift+V",)"
                R"("storageProtection":"SQLCipher 4 with a key under fake data protection"})"),
    });
    // The status takes its shortcut from active_shortcut, not from the settings: it shows the
    // failure text although settings.shortcut was not touched.
    with_runtime([](AppRuntime& rt) {
        rt.capture_state = "error";
        rt.last_error = "无法启动剪贴板监听，请退出后重试";
        rt.active_shortcut = "快捷键注册失败";
        rt.settings.paused = true;
    });
    expect_answers(
        {answers("get_runtime_status", "{}",
                 R"({"paused":true,"device":"fake-desk","platform":"FakeOS","captureState":"error",)"
                 R"("lastError":"无法启动剪贴板监听，请退出后重试","shortcut":"快捷键注册失败",)"
                 R"("storageProtection":"SQLCipher 4 with a key under fake data protection"})")});
}

TEST_F(SettingsTest, UpdateChecksItsArgumentsInOrderAndStoresNothingRefused) {
    // Compared again after the refusals; it works the same whether a row existed or not.
    const std::string taken_row = stored_row();
    // Several requests break more than one rule to prove the order of the checks. "ctrl+shift+v"
    // with 14 days and 101 applications answers the shortcut text; with the shortcut corrected,
    // the same request answers the retention text.
    expect_answers({
        refuses(
            "update_settings", "{}",
            "invalid args `settings` for command `update_settings`: command update_settings missing required "
            "key settings"),
        refuses("update_settings", update_args(R"({"excludedApps":[]})"),
                "invalid args `settings` for command `update_settings`: missing field `paused`"),
        refuses("update_settings", update_args(R"({"paused":false})"),
                "invalid args `settings` for command `update_settings`: missing field `excludedApps`"),
        refuses(
            "update_settings", update_args(R"({"paused":"no","excludedApps":[]})"),
            "invalid args `settings` for command `update_settings`: invalid type for `paused`: expected a "
            "boolean, found a string"),
        refuses("update_settings", update_args(settings_with("ctrl+shift+v", 14, excluded(101))),
                "请选择支持的快捷键组合"),
        refuses("update_settings", update_args(settings_with(" Ctrl+Shift+V")), "请选择支持的快捷键组合"),
        refuses("update_settings", update_args(settings_with("Ctrl+Shift+V", 14, excluded(101))),
                "请选择有效的历史保留天数"),
        refuses("update_settings", update_args(settings_with("Ctrl+Shift+V", 0)), "请选择有效的历史保留天数"),
        refuses("update_settings", update_args(settings_with("Ctrl+Shift+V", 7, excluded(101))),
                "请输入有效的进程文件名，例如 chrome.exe"),
        refuses("update_settings", update_args(settings_with("Ctrl+Shift+V", 90, R"(["a/b"])")),
                "请输入有效的进程文件名，例如 chrome.exe"),
        refuses("update_settings",
                update_args(settings_with("Ctrl+Shift+V", 90, R"(["C:\\Apps\\code.exe"])")),
                "请输入有效的进程文件名，例如 chrome.exe"),
        refuses("update_settings", update_args(settings_with("Ctrl+Shift+V", 90, R"([""])")),
                "请输入有效的进程文件名，例如 chrome.exe"),
        refuses("update_settings",
                update_args(settings_with("Ctrl+Shift+V", 365, excluded(1, std::string(261, 'x')))),
                "请输入有效的进程文件名，例如 chrome.exe"),
        answers("get_settings", "{}", std::string(defaults)),
    });
    EXPECT_EQ(stored_row(), taken_row);
    // A refused update must not tell the page that something changed.
    EXPECT_EQ(desk.world().shell.count("settings_changed"), 0u);

    // At the bounds, and stored exactly as sent: no trimming, folding or de-duplication.
    const std::string at_bounds = settings_with("Ctrl+Shift+V", 365, excluded(100, "Chrome.exe "));
    // 260 bytes is the longest name allowed, one less than the 261 refused above, and the two
    // entries are equal on purpose.
    const std::string longest = settings_with("Ctrl+Shift+V", 7, excluded(2, std::string(260, 'x')));
    expect_answers({
        answers("update_settings", update_args(at_bounds), "null"),
        answers("get_settings", "{}", at_bounds),
        answers("update_settings", update_args(longest), "null"),
        answers("get_settings", "{}", longest),
        // Absent members take their defaults; unknown ones are ignored.
        answers("update_settings", update_args(R"({"paused":true,"excludedApps":["a.exe"],"theme":"dark"})"),
                "null"),
        answers(
            "get_settings", "{}",
            R"({"autoReceiveClipboard":false,"paused":true,"excludedApps":["a.exe"],"shortcut":"Ctrl+Shift+V",)"
            R"("retentionDays":30})"),
    });
    // The row holds the completed settings, not the request: the defaults are written out and
    // "theme" is gone.
    EXPECT_EQ(stored_row(), R"({"autoReceiveClipboard":false,"paused":true,"excludedApps":["a.exe"],)"
                            R"("shortcut":"Ctrl+Shift+V","retentionDays":30})");
    // One event for each of the three accepted updates; the refusals before them added none.
    EXPECT_EQ(desk.world().shell.count("settings_changed"), 3u);
}

TEST_F(SettingsTest, ShortcutChangeRegistersTheNewKeyBeforeReleasingTheOld) {
    // The rest of the test relies on the default shortcut being registered at the start.
    ASSERT_TRUE(hot_keys().registered(ctrl_shift_v));
    with_runtime([](AppRuntime& rt) {
        rt.capture_state = "recording";
        rt.last_error = "启动时的提示";
    });

    // The shortcut in force: no hot-key work, and the last error stays.
    expect_answers({answers("update_settings", update_args(settings_with("Ctrl+Shift+V", 90)), "null")});
    // The warning is cleared by a shortcut change, not by any successful save.
    EXPECT_EQ(status()["lastError"], "启动时的提示");
    EXPECT_EQ(hot_keys().registered_count(), 1u);

    // Taken by another program: the old key keeps working and nothing is stored.
    hot_keys().take(alt_shift_v);
    // Already includes the 90 days saved above, so a fall back to the defaults would be noticed
    // too.
    const std::string before = stored();
    expect_answers({refuses("update_settings", update_args(settings_with("Alt+Shift+V")),
                            "这个快捷键已被占用，原设置已保留，请选择其他组合")});
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(status()["shortcut"], "Ctrl+Shift+V");
    // Read before the press, so the next checks can count from here.
    const std::size_t opens = panel_opens();
    ASSERT_TRUE(desk.wait_until_idle());
    // Pressing the key shows that its action still works, which the list of registrations alone
    // would not prove.
    EXPECT_TRUE(hot_keys().press(ctrl_shift_v));
    EXPECT_EQ(panel_opens(), opens + 1);

    // A free preset works at once, the old one is released, and the start-up warning is gone.
    expect_answers({answers("update_settings", update_args(settings_with("Ctrl+Alt+V")), "null")});
    EXPECT_FALSE(hot_keys().registered(ctrl_shift_v));
    EXPECT_TRUE(hot_keys().registered(ctrl_alt_v));
    EXPECT_TRUE(hot_keys().press(ctrl_alt_v, platform::HotKeyState::released));  // releases do nothing
    // The press above opened the panel. The window state is cleared so that the next press is
    // expected to open it again.
    desk.world().shell.main_window()->set_state(false, false, false);
    ASSERT_TRUE(desk.wait_until_idle());
    EXPECT_TRUE(hot_keys().press(ctrl_alt_v));
    // One opening through the old shortcut and one through the new; the release in between added
    // none.
    EXPECT_EQ(panel_opens(), opens + 2);
    auto now = status();
    EXPECT_EQ(now["shortcut"], "Ctrl+Alt+V");
    // capture_state was "recording", so the message could only be about the shortcut and is
    // dropped on success.
    EXPECT_TRUE(now["lastError"].is_null());

    // A capture failure stays visible through a shortcut change.
    with_runtime([](AppRuntime& rt) {
        rt.capture_state = "error";
        rt.last_error = "无法启动剪贴板监听，请退出后重试";
    });
    hot_keys().free(alt_shift_v);
    expect_answers({answers("update_settings", update_args(settings_with("Alt+Shift+V")), "null")});
    EXPECT_EQ(status()["lastError"], "无法启动剪贴板监听，请退出后重试");
    // Just the new key is left, so neither earlier shortcut was forgotten on the way.
    EXPECT_EQ(hot_keys().registered_count(), 1u);
}

TEST_F(SettingsTest, ComparedWithTheShortcutInForceAfterAStartUpFallback) {
    // As start-up leaves it when the stored "Alt+Shift+V" was taken.
    hot_keys().take(alt_shift_v);
    // Only the wish is changed. The registered key and active_shortcut remain Ctrl+Shift+V, so the
    // settings and the shortcut in force now differ.
    with_runtime([](AppRuntime& rt) { rt.settings.shortcut = "Alt+Shift+V"; });

    // Had the update compared with settings.shortcut, it would have seen no change and answered
    // success without a working key.
    expect_answers({refuses("update_settings", update_args(settings_with("Alt+Shift+V")),
                            "这个快捷键已被占用，原设置已保留，请选择其他组合")});
    // The opposite case: different from the settings but already in force, so it is saved and the
    // single registration stays.
    expect_answers({answers("update_settings", update_args(settings_with("Ctrl+Shift+V")), "null")});
    EXPECT_EQ(hot_keys().registered_count(), 1u);
    EXPECT_TRUE(hot_keys().registered(ctrl_shift_v));
    EXPECT_EQ(json_of(desk.call("get_settings")), std::string(defaults));

    hot_keys().free(alt_shift_v);
    // Stages the mismatch again, this time with the wanted key free, so the same request must now
    // register it.
    with_runtime([](AppRuntime& rt) { rt.settings.shortcut = "Alt+Shift+V"; });
    expect_answers({answers("update_settings", update_args(settings_with("Alt+Shift+V")), "null")});
    EXPECT_TRUE(hot_keys().registered(alt_shift_v));
    EXPECT_FALSE(hot_keys().registered(ctrl_shift_v));
}

TEST_F(SettingsTest, AFailedSaveKeepsTheOldSettingsAndShortcut) {
    const std::string before = stored();
    // Together the two triggers make the save fail whether it updates an existing row or inserts
    // the first one. SQLite fires TEMP triggers only for the connection that made them, so they
    // must be created on the one that saves.
    sql("CREATE TEMP TRIGGER refuse_settings BEFORE UPDATE ON main.settings BEGIN SELECT RAISE(ABORT, 'disk "
        "is full'); "
        "END");
    sql("CREATE TEMP TRIGGER refuse_new_settings BEFORE INSERT ON main.settings BEGIN SELECT RAISE(ABORT, "
        "'disk is "
        "full'); END");
    // Retention changes along with the shortcut, so a partly applied update would show in the
    // comparison below.
    expect_answers({refuses("update_settings", update_args(settings_with("Alt+Shift+V", 90)),
                            "设置未保存，原设置已保留")});
    // The new key is registered before the save, so the failure path has to release it again.
    EXPECT_FALSE(hot_keys().registered(alt_shift_v));
    EXPECT_TRUE(hot_keys().registered(ctrl_shift_v));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(status()["shortcut"], "Ctrl+Shift+V");
    EXPECT_EQ(desk.world().shell.count("settings_changed"), 0u);
}

TEST_F(SettingsTest, PausingResetsTheClipboardBaseline) {
    // Copies the number out under the lock, so the comparisons run without holding it.
    auto baseline = [&] {
        platform::ClipboardSequence sequence = 0;
        with_runtime([&](AppRuntime& rt) { sequence = rt.last_sequence; });
        return sequence;
    };
    auto& clipboard = desk.world().clipboard;
    clipboard.copy_text(u"before the pause");
    const auto start = baseline();
    // Without a difference here the check after the pause would pass even if nothing had been
    // reset.
    ASSERT_NE(start, clipboard.sequence_number());

    expect_answers(
        {answers("update_settings", update_args(settings_with("Ctrl+Shift+V", 30, "[]", true)), "null")});
    // Pausing moves the baseline to the current sequence number, so the text copied earlier lies
    // behind it.
    EXPECT_EQ(baseline(), clipboard.sequence_number());

    clipboard.copy_text(u"while paused");
    // Taken after another copy, so a needless reset by the next update would change the number.
    const auto paused_at = baseline();
    expect_answers(
        {answers("update_settings", update_args(settings_with("Ctrl+Shift+V", 90, "[]", true)), "null")});
    EXPECT_EQ(baseline(), paused_at);  // paused stays: no reset
    expect_answers(
        {answers("update_settings", update_args(settings_with("Ctrl+Shift+V", 90, "[]", false)), "null")});
    // Resuming resets it as well, past the text that was copied during the pause.
    EXPECT_EQ(baseline(), clipboard.sequence_number());
}

TEST_F(SettingsTest, AnEventThatCannotBeSentAnswersRefreshFailedButTheSettingsStay) {
    // The event is sent after the save and after the settings are in force, so this failure comes
    // too late to undo anything: the answer is a refusal, yet the new settings and shortcut hold.
    desk.world().shell.failures().fail("emit", 1);
    const std::string wanted = settings_with("Ctrl+Alt+V", 7);
    expect_answers({
        refuses("update_settings", update_args(wanted), "刷新失败"),
        answers("get_settings", "{}", wanted),
    });
    EXPECT_EQ(status()["shortcut"], "Ctrl+Alt+V");
}

TEST_F(SettingsTest, UnusableLocksAnswerTheirTexts) {
    // Only updates take the settings_lock, so get_settings still answers while it is unusable.
    poison(*desk.state().settings_lock);
    expect_answers({
        refuses("update_settings", update_args(settings_with("Alt+Shift+V")), "设置锁不可用"),
        answers("get_settings", "{}", std::string(defaults)),
    });
    // Both reads go through the AppRuntime lock and answer its text, not that of the
    // settings_lock.
    poison(*desk.state().runtime);
    expect_answers({
        refuses("get_settings", "{}", "状态锁不可用"),
        refuses("get_runtime_status", "{}", "状态锁不可用"),
    });
    EXPECT_FALSE(hot_keys().registered(alt_shift_v));
}

TEST_F(SettingsTest, UnusableRuntimeLockDuringAnUpdate) {
    // The settings_lock is left usable, so the refusal comes from the second lock the update
    // needs.
    poison(*desk.state().runtime);
    expect_answers({refuses("update_settings", update_args(settings_with("Alt+Shift+V")), "状态锁不可用")});
    EXPECT_FALSE(hot_keys().registered(alt_shift_v));
}

// The lock becomes unusable after the new shortcut was registered and before the settings are
// saved: the new key is released again and the old one stays in force.
TEST_F(SettingsTest, RuntimeLockLostBetweenRegisteringAndSavingReleasesTheNewShortcut) {
    auto& shell = desk.world().shell;
    // Runs what is already waiting, so that the one queued item awaited below is the update's own.
    shell.pump();
    // The command runs beside the test, which acts as the main thread: queued work stays put until
    // the test pumps.
    auto answer = shell.call_async("update_settings", update_args(settings_with("Alt+Shift+V")));
    ASSERT_TRUE(shell.wait_for_queued(1)) << "the update did not ask the main thread to register";
    // The registration is queued but has not run. It succeeds during the pump below, and the
    // update then meets the unusable lock when it wants to save.
    poison(*desk.state().runtime);
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(answer); }));
    EXPECT_EQ(error_of(*answer), "状态锁不可用");
    EXPECT_FALSE(hot_keys().registered(alt_shift_v));
    EXPECT_TRUE(hot_keys().registered(ctrl_shift_v));
    // One registration in total: the new key was undone and the old one was never given up.
    EXPECT_EQ(hot_keys().registered_count(), 1u);
    EXPECT_EQ(shell.count("settings_changed"), 0u);
}

// The tray's pause takes the AppRuntime lock on the main thread while an update waits for the
// main thread to register its shortcut: the update must not hold that lock then.
TEST_F(SettingsTest, APauseOnTheMainThreadDuringAnUpdateNeverDeadlocks) {
    auto& shell = desk.world().shell;
    shell.pump();
    // The update now waits for a registration that cannot run before the test pumps, which is the
    // window the pause has to fit into.
    auto answer = shell.call_async("update_settings", update_args(settings_with("Alt+Shift+V")));
    ASSERT_TRUE(shell.wait_for_queued(1)) << "the update did not ask the main thread to register";
    {
        // Checked first, so that a fault fails the test instead of hanging it in the pause below.
        auto runtime = desktop::testing::lock_once_free(*desk.state().runtime);
        ASSERT_TRUE(runtime) << "the update held the AppRuntime lock while it waited for the main thread";
    }
    // Runs on this thread while the update is still waiting, as a click in the tray menu would.
    desk.world().tray.choose("pause");
    // Shows that the pause really took effect in between, so the later result is an overwrite and
    // not a pause that was lost.
    with_runtime([](AppRuntime& rt) { EXPECT_TRUE(rt.settings.paused); });

    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(answer); }));
    EXPECT_EQ(json_of(*answer), "null");
    // The update stores what the page sent, over the pause that ran between its steps.
    EXPECT_EQ(json_of(desk.call("get_settings")), settings_with("Alt+Shift+V"));
    // The row and the settings in force agree although two saves ran, because the update wrote
    // last in both places.
    EXPECT_EQ(stored_row(), settings_with("Alt+Shift+V"));
    EXPECT_TRUE(hot_keys().registered(alt_shift_v));
    EXPECT_FALSE(hot_keys().registered(ctrl_shift_v));
    EXPECT_EQ(shell.count("settings_changed"), 2u);  // the pause's and the update's
}

}  // namespace
}  // namespace quorvel::desktop::commands
