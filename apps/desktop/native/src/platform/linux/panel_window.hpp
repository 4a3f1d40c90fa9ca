#pragma once
// One window of the shell: a GTK top-level with the options of its spec (frameless, transparent
// where a compositor runs, kept above, out of the taskbar, fixed size) holding the panel's web
// view. Sizes and positions cross this interface in physical pixels; GTK works in logical ones, so
// every value is scaled by the window's monitor scale at this edge.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/api/shell.hpp"

namespace quorvel::linux_desktop {

class GtkShell;
class PanelWebView;

class PanelWindow final : public platform::Window {
  public:
    static Result<std::unique_ptr<PanelWindow>> create(GtkShell& shell, const platform::WindowSpec& spec);
    ~PanelWindow() override;

    std::string_view label() const override { return label_; }
    Status unminimize() override;
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<bool> is_minimized() override;
    Result<platform::Position> outer_position() override;
    Status set_outer_position(platform::Position position) override;
    Result<platform::Size> outer_size() override;
    Result<platform::Size> inner_size() override;
    Status set_inner_size(platform::Size size) override;
    Result<std::optional<platform::Monitor>> current_monitor() override;

    bool destroyed() const { return window_ == nullptr; }
    void deliver_event(const std::string& event, const std::string& payload_json);

    // The page's two window operations.
    void minimize();
    void start_dragging();

    GtkWindow* gtk_window() const { return window_; }
    PanelWebView* web_view() const { return web_view_.get(); }

  private:
    PanelWindow(GtkShell& shell, std::string label);
    void send(const platform::WindowEvent& event);
    double scale() const;
    Status require_window() const;

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_hidden_a_while(gpointer self);

    GtkShell& shell_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<PanelWebView> web_view_;
    GdkRectangle last_geometry_{-1, -1, -1, -1};
    guint trim_after_hide_ = 0;  // the timer that hands freed memory back once the panel is hidden
    // The last button press on the page, which a drag of the window starts from.
    struct Press {
        guint button = 0;
        double root_x = 0, root_y = 0;
        guint32 time = 0;
    } last_press_;
};

}  // namespace quorvel::linux_desktop
