// The real program on a private desktop: Xvfb with openbox, a session bus and an unlocked GNOME
// Keyring. Some tests start the program as a child and look at it through the X server; the
// others run it in this process, to reach into its web view with scripts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/startup.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/panel_web_view.hpp"
#include "platform/linux/panel_window.hpp"
#include "platform/linux/secret_protection.hpp"
#include "platform/linux/testing/desktop_session.hpp"
#include "platform/linux/testing/in_process_program.hpp"
#include "platform/linux/x11_hot_keys.hpp"
#include "platform/linux/xdg_start_at_login.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

bool has_state(const PanelWindowState& state, const std::string& atom) {
    return std::find(state.net_wm_state.begin(), state.net_wm_state.end(), atom) != state.net_wm_state.end();
}

TEST_F(DesktopSessionTest, BackgroundStartMapsNoWindowAndSealsTheKey) {
    Child program = session().launch({"--background"});
    auto key_file = session().data_folder() / "database.key";
    ASSERT_TRUE(
        wait_until([&] { return std::filesystem::exists(key_file) && find_panel(session().x()); }, 20s))
        << session().log_text();
    // Time for a window that would be shown to be mapped.
    std::this_thread::sleep_for(1s);
    auto panel = find_panel(session().x());
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->viewable);
    EXPECT_TRUE(program.running());

    // The key file opens for this user's Secret Service key and holds the key only sealed.
    SecretServiceProtection protection(identifier);
    Bytes blob = read_bytes(key_file);
    auto key = protection.unprotect(blob);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_EQ(key->size(), 32u);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), key->begin(), key->end()), blob.end());
    EXPECT_NE(std::search(blob.begin(), blob.end(), key->begin(), key->begin() + 8), blob.begin());
    std::string text(blob.begin(), blob.end());
    EXPECT_NE(text.find("Quorvel database"), std::string::npos) << "the description travels with the blob";
}

TEST_F(DesktopSessionTest, SecondLaunchOpensThePanelOfTheFirstAndEnds) {
    Child first = session().launch({"--background"});
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x()).has_value(); }, 20s))
        << session().log_text();

    ProgramResult second = session().run({});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x())->viewable; }, 10s)) << session().log_text();
    // The window manager has taken the window's hints by the time it maps it.
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = find_panel(session().x());
            return has_state(*p, "_NET_WM_STATE_ABOVE") && has_state(*p, "_NET_WM_STATE_SKIP_TASKBAR");
        },
        5s));
    auto panel = find_panel(session().x());
    EXPECT_EQ(panel->width, 420u);
    EXPECT_EQ(panel->height, 460u);
    EXPECT_TRUE(first.running());

    // A launch in the background leaves the running instance as it is and ends too.
    ProgramResult third = session().run({"--background"});
    EXPECT_EQ(third.exit_code, 0) << third.err;
}

TEST_F(DesktopSessionTest, StartWithoutASecretServiceFailsWithItsTextAndWritesNothing) {
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", program_path,
                                  "--background"};
    ProgramResult result = x11::testing::run_program(argv, {}, 30s);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.err.find("Unable to start Quorvel: The Secret Service is not available"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("GNOME Keyring"), std::string::npos) << result.err;
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(session().data_folder(), ignored)) << "nothing written";
}

TEST_F(DesktopSessionTest, PageCallsTheBridgeAndStrangersAreRefused) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_for_page());

    EXPECT_EQ(program.page("return typeof __QUORVEL_IPC__ + ' ' + __QUORVEL_SHELL__;"), "\"object true\"");
    EXPECT_EQ(program.page("return await __QUORVEL_IPC__.invoke('get_shortcut_options');"),
              R"(["Ctrl+Shift+V","Ctrl+Alt+V","Alt+Shift+V","Ctrl+Shift+Space"])");
    EXPECT_EQ(program.page("return await __QUORVEL_IPC__.invoke('no_such_command', {});"),
              "\"rejected: command no_such_command not found\"");
    EXPECT_EQ(program.page("return await __QUORVEL_IPC__.invoke('plugin:window|close', {label: 'main'});"),
              "\"rejected: plugin:window|close not allowed\"");
    EXPECT_EQ(program.page("return await __QUORVEL_IPC__.invoke('set_panel_pinned', {enabled: 'yes'});"),
              "\"rejected: invalid args `enabled` for command `set_panel_pinned`: invalid type for "
              "`enabled`: expected a boolean, found a string\"");

    // An event from the core reaches the page's subscription, on the main thread.
    EXPECT_EQ(program
                  .page(R"(
        const id = __QUORVEL_IPC__.register((e) => { window.__seen = e; });
        return await __QUORVEL_IPC__.invoke('plugin:event|listen', {event: 'settings_changed', target: {kind: 'Any'}, handler: id});
    )")
                  .empty(),
              false);
    ASSERT_TRUE(program.app().emit("settings_changed", R"({"why":"test"})"));
    program.pump_for(300ms);
    EXPECT_EQ(program.page("return window.__seen;").substr(0, 27), R"({"event":"settings_changed")");

    // A frame inside our page has no way to the channel.
    EXPECT_EQ(program.page(R"(
        const frame = document.createElement('iframe');
        document.body.appendChild(frame);
        const handlers = frame.contentWindow.webkit.messageHandlers;
        return typeof handlers + ' ' + typeof Object.getPrototypeOf(frame.contentWindow.webkit).messageHandlers;
    )"),
              "\"undefined undefined\"");

    // Nor has a page of another origin, in the top frame. The view's own navigation rule would
    // refuse to show it, so its handler sits out this one load (WebKit's default admits it).
    GSignalMatchType match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    PanelWebView* rule_owner = program.panel().web_view();
    ASSERT_EQ(g_signal_handlers_block_matched(program.view(), match, decide_policy, 0, nullptr, nullptr,
                                              rule_owner),
              1u);
    webkit_web_view_load_html(program.view(), "<html><body>elsewhere</body></html>",
                              "https://elsewhere.example/");
    bool shown = program.pump_until(
        [&] { return program.page("return location.origin;") == "\"https://elsewhere.example\""; });
    g_signal_handlers_unblock_matched(program.view(), match, decide_policy, 0, nullptr, nullptr, rule_owner);
    ASSERT_TRUE(shown);
    EXPECT_EQ(
        program.page("return typeof window.webkit.messageHandlers + ' ' + typeof window.__QUORVEL_IPC__;"),
        "\"undefined undefined\"");
}

TEST_F(DesktopSessionTest, NavigationAwayFromOurPageIsRefused) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_for_page());
    program.page("location.href = 'https://elsewhere.example/'; return 1;");
    program.page("window.open('https://elsewhere.example/'); return 1;");
    program.pump_for(500ms);
    EXPECT_EQ(program.page("return location.href;"), "\"quorvel://localhost/index.html\"");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(program.view())), "quorvel://localhost/index.html");
}

TEST_F(DesktopSessionTest, ShownPanelWithItemsInItsStore) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    {
        auto state = program.app().state();
        ASSERT_TRUE(state);
        auto runtime = state->runtime->lock();
        ASSERT_TRUE(runtime);
        const char* texts[] = {"会议纪要：周三下午三点，三楼会议室", "https://example.com/quorvel/releases",
                               "git log --oneline | head -20",
                               "Quorvel keeps every copy, encrypted on this device"};
        for (const char* text : texts) {
            auto stored = (*runtime)->store.use([&](HistoryStore& store) {
                return capture_local_item(store, new_text_item(text, "终端", "xterm", "这台电脑"));
            });
            ASSERT_TRUE(stored) << stored.error().message;
        }
    }
    ASSERT_TRUE(program.wait_for_page());
    ASSERT_TRUE(program.app().platform().shell.post_to_main(
        [&] { (void)desktop::on_second_instance(program.app(), {"quorvel"}, "/"); }));
    ASSERT_TRUE(
        program.pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(program.panel().gtk_window())); }));
    // Until the commands of the status line exist, the panel's first refresh may fail as a whole;
    // a change of the history makes it read the list again.
    ASSERT_TRUE(program.pump_until([&] {
        if (program.page("return document.body.innerText.includes('会议纪要');") == "true") return true;
        (void)program.app().emit("history_changed");
        program.pump_for(300ms);
        return false;
    })) << program.page("return document.body.innerText;");
    // The engine paints a moment after the document changed (software rendering under Xvfb), and
    // the list has its entrance motion.
    program.pump_for(2300ms);
    auto shot = save_screenshot("panel-with-items");
    ASSERT_FALSE(shot.empty());
    std::cout << "screenshot: " << shot << '\n';
}

TEST_F(DesktopSessionTest, HotKeyTakenElsewhereIsRefusedAndRepeatIsDropped) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    // Another client holds Ctrl+Alt+V.
    xcb_connection_t* c = session().x().c();
    xcb_keycode_t v = 55;  // "v" in Xvfb's default keymap
    xcb_grab_key(c, 1, session().x().root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, v, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    session().x().sync();
    X11HotKeys keys;
    auto taken =
        keys.register_hot_key({.control = true, .alt = true, .key = platform::HotKeyCode::v}, [](auto) {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, ErrorKind::busy);
    EXPECT_EQ(taken.error().message, "Ctrl+Alt+V is already taken by another program");

    int presses = 0, releases = 0;
    ASSERT_TRUE(keys.register_hot_key(
        {.control = true, .alt = true, .shift = true, .key = platform::HotKeyCode::space},
        [&](platform::HotKeyState s) { (s == platform::HotKeyState::pressed ? presses : releases)++; }));
    // Held for a second: the server repeats the key many times.
    x11::testing::run_program(
        {"xdotool", "keydown", "ctrl+alt+shift+space", "sleep", "1.2", "keyup", "ctrl+alt+shift+space"}, {},
        10s);
    program.pump_until([&] { return releases > 0; }, 5s);
    program.pump_for(200ms);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
}

TEST_F(DesktopSessionTest, ShortcutOpensThePanel) {
    Child program = session().launch({"--background"});
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x()).has_value(); }, 20s))
        << session().log_text();
    // The grab is made in start-up after the window exists, and a press while the program's state is
    // busy is dropped, so press until the panel shows.
    bool shown = false;
    for (int press = 0; press < 6 && !shown; ++press) {
        x11::testing::run_program({"xdotool", "key", "ctrl+shift+v"}, {}, 10s);
        shown = wait_until([&] { return find_panel(session().x())->viewable; }, 3s);
    }
    ASSERT_TRUE(shown) << session().log_text();
}

TEST_F(DesktopSessionTest, DataProtectionRoundTripAndALockedKeyring) {
    SecretServiceProtection protection(identifier);
    Bytes secret = to_bytes("the session of the cloud client");
    auto blob = protection.protect(secret, "Quorvel database");
    ASSERT_TRUE(blob) << blob.error().message;
    auto back = protection.unprotect(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, secret);
    Bytes damaged = *blob;
    damaged.back() ^= 1;
    EXPECT_FALSE(protection.unprotect(damaged));
    EXPECT_FALSE(protection.unprotect(secret));

    // Locked keyring: the texts say so, and nothing prompts.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service);
    GList* collections = secret_service_get_collections(service);
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    auto locked = protection.unprotect(*blob);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ErrorKind::busy);
    EXPECT_NE(locked.error().message.find("is locked"), std::string::npos) << locked.error().message;
}

Bytes utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xff));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

TEST_F(DesktopSessionTest, StartAtLoginIsAnAutostartEntry) {
    XdgStartAtLogin entry(identifier);
    auto path = *entry.entry_path();
    EXPECT_EQ(path, session().home() / ".config/autostart/com.quorvel.desktop.desktop");
    EXPECT_EQ(*entry.value_size(), std::nullopt);
    EXPECT_EQ(*entry.delete_value(), false);

    Bytes value = utf16(u"\"/opt/My Apps/quorvel\" --background");
    ASSERT_TRUE(entry.open_for_writing());
    ASSERT_TRUE(entry.set_value(value));
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/quorvel\" \"--background\"\n"), std::string::npos) << text;
    ASSERT_EQ(*entry.value_size(), value.size());
    EXPECT_EQ(*entry.read_value(static_cast<std::uint32_t>(value.size())), value);

    // A path the entry cannot hold is refused, and the old entry stays whole.
    EXPECT_FALSE(entry.set_value(utf16(u"\"/opt/new\nline/quorvel\" --background")));
    EXPECT_FALSE(entry.set_value(utf16(u"/opt/unquoted --background")));
    EXPECT_EQ(*entry.read_value(static_cast<std::uint32_t>(value.size())), value);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
        << "no temporary left";

    EXPECT_EQ(*entry.delete_value(), true);
    EXPECT_EQ(*entry.value_size(), std::nullopt);
    EXPECT_TRUE(entry.executable_path()->ends_with("quorvel_desktop_session_tests"));
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
