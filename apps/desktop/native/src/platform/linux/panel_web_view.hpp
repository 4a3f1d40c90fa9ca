#pragma once
// The panel's web view (WebKitGTK 4.1): an ephemeral context that keeps no website data on disk,
// our own secure "quorvel" scheme serving only the embedded files with their security policy, the
// bridge script injected into the top frame of our page, and the script message handler through
// which the page invokes commands. Every navigation away from our page is refused, and so are new
// windows; a web-process extension keeps the message handler out of every other frame.
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/api/shell.hpp"
#include "platform/linux/bridge_wire.hpp"

namespace quorvel::linux_desktop {

class GtkShell;
class PanelWindow;

class PanelWebView {
  public:
    static Result<std::unique_ptr<PanelWebView>> create(GtkShell& shell, PanelWindow& window,
                                                        const platform::WindowSpec& spec);
    ~PanelWebView();

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    WebKitWebView* view() const { return view_; }
    void deliver_event(const std::string& event, const std::string& payload_json);
    // The panel is about to be shown: a page whose web process ended and that was not loaded again
    // at once is loaded now.
    void load_again_if_gone();
    // Whether the page's web process ended and the page waits for the next show to be loaded.
    bool waits_for_show() const { return page_gone_; }
    // Ends of the web process closer together than this count as a fault that the page meets at
    // once (tests on a loaded machine widen it).
    std::chrono::seconds quick_ends_within{10};

    // The name of the script message channel that the bridge script posts to.
    static constexpr const char* channel = "quorvel";

  private:
    PanelWebView(GtkShell& shell, PanelWindow& window) : shell_(shell), window_(window) {}
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    Result<std::string> run_shell_command(const BridgeMessage& message);

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    // The page shown so far is gone (a new document, or its web process ended): the core is told.
    void tell_page_ended();
    void load_page();
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer);

    GtkShell& shell_;
    PanelWindow& window_;
    WebKitWebView* view_ = nullptr;
    EventSubscriptions subscriptions_;
    std::string page_url_;
    // When the web process last ended (monotonic µs, 0: never), and whether its page still waits to
    // be loaded again.
    gint64 last_process_end_ = 0;
    int quick_ends_ = 0;  // ends in a row, each soon after the one before
    bool page_gone_ = false;
};

}  // namespace quorvel::linux_desktop
