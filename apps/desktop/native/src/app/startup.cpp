#include "app/startup.hpp"

#include <algorithm>

#include "app/dispatcher.hpp"
#include "clipboard/capture.hpp"
#include "cloud/cloud_state.hpp"
#include "ocr/ocr_queue.hpp"
#include "quorvel/store/sync_state.hpp"
#include "rich_text/html_text.hpp"
#include "shell/panel.hpp"
#include "shell/tray.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view default_device_name = "这台电脑";
constexpr std::string_view capture_failed_text = "无法启动剪贴板监听，请退出后重试";

Launch ended(int code) {
    return Launch{nullptr, code, {}};
}

// A start that failed: its one line goes to the standard error stream, and its text with it.
Launch start_failed(platform::Platform& platform, std::string text) {
    platform.error_stream << text << '\n';
    return Launch{nullptr, start_failure_exit_code, std::move(text)};
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it; the failure's
// line when it fails.
Result<AppContext> build_context_on_its_thread(App& app) {
    std::optional<AppContext> context;
    bool failed = false;
    auto thread = app.platform().threads.start({"app-context", context_stack_bytes}, [&] {
        try {
            context = call_build_app_context();
        } catch (...) {
            failed = true;
        }
    });
    if (!thread) return fail("unable to create thread with 8MiB stack: " + thread.error().message);
    (*thread)->join();
    if (failed || !context)
        return fail("The generated application context failed while it was being created");
    return std::move(*context);
}

}  // namespace

bool has_background_argument(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return a == "--background"; });
}

void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::string&) {
    if (!has_background_argument(arguments)) (void)shell::open_panel(app);
}

Status setup(App& app) {
    platform::Platform& p = app.platform();

    // 1. The data folder.
    auto folder = p.system.app_data_folder(app.context().shell.identifier);
    if (!folder) return std::unexpected(folder.error());
    if (auto st = p.files.create_directories(*folder); !st) return st;
    // The folder is the program's own: it and every file in it are made the user's alone, also
    // when an earlier version or the umask left them readable to others. Where the file system
    // cannot do that, the program still starts.
    if (auto st = p.files.make_private(*folder); !st)
        p.error_stream << "The data folder is not private: " << st.error().message << '\n';
    app.set_data_folder(*folder);

    // 2, 3. The key, then the store; the key is wiped right after the open, whatever its outcome.
    auto store = open_history(p.files, p.protection, *folder, app.options().open_store);
    if (!store) return std::unexpected(store.error());

    // 4. Settings; on failure the store closes as it goes out of scope.
    auto settings = load_settings(*store);
    if (!settings) return std::unexpected(settings.error());

    // 5, 6. Device name and the clipboard baseline: changes made before this moment are never
    // recorded.
    std::string device_name(p.system.device_name().value_or(std::string(default_device_name)));
    platform::ClipboardSequence baseline = p.clipboard.sequence_number();

    // 7. AppRuntime behind its lock, AppState registered.
    // The reopening keeps its own references to the platform's backends: the store may outlive
    // the App (a thread's copy of AppState).
    auto reopen = [&files = p.files, &protection = p.protection, data_dir = *folder,
                   opener = app.options().open_store] {
        return open_history(files, protection, data_dir, opener);
    };
    AppRuntime runtime{std::move(*settings), RecoveringStore(std::move(*store), std::move(reopen))};
    runtime.last_sequence = baseline;
    AppState state;
    state.device_name = std::move(device_name);
    state.runtime = std::make_shared<RuntimeLock>(std::move(runtime));
    app.register_state(state);

    // 8. Cloud; start-up goes on without it.
    if (auto cloud = cloud::load_cloud_state(app, *folder, state); !cloud) {
        if (auto locked = state.runtime->lock()) {
            (void)(*locked)->store.use([](HistoryStore& s) { return set_sync_state(s, "active_owner", ""); });
        }
        p.error_stream << "Cloud initialization unavailable: " << cloud.error().message << '\n';
    }

    // 9, 10. Tray and shortcut; the OCR queue.
    if (auto st = shell::setup_tray(app); !st) return st;
    if (auto st = ocr::start_ocr_queue(app, state); !st) return st;

    // 11. Capture; start-up goes on without it.
    Status capture = clipboard::start_capture_thread(app, state);
    if (auto locked = state.runtime->lock()) {
        if (capture) {
            (*locked)->capture_state = "recording";
        } else {
            (*locked)->capture_state = "error";
            (*locked)->last_error = std::string(capture_failed_text);
        }
    }

    // 12. The panel, unless started in the background.
    if (!has_background_argument(app.arguments())) {
        if (auto st = shell::open_panel(app); !st) return st;
    }
    return {};
}

Launch start_app(platform::Platform platform, std::vector<std::string> arguments, AppOptions options) {
    // The single instance first: a second launch hands its arguments over and ends before it
    // builds anything or starts a thread. Its hand-overs reach the program through the link,
    // which the program fills once it is built.
    auto link = std::make_shared<InstanceLink>();
    auto claim = platform.single_instance.claim(
        arguments, options.working_folder,
        [link](const std::vector<std::string>& args, const std::string& folder) {
            link->with_app([&](App& app) { on_second_instance(app, args, folder); });
        });
    if (!claim) return start_failed(platform, "Unable to start Quorvel: " + claim.error().message);
    if (*claim == platform::InstanceClaim::handed_over) return ended(0);

    // The HTML parser's global set-up, once and before any thread may parse a copied page.
    initialize_html_parser();
    auto app = std::make_unique<App>(platform, std::move(arguments), std::move(options));
    auto context = build_context_on_its_thread(*app);
    if (!context) return start_failed(platform, std::move(context.error().message));
    app->set_context(std::move(*context));
    app->attach_instance_link(std::move(link));

    App* handle = app.get();
    platform::ShellHandlers handlers{
        [handle] { return setup(*handle); },
        [handle](platform::Invocation invocation) { dispatch_invocation(*handle, std::move(invocation)); },
        [handle](platform::Window& window, const platform::WindowEvent& event) {
            return on_window_event(*handle, window, event);
        },
        // The pairing screens the old page announced went with it.
        [handle] { cloud::forget_pair_activity(*handle); },
    };
    if (auto started = platform.shell.start(handle->context().shell, std::move(handlers)); !started) {
        return start_failed(platform, "Unable to start Quorvel: " + started.error().message);
    }
    return Launch{std::move(app), 0, {}};
}

int run(platform::Platform platform, std::vector<std::string> arguments, AppOptions options) {
    Launch launch = start_app(platform, std::move(arguments), std::move(options));
    if (!launch.running()) {
        // Started from a menu, nobody sees the standard error stream: the shell shows the text too.
        if (!launch.failure.empty()) platform.shell.show_start_failure(launch.failure);
        return launch.exit_code;
    }
    int code = platform.shell.run_event_loop();
    // Nothing is flushed or joined at exit: every store change is committed when it is made, and
    // the workers end with the process.
    (void)launch.app.release();
    return code;
}

}  // namespace quorvel::desktop
