/*
 * Runs the program's GTK side: it opens the display, creates the windows, runs the main loop and
 * answers questions about monitors and the pointer. Work from other threads enters through
 * `post_to_main`, which fills a queue under `jobs_mutex_`; one idle callback empties it on the
 * main loop, and `emit` and `exit` use the same path. `start` must succeed before
 * `run_event_loop`. `ready_` opens the way for window events after setup, and `end_program` closes
 * it again together with the queue.
 */
#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/linux/panel_window.hpp"

namespace quorvel::linux_desktop {

namespace {

GdkDisplay* display_or_null() {
    return gdk_display_get_default();
}

// GDK reports application pixels, and the record holds device pixels. At scale 2, a work area at
// (0, 30) of 1920 x 1050 becomes position (0, 60) and size 3840 x 2100. Clamping at 0 keeps a
// negative extent from turning into a huge unsigned number.
platform::Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    platform::Monitor out;
    out.position = {area.x * scale, area.y * scale};
    out.size = {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                static_cast<std::uint32_t>(std::max(0, area.height * scale))};
    out.scale = scale;
    return out;
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

GtkShell::~GtkShell() = default;

Status GtkShell::start(const platform::ShellSpec& spec, platform::ShellHandlers handlers) {
    // The hot keys, the tray and the window queries speak X11; under Wayland the program runs
    // through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        return fail("Cannot open the X11 display (Quorvel needs an X11 session; is DISPLAY set?)");
    // Recorded before windows and setup exist, so `on_main_thread` already answers correctly for
    // code they run.
    main_thread_ = std::this_thread::get_id();
    g_set_prgname(spec.identifier.c_str());
    g_set_application_name(spec.product_name.c_str());
    handlers_ = std::move(handlers);
    // The windows come before setup, which can therefore look them up by label. On an error, the
    // ones already created stay in `windows_`.
    for (const platform::WindowSpec& window_spec : spec.windows) {
        auto window = PanelWindow::create(*this, window_spec);
        if (!window) return std::unexpected(window.error());
        windows_.push_back(std::move(*window));
    }
    // The core takes commands and window events only once setup has built what they use; after
    // a failed setup it never will.
    if (handlers_.setup) {
        if (auto st = handlers_.setup(); !st) return st;
    }
    ready_ = true;
    return {};
}

int GtkShell::run_event_loop() {
    // `exit` may have been called before the loop began, when there was no loop to quit. Entering
    // it now would then wait for a quit that has already been asked for.
    if (!exit_requested_) gtk_main();
    return exit_code_;
}

Status GtkShell::post_to_main(std::function<void()> job) {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_closed_) return fail("The program is not running");
    jobs_.push_back(std::move(job));
    // One pending callback serves a whole burst: three jobs posted before it runs share a single
    // dispatch. The callback holds a bare `this`, so the shell must still exist when it fires.
    if (!dispatch_scheduled_) {
        dispatch_scheduled_ = true;
        // Thread-safe: it wakes the main context, which runs the queue in order.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::dispatch_jobs, this, nullptr);
    }
    return {};
}

int GtkShell::dispatch_jobs(void* self) {
    static_cast<GtkShell*>(self)->run_queued_jobs();
    return G_SOURCE_REMOVE;
}

void GtkShell::run_queued_jobs() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(jobs_mutex_);
        // The queue and the flag change under one lock, so a job posted right afterwards schedules
        // a new dispatch instead of being stranded. The jobs run with the lock released and may
        // post more. Closing the queue midway does not stop the rest of a batch already taken.
        batch.swap(jobs_);
        dispatch_scheduled_ = false;
    }
    // Jobs queued while these run go into a new batch after them.
    for (auto& job : batch) job();
}

bool GtkShell::on_main_thread() {
    return std::this_thread::get_id() == main_thread_;
}

Status GtkShell::emit(std::string_view event, std::string payload_json) {
    // The event name is copied because the caller's view may be gone when the job runs. Delivery
    // is queued even on the main thread, so success means accepted, not delivered.
    return post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& window : windows_) window->deliver_event(event, payload);
    });
}

// The pointer stays owned by `windows_`. Destroyed windows remain in that list, hence the second
// test.
platform::Window* GtkShell::window(std::string_view label) {
    for (auto& window : windows_)
        if (window->label() == label && !window->destroyed()) return window.get();
    return nullptr;
}

Result<std::optional<platform::Monitor>> GtkShell::primary_monitor() {
    GdkDisplay* display = display_or_null();
    if (!display) return fail("No display is open");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X11 often marks no monitor as primary; the first one then is what the user sees as such.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    // No monitor at all is an empty success; only a missing display is an error.
    if (!monitor) return std::optional<platform::Monitor>{};
    return std::optional(monitor_record(monitor));
}

Result<std::optional<platform::Monitor>> GtkShell::monitor_from_point(double x, double y) {
    GdkDisplay* display = display_or_null();
    if (!display) return fail("No display is open");
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        double s = gdk_monitor_get_scale_factor(monitor);
        // The right and bottom edges are excluded, so with two monitors 1920 wide side by side at
        // scale 1, x = 1920 belongs to the second only. The test uses the full geometry while the
        // record returned describes the work area, so a point on a desktop bar still finds its
        // monitor.
        if (x >= g.x * s && y >= g.y * s && x < (g.x + g.width) * s && y < (g.y + g.height) * s)
            return std::optional(monitor_record(monitor));
    }
    return std::optional<platform::Monitor>{};
}

Result<platform::PointerPosition> GtkShell::pointer_position() {
    GdkDisplay* display = display_or_null();
    if (!display) return fail("No display is open");
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("No pointer device");
    GdkScreen* screen = nullptr;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, &screen, &x, &y);
    // `floor` rather than a plain cast, which would round -0.5 to 0 and could pick the
    // neighbouring monitor. The fraction is kept for the result: 100.5 at scale 2 gives 201.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(std::floor(x)),
                                                           static_cast<int>(std::floor(y)));
    double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return platform::PointerPosition{x * scale, y * scale};
}

void GtkShell::show_start_failure(std::string_view text) {
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_closed_ = true;
        jobs_.clear();
    }
    // A failed setup left ready_ unset, so the windows call no handler of the program either.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return;
    const std::string message(text);
    // The text goes in through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    if (!options_.product_name.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Runs its own loop and blocks until the dialog is closed, so it works without
    // `run_event_loop`.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void GtkShell::end_program() {
    // Cleared before the windows are hidden, so hiding them calls no handler of the program.
    ready_ = false;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_closed_ = true;
        // Swapped out rather than cleared in place: the dropped jobs and what they captured are
        // destroyed at the end of the function, with the mutex free.
        dropped.swap(jobs_);
    }
    for (auto& window : windows_) (void)window->hide();
}

void GtkShell::exit(int code) {
    auto quit = [this, code] {
        exit_code_ = code;
        exit_requested_ = true;
        // With no loop running, only the flag is set, and `run_event_loop` then returns the code
        // at once.
        if (gtk_main_level() > 0) gtk_main_quit();
    };
    if (on_main_thread()) {
        quit();
    } else {
        (void)post_to_main(quit);
    }
}

}  // namespace quorvel::linux_desktop
