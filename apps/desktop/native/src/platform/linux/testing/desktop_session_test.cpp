// The real program on a private desktop: Xvfb with openbox, a session bus and an unlocked GNOME
// Keyring. Some tests start the program as a child and look at it through the X server; the
// others run it in this process, to reach into its web view with scripts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>

#include "app/startup.hpp"
#include "cloud/cloud_state.hpp"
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

// The program's own lines of a standard error stream it shares with the web engine's processes,
// which may add a GLib warning of theirs at any time (one that cannot reach the session's
// accessibility bus, say).
std::string own_lines(const std::string& err) {
    static const std::regex engine_message(R"(^(\*\* )?\(WebKit\w*Process:\d+\): .*)");
    std::istringstream lines(err);
    std::string own, line;
    while (std::getline(lines, line))
        if (!line.empty() && !std::regex_match(line, engine_message)) own += line + '\n';
    return own;
}

bool has_state(const PanelWindowState& state, const std::string& atom) {
    return std::find(state.net_wm_state.begin(), state.net_wm_state.end(), atom) != state.net_wm_state.end();
}

TEST_F(DesktopSessionTest, BackgroundStartMapsNoWindowAndSealsTheKey) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    auto key_file = session().data_folder() / "database.key";
    ASSERT_TRUE(std::filesystem::exists(key_file));
    // Start-up has run to its end: had it shown the panel, the window would be visible to GTK now,
    // and once the page has loaded and the program's requests have reached the server, mapped.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(program.panel().gtk_window())));
    ASSERT_TRUE(program.wait_for_page());
    gdk_display_sync(gdk_display_get_default());
    auto panel = find_panel(session().x());
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->viewable);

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
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x()).has_value(); }, 60s))
        << session().log_text();

    ProgramResult second = session().run({}, 60s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x())->viewable; }, 60s)) << session().log_text();
    // The window manager has taken the window's hints by the time it maps it.
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = find_panel(session().x());
            return has_state(*p, "_NET_WM_STATE_ABOVE") && has_state(*p, "_NET_WM_STATE_SKIP_TASKBAR");
        },
        30s));
    auto panel = find_panel(session().x());
    EXPECT_EQ(panel->width, 420u);
    EXPECT_EQ(panel->height, 460u);
    EXPECT_TRUE(first.running());

    // A launch in the background leaves the running instance as it is and ends too.
    ProgramResult third = session().run({"--background"}, 60s);
    EXPECT_EQ(third.exit_code, 0) << third.err;
}

TEST_F(DesktopSessionTest, StartWithoutASecretServiceFailsWithItsTextAndWritesNothing) {
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", program_path,
                                  "--background"};
    auto start = session().run_failing_start(argv, "start-without-secret-service");
    EXPECT_TRUE(start.dialog) << "no dialog showed the failure";
    const ProgramResult& result = start.result;
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.err.find("Unable to start Quorvel: The Secret Service is not available"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("GNOME Keyring"), std::string::npos) << result.err;
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(session().data_folder(), ignored)) << "nothing written";
}

// Started from the desktop's menu, the program has nobody reading its error stream: a failed start
// shows its text in a dialog too, and ends once the user has closed it, with the same exit code.
TEST_F(DesktopSessionTest, AFailedStartShowsItsTextInADialog) {
    auto folder = session().data_folder();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "history.sqlite3") << "a history whose key is gone";
    auto start = session().run_failing_start({program_path, "--background"}, "start-failed-dialog");
    ASSERT_TRUE(start.dialog) << "no dialog showed the failure: " << start.result.err;
    std::cout << "screenshot: " << start.screenshot << '\n';
    EXPECT_EQ(start.result.exit_code, 101);
    EXPECT_EQ(own_lines(start.result.err),
              "Unable to start Quorvel: Database key is missing; refusing to replace it\n")
        << start.result.err;
    EXPECT_TRUE(visible_windows_titled("Quorvel").empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "database.key"));
    EXPECT_EQ(as_text(read_bytes(folder / "history.sqlite3")), "a history whose key is gone");
}

// The data folder and every file in it are the user's alone, whatever the umask: a folder that
// exists beforehand as 0755 is tightened, new files are made 0600, and so are the files an older
// version left readable to others.
TEST_F(DesktopSessionTest, TheDataFolderAndItsFilesAreTheUsersAlone) {
    const auto folder = session().data_folder();
    const std::vector<std::filesystem::path> files{folder / "database.key", folder / "history.sqlite3",
                                                   folder / "history.sqlite3-wal",
                                                   folder / "history.sqlite3-shm"};
    auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    struct Case {
        const char* id;
        const char* umask;
        std::function<void()> before;
    };
    const std::vector<Case> cases{
        {"a new history in a folder made 0755 beforehand", "022",
         [&] {
             std::filesystem::create_directories(folder);
             ::chmod(folder.c_str(), 0755);
         }},
        {"the files of an earlier start opened to everyone", "002",
         [&] {
             ::chmod(folder.c_str(), 0755);
             for (const auto& file : files) ::chmod(file.c_str(), 0644);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        c.before();
        Child program = Child::start(
            {"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" --background", program_path}, {},
            (session().home() / "program.log").string());
        // A second launch opens the panel once the first has started up, its store open.
        ASSERT_TRUE(wait_until([&] { return find_panel(session().x()).has_value(); }, 60s))
            << session().log_text();
        EXPECT_EQ(session().run({}).exit_code, 0);
        ASSERT_TRUE(wait_until(
            [&] {
                auto panel = find_panel(session().x());
                return panel && panel->viewable;
            },
            60s))
            << session().log_text();
        EXPECT_EQ(mode_of(folder), 0700u);
        for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
        program.stop();
        ASSERT_TRUE(wait_until([&] { return !find_panel(session().x()); }, 60s))
            << "the panel outlived its program";
    }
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
    std::string seen;
    program.pump_until([&] { return (seen = program.page("return window.__seen ?? null;")) != "null"; }, 30s);
    EXPECT_EQ(seen.substr(0, 27), R"({"event":"settings_changed")");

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

// What the page announced goes with it: the pairing screens it counted are forgotten when it is
// reloaded and when its web process ends.
TEST_F(DesktopSessionTest, APageThatGoesTakesItsPairingScreensWithIt) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    auto cloud = program.app().cloud_state();
    ASSERT_TRUE(cloud);
    const std::vector<std::pair<const char*, std::function<void()>>> ends{
        {"a reload", [&] { webkit_web_view_reload(program.view()); }},
        {"the web process's end", [&] { webkit_web_view_terminate_web_process(program.view()); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(program.wait_for_page());
        EXPECT_EQ(program.invoke("cloud_pair_activity", R"({"active":true})"), "null");
        ASSERT_EQ(cloud->pair_activity.load(), 1u);
        end();
        EXPECT_TRUE(program.pump_until([&] { return cloud->pair_activity.load() == 0; }, 60s));
    }
}

TEST_F(DesktopSessionTest, NavigationAwayFromOurPageIsRefused) {
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_for_page());
    // The view is asked about the navigation before the page's location could change (a window
    // the page opens is refused without a question); an emission hook sees every question, also
    // those the view's own handler answers.
    int questions = 0;
    const guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        decide_policy, 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
            if (count >= 3 && g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
                ++*static_cast<int*>(data);
            return TRUE;
        },
        &questions, nullptr);
    program.page("location.href = 'https://elsewhere.example/'; return 1;");
    program.page("window.open('https://elsewhere.example/'); return 1;");
    EXPECT_TRUE(program.pump_until([&] { return questions >= 1; }, 30s))
        << "the navigation was never decided";
    g_signal_remove_emission_hook(decide_policy, hook);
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
    // a change of the history makes it read the list again. Each change starts a new read that
    // supersedes the one on its way, so they come seconds apart: a busy machine's slow read still
    // gets to its answer.
    auto shows_items = [&] {
        return program.page("return document.body.innerText.includes('会议纪要');") == "true";
    };
    ASSERT_TRUE(program.pump_until([&] {
        if (shows_items()) return true;
        (void)program.app().emit("history_changed");
        (void)program.pump_until(shows_items, 3s);
        return false;
    })) << program.page("return document.body.innerText;");
    EXPECT_TRUE(program.wait_until_painted());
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
        30s);
    // xdotool has ended, so the server has made every event of the held key: once the last release
    // is handled, so is every repeat before it.
    program.pump_until([&] { return releases > 0; }, 30s);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
}

TEST_F(DesktopSessionTest, ShortcutOpensThePanel) {
    Child program = session().launch({"--background"});
    ASSERT_TRUE(wait_until([&] { return find_panel(session().x()).has_value(); }, 60s))
        << session().log_text();
    // The grab is made in start-up after the window exists, so a press before it is lost: press
    // until the panel shows; a press toggles the panel, so the next one comes only when nothing
    // came of the last one for a long while.
    bool shown = false;
    for (int press = 0; press < 8 && !shown; ++press) {
        x11::testing::run_program({"xdotool", "key", "ctrl+shift+v"}, {}, 10s);
        shown = wait_until([&] { return find_panel(session().x())->viewable; }, 10s);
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
