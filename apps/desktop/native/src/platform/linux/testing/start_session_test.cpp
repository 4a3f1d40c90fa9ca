// Start-up of the real shell and program on a private desktop: when the core's handlers go live,
// and what a start says when the key file does not unlock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>

#include <fstream>

#include "app/context.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/panel_web_view.hpp"
#include "platform/linux/panel_window.hpp"
#include "platform/linux/secret_protection.hpp"
#include "platform/linux/testing/desktop_session.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

constexpr const char* identifier = "com.quorvel.desktop";

// The keyring entry of the wrapping key, written here independently of the backend.
const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {"com.quorvel.desktop.WrappingKey",
                                        SECRET_SCHEMA_NONE,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

class ShellSetupTest : public DesktopSessionTest, public ::testing::WithParamInterface<bool> {};

// Setup shows the panel, waits until the window manager has focused it and asks the page to call a
// command, all while it runs: none of it may reach the core's handlers, and after a failed setup
// nothing ever does.
TEST_P(ShellSetupTest, HandlersAreLiveOnlyAfterASuccessfulSetup) {
    const bool setup_succeeds = GetParam();
    GtkShell shell({.web_extension_folder = QUORVEL_WEB_EXTENSION_DIR});
    int window_events = 0, window_events_in_setup = 0, invocations = 0, invocations_in_setup = 0;
    bool in_setup = false, focused_in_setup = false;
    std::string answer_in_setup;
    auto panel = [&] { return dynamic_cast<PanelWindow*>(shell.window("main")); };
    auto view = [&] { return panel()->web_view()->view(); };
    auto call_command = [&] {
        return run_in_page(view(), "return await __QUORVEL_IPC__.invoke('get_shortcut_options');");
    };
    auto focus_panel = [&] {
        (void)panel()->show();
        (void)panel()->set_focus();
        return pump_main_loop_until([&] { return gtk_window_is_active(panel()->gtk_window()) != FALSE; });
    };

    platform::ShellHandlers handlers{
        [&]() -> Status {
            in_setup = true;
            focused_in_setup = focus_panel();
            pump_main_loop_until(
                [&] { return run_in_page(view(), "return typeof __QUORVEL_IPC__;") == "\"object\""; });
            answer_in_setup = call_command();
            in_setup = false;
            if (!setup_succeeds) return fail("setup failed on purpose");
            return {};
        },
        [&](platform::Invocation invocation) {
            (in_setup ? invocations_in_setup : invocations)++;
            invocation.reply->resolve_json(R"(["answered"])");
        },
        [&](platform::Window&, const platform::WindowEvent&) {
            (in_setup ? window_events_in_setup : window_events)++;
            return true;
        },
    };
    auto started = shell.start(desktop::call_build_app_context().shell, std::move(handlers));
    EXPECT_EQ(started.has_value(), setup_succeeds);
    ASSERT_TRUE(focused_in_setup) << "the window manager focused the panel during setup";
    EXPECT_EQ(window_events_in_setup, 0);
    EXPECT_EQ(invocations_in_setup, 0);
    EXPECT_EQ(answer_in_setup, "\"rejected: The program is not ready yet\"");

    // After setup: a hide and a new focus, and the page's call again.
    (void)panel()->hide();
    pump_main_loop_until([] { return false; }, 300ms);
    ASSERT_TRUE(focus_panel());
    std::string answer = call_command();
    if (setup_succeeds) {
        EXPECT_TRUE(pump_main_loop_until([&] { return window_events > 0; }, 60s));
        EXPECT_GE(invocations, 1);
        EXPECT_EQ(answer, R"(["answered"])");
    } else {
        // Nothing may come, so there is no condition to wait for: a while of the main loop.
        pump_main_loop_until([] { return false; }, 300ms);
        EXPECT_EQ(window_events, 0);
        EXPECT_EQ(invocations, 0);
        EXPECT_EQ(answer, "\"rejected: The program is not ready yet\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Setup, ShellSetupTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Succeeds" : "Fails"; });

void lock_every_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    EXPECT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    g_clear_error(&error);
}

// A key file from an earlier start, and a keyring that no longer fits it: the program ends with a
// text that names the cause and creates no database.
TEST_F(DesktopSessionTest, KeyFileThatDoesNotUnlockNamesTheCause) {
    struct Case {
        const char* id;
        std::function<void(Bytes& key_file)> spoil;
        const char* text;
    };
    const std::vector<Case> cases{
        {"key_gone_from_the_keyring",
         [](Bytes&) {
             ASSERT_TRUE(secret_password_clear_sync(wrapping_key_schema(), nullptr, nullptr, "application",
                                                    identifier, nullptr));
         },
         "Unable to start Quorvel: Unable to unlock the database: the Secret Service holds no key of Quorvel "
         "for this user (the key was removed from the keyring, or the data folder comes from another "
         "account)\n"},
        {"damaged_key",
         [](Bytes&) {
             ASSERT_TRUE(secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                    "Quorvel data protection key", "short", nullptr, nullptr,
                                                    "application", identifier, nullptr));
         },
         "Unable to start Quorvel: Unable to unlock the database: the key of Quorvel in the Secret Service "
         "is damaged\n"},
        {"key_file_does_not_open", [](Bytes& key_file) { key_file[key_file.size() / 2] ^= 0x20; },
         "Unable to start Quorvel: Unable to unlock the database with this user's key in the Secret "
         "Service: the key file is damaged or was sealed under another key\n"},
        // The key store itself: its own text (last, since the keyring stays locked).
        {"keyring_locked", [](Bytes&) { lock_every_keyring(); },
         "Unable to start Quorvel: The keyring that holds Quorvel's key is locked; unlock it (for example by "
         "logging in to the desktop again) and start Quorvel again\n"},
    };
    auto folder = session().data_folder();
    auto key_path = folder / "database.key";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh wrapping key in the keyring and a key file sealed under it.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        (void)secret_password_clear_sync(wrapping_key_schema(), nullptr, nullptr, "application", identifier,
                                         nullptr);
        SecretServiceProtection protection(identifier);
        Bytes key(32);
        random_bytes(key);
        auto blob = protection.protect(key, "Quorvel database");
        ASSERT_TRUE(blob) << blob.error().message;
        ASSERT_TRUE(protection.unprotect(*blob)) << "the key file unlocks before it is spoiled";
        c.spoil(*blob);
        std::ofstream(key_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));

        auto start =
            session().run_failing_start({program_path, "--background"}, std::string("start-") + c.id);
        EXPECT_TRUE(start.dialog) << "no dialog showed the failure";
        const ProgramResult& result = start.result;
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        EXPECT_EQ(read_bytes(key_path), *blob) << "the key file is left as it was";
        EXPECT_FALSE(std::filesystem::exists(folder / "history.sqlite3"));
    }
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
