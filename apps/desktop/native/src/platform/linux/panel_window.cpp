/*
 * Wraps one GTK toplevel that hosts the panel's web view and translates between GTK and the
 * platform's window interface. Callers work in physical pixels and GTK in logical ones, so sizes
 * and positions are converted by the scale factor on their way in and out. GTK signals arrive in
 * static callbacks that get the object as their data pointer and pass window events on to the
 * core's handler. Once GTK has destroyed the widget, window_ is null: the operations that return a
 * result then fail through require_window, and the others do nothing.
 */
#include "platform/linux/panel_window.hpp"

#include <malloc.h>

#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which would rename our own type below.
#undef Status

#include <cmath>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/panel_web_view.hpp"

namespace quorvel::linux_desktop {

namespace {

// Rounds to the nearest logical pixel, with halves going away from zero: 301 physical at scale 2
// is 150.5 and gives 151, and -301 gives -151, so positions left of or above the origin work too.
int to_logical(double physical, double scale) {
    return static_cast<int>(std::lround(physical / scale));
}

// A negative length is raised to 0 before the cast, because as an unsigned number it would wrap to
// a huge size.
std::uint32_t to_physical_size(int logical, double scale) {
    return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

}  // namespace

PanelWindow::PanelWindow(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

// Builds the window in a fixed order: properties and visual first, then the web view, then the
// signals, and only then realizing and showing. The object lives on the heap from the start, so
// the pointer handed to the callbacks stays valid when the unique_ptr is returned.
Result<std::unique_ptr<PanelWindow>> PanelWindow::create(GtkShell& shell, const platform::WindowSpec& spec) {
    std::unique_ptr<PanelWindow> self(new PanelWindow(shell, spec.label));
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return fail("Cannot create the window " + spec.label);
    self->window_ = GTK_WINDOW(widget);
    GtkWindow* w = self->window_;
    gtk_window_set_title(w, spec.title.c_str());
    gtk_window_set_decorated(w, spec.decorations);
    gtk_window_set_resizable(w, spec.resizable);
    gtk_window_set_keep_above(w, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
    gtk_window_set_focus_on_map(w, spec.focused);
    gtk_window_set_accept_focus(w, true);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(w, static_cast<int>(spec.width), static_cast<int>(spec.height));
    if (spec.transparent) {
        // A transparent window needs an ARGB visual, which exists only where a compositor runs;
        // elsewhere the page's own background shows.
        GdkScreen* screen = gtk_widget_get_screen(widget);
        GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        if (visual && gdk_screen_is_composited(screen)) {
            // The visual has to be chosen before the widget is realized, as the GDK window is
            // created with it.
            gtk_widget_set_visual(widget, visual);
            gtk_widget_set_app_paintable(widget, true);
        }
    }

    auto view = PanelWebView::create(shell, *self, spec);
    if (!view) {
        gtk_widget_destroy(widget);
        // No destroy handler is connected yet to clear this pointer, and without clearing it here
        // the destructor would destroy the widget a second time.
        self->window_ = nullptr;
        return std::unexpected(view.error());
    }
    self->web_view_ = std::move(*view);
    GtkWidget* content = self->web_view_->widget();
    gtk_widget_set_size_request(content, static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_container_add(GTK_CONTAINER(widget), content);
    gtk_widget_show(content);

    gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK);
    // Connected on the web view rather than on the toplevel, since the page covers the window and
    // receives the presses first. The recorded press is what start_dragging needs later.
    g_signal_connect(content, "button-press-event", G_CALLBACK(on_button_press), self.get());
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), self.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), self.get());
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), self.get());
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale_changed), self.get());
    // Realizing creates the GDK window even for a panel that starts hidden, so set_focus and
    // current_monitor have one to work with before the first show.
    gtk_widget_realize(widget);
    if (spec.visible) gtk_widget_show(widget);
    return self;
}

// The pending timer holds a raw pointer to this object and has to go first. The window's handlers
// are disconnected before the widget is destroyed, so on_destroy doesn't call the core with an
// object that is being torn down.
PanelWindow::~PanelWindow() {
    if (trim_after_hide_) g_source_remove(trim_after_hide_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

double PanelWindow::scale() const {
    return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1.0;
}

Status PanelWindow::require_window() const {
    if (!window_) return fail("The window " + label_ + " is gone");
    return {};
}

// Events that come before the core's handlers are ready are dropped, not queued. The handler's
// answer is ignored here; on_delete, which needs it, calls the handler itself.
void PanelWindow::send(const platform::WindowEvent& event) {
    if (const auto* handlers = shell_.ready_handlers(); handlers && handlers->window_event)
        (void)handlers->window_event(*this, event);
}

Status PanelWindow::unminimize() {
    if (auto st = require_window(); !st) return st;
    gtk_window_deiconify(window_);
    return {};
}

Status PanelWindow::show() {
    if (auto st = require_window(); !st) return st;
    // Done before the window appears, so that a page whose web process ended while hidden is
    // already loading when the user sees the panel.
    if (web_view_) web_view_->load_again_if_gone();
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

Status PanelWindow::hide() {
    if (auto st = require_window(); !st) return st;
    gtk_widget_hide(GTK_WIDGET(window_));
    // A hidden panel waits for hours: what showing it freed (the page's drawing, the engine's
    // replies, the history's reads on the workers' heaps) goes back to the system rather than
    // staying in the heap, once the panel has been hidden for a moment.
    if (!trim_after_hide_) trim_after_hide_ = g_timeout_add_seconds(2, on_hidden_a_while, this);
    return {};
}

gboolean PanelWindow::on_hidden_a_while(gpointer self) {
    auto* window = static_cast<PanelWindow*>(self);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten; a stale one would keep
    // later hides from starting a timer and make the destructor remove a source that no longer
    // exists.
    window->trim_after_hide_ = 0;
    // Showing the panel doesn't cancel the timer, so visibility is checked again here, and a panel
    // that is back on screen isn't trimmed.
    if (window->window_ && !gtk_widget_get_visible(GTK_WIDGET(window->window_))) malloc_trim(0);
    return G_SOURCE_REMOVE;
}

Status PanelWindow::set_focus() {
    if (auto st = require_window(); !st) return st;
    // With the X server's own time the window manager sees a current request, not one to hold
    // back as focus stealing.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    guint32 time = gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window_, time);
    return {};
}

Result<bool> PanelWindow::is_visible() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    // This is GTK's show flag, so a minimized window still counts as visible; is_minimized tells
    // the two apart.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

Result<bool> PanelWindow::is_focused() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    return gtk_window_is_active(window_) != FALSE;
}

Result<bool> PanelWindow::is_minimized() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<platform::Position> PanelWindow::outer_position() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    double s = scale();
    return platform::Position{static_cast<std::int32_t>(std::lround(x * s)),
                              static_cast<std::int32_t>(std::lround(y * s))};
}

Status PanelWindow::set_outer_position(platform::Position position) {
    if (auto st = require_window(); !st) return st;
    double s = scale();
    gtk_window_move(window_, to_logical(position.x, s), to_logical(position.y, s));
    return {};
}

Result<platform::Size> PanelWindow::outer_size() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    double s = scale();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The frame extents include the window manager's decorations. A hidden window answers with its
    // inner size instead, so the result can differ between the two states.
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return platform::Size{to_physical_size(frame.width, s), to_physical_size(frame.height, s)};
    }
    return inner_size();
}

Result<platform::Size> PanelWindow::inner_size() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    double s = scale();
    return platform::Size{to_physical_size(w, s), to_physical_size(h, s)};
}

Status PanelWindow::set_inner_size(platform::Size size) {
    if (auto st = require_window(); !st) return st;
    double s = scale();
    // GTK needs at least one pixel each way: a width of 1 at scale 3 rounds to 0 and is raised to
    // 1.
    int w = std::max(1, to_logical(size.width, s));
    int h = std::max(1, to_logical(size.height, s));
    // The window is not resizable by the user, so its size follows the content's request.
    gtk_widget_set_size_request(web_view_->widget(), w, h);
    // Matters for a window created as resizable, where the size request above sets only the
    // minimum.
    gtk_window_resize(window_, w, h);
    return {};
}

Result<std::optional<platform::Monitor>> PanelWindow::current_monitor() {
    if (auto st = require_window(); !st) return std::unexpected(st.error());
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    // Having no monitor is a valid answer, an empty optional, and not an error.
    if (!monitor) return std::optional<platform::Monitor>{};
    GdkRectangle area;
    // The work area leaves out docks and bars and comes in logical pixels. It is multiplied by the
    // monitor's own scale: 1920 by 1040 at scale 2 is reported as 3840 by 2080.
    gdk_monitor_get_workarea(monitor, &area);
    int s = gdk_monitor_get_scale_factor(monitor);
    platform::Monitor out;
    out.position = {area.x * s, area.y * s};
    out.size = {static_cast<std::uint32_t>(area.width * s), static_cast<std::uint32_t>(area.height * s)};
    out.scale = s;
    return std::optional(out);
}

void PanelWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    // While PanelWebView::create is still running, web_view_ is null, and an event sent then is
    // dropped.
    if (web_view_) web_view_->deliver_event(event, payload_json);
}

void PanelWindow::minimize() {
    if (window_) gtk_window_iconify(window_);
}

// The window manager takes over the move and needs the button, root position and time of the press
// that began it, so the last recorded press is replayed. Button 0 means that no press has been
// seen yet, and nothing happens.
void PanelWindow::start_dragging() {
    if (!window_ || last_press_.button == 0) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.root_x), static_cast<gint>(last_press_.root_y),
                               last_press_.time);
}

gboolean PanelWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer raw) {
    auto* self = static_cast<PanelWindow*>(raw);
    self->last_press_ = {event->button, event->x_root, event->y_root, event->time};
    return FALSE;  // the page gets the press as well
}

// Compares with the previous geometry to tell which event to send: going from 400 by 600 at (10,
// 10) to the same size at (30, 10) sends only moved. The new geometry is stored before the core is
// called. A negative previous width means no size is known yet, so no resize is reported.
gboolean PanelWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer raw) {
    auto* self = static_cast<PanelWindow*>(raw);
    GdkRectangle now{event->x, event->y, event->width, event->height};
    GdkRectangle before = self->last_geometry_;
    self->last_geometry_ = now;
    if (before.width >= 0 && (before.width != now.width || before.height != now.height))
        self->send({platform::WindowEventKind::resized});
    if (before.x != now.x || before.y != now.y) self->send({platform::WindowEventKind::moved});
    return FALSE;
}

gboolean PanelWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer raw) {
    // Minimizing or restoring shows up to the core as a resize, on which it asks for the state.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        static_cast<PanelWindow*>(raw)->send({platform::WindowEventKind::resized});
    return FALSE;
}

gboolean PanelWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<PanelWindow*>(raw)->send({platform::WindowEventKind::focus_changed, true});
    // FALSE lets GTK's own focus handling run afterwards, which updates the active state that
    // is_focused reads.
    return FALSE;
}

gboolean PanelWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer raw) {
    static_cast<PanelWindow*>(raw)->send({platform::WindowEventKind::focus_changed, false});
    return FALSE;
}

gboolean PanelWindow::on_delete(GtkWidget*, GdkEvent*, gpointer raw) {
    auto* self = static_cast<PanelWindow*>(raw);
    const auto* handlers = self->shell_.ready_handlers();
    // Before the core runs, nobody could decide, and the window stays.
    if (!handlers || !handlers->window_event) return TRUE;
    bool keep = handlers->window_event(*self, {platform::WindowEventKind::close_requested});
    // TRUE stops the close and keeps the window; FALSE lets GTK destroy it, which leads to
    // on_destroy.
    return keep ? TRUE : FALSE;
}

// Reached when the widget is destroyed other than by our destructor. The core is told while
// window_ is still set; clearing it afterwards makes later calls fail cleanly and keeps the
// destructor from destroying the widget again.
void PanelWindow::on_destroy(GtkWidget*, gpointer raw) {
    auto* self = static_cast<PanelWindow*>(raw);
    self->send({platform::WindowEventKind::destroyed});
    self->window_ = nullptr;
}

void PanelWindow::on_scale_changed(GObject*, GParamSpec*, gpointer raw) {
    static_cast<PanelWindow*>(raw)->send({platform::WindowEventKind::scale_factor_changed});
}

}  // namespace quorvel::linux_desktop
