#include "platform/linux/panel_web_view.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <filesystem>
#include <iostream>

#include "platform/linux/engine_settings.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/panel_window.hpp"
#include "quorvel/app/app_context.hpp"
#include "quorvel/app/asset_resolver.hpp"
#include "quorvel/app/embedded_assets.hpp"
#include "quorvel/app/permissions.hpp"

namespace quorvel::linux_desktop {

namespace {

constexpr const char* guard_library = "libquorvel_web_guard.so";

// Run when the page's root element exists, before any of its content.
constexpr const char* software_drawing_script = "document.documentElement.dataset.drawing = 'software';";

GQuark scheme_error_domain() {
    return g_quark_from_static_string("quorvel-scheme");
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(scheme_error_domain(), 1, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Serves one request of our scheme from the embedded table, never from disk.
void serve_embedded_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !app::is_own_page(uri)) {
        finish_with_error(request, "Only quorvel://localhost is served");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = app::resolve_asset(app::embedded_assets(), path ? path : "");
    if (!served) {
        finish_with_error(request, served.error().message);
        return;
    }
    GBytes* body = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    // WebKit takes the media type alone; the charset half travels in the header.
    std::string content_type(served->content_type);
    std::string media_type = content_type.substr(0, content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void load_web_guard(WebKitWebContext* context, gpointer folder) {
    webkit_web_context_set_web_extensions_directory(context,
                                                    static_cast<const std::string*>(folder)->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(std::string(app::page_origin).c_str()));
}

// The one context of the process, made on first use: ephemeral (no cookies, storage or cache on
// disk), with our scheme registered as secure (the page needs crypto.subtle) and CORS-enabled (its
// module scripts load with crossorigin).
WebKitWebContext* panel_context(GtkShell& shell) {
    static WebKitWebContext* context = [&shell] {
        follow_the_desktop_settings();
        WebKitMemoryPressureSettings* pressure = web_memory_pressure_settings();
        // The network process takes its settings before it starts, the web processes from their
        // context; both as an ephemeral context has them.
        webkit_website_data_manager_set_memory_pressure_settings(pressure);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
        g_object_unref(data);
        webkit_memory_pressure_settings_free(pressure);
        // Each new web process asks for the folder, also after the shell that made the context has
        // gone (a program started again in one process), so the context keeps its own copy.
        static const std::string folder = shell.options().web_extension_folder.string();
        g_signal_connect(ctx, "initialize-web-extensions", G_CALLBACK(load_web_guard),
                         const_cast<std::string*>(&folder));
        std::string scheme(app::page_scheme);
        webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_embedded_file, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return ctx;
    }();
    return context;
}

// Replies travel back on the main thread only, where the web view lives; the reply object is
// released there too, whichever thread drops the last reference.
class ScriptReply final : public platform::CommandReply {
  public:
    ScriptReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
        : shell_(shell),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        auto* reply = reply_;
        auto* context = context_;
        auto release = [reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (shell_.on_main_thread()) {
            release();
        } else {
            (void)shell_.post_to_main(release);
        }
    }
    void resolve_json(std::string json) override { send_text(ok_envelope(json)); }
    void reject(std::string text) override { send_text(error_envelope(text)); }
    void resolve_bytes(Bytes bytes) override { send_text(bytes_envelope(bytes)); }

  private:
    void send_text(std::string text) {
        // The web view takes one answer per message; a second one is dropped.
        if (answered_.exchange(true)) return;
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        (void)shell_.post_to_main([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    GtkShell& shell_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

std::string page_url_for(const platform::WindowSpec& spec) {
    std::string path = spec.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return std::string(app::page_origin) + "/" + path;
}

}  // namespace

Result<std::unique_ptr<PanelWebView>> PanelWebView::create(GtkShell& shell, PanelWindow& window,
                                                           const platform::WindowSpec& spec) {
    auto guard = shell.options().web_extension_folder / guard_library;
    if (!std::filesystem::exists(guard))
        return fail("The web view's frame guard is missing: " + guard.string());

    std::unique_ptr<PanelWebView> self(new PanelWebView(shell, window));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page's end of the channel, in the top frame of our own page only, before its scripts.
    const char* own_pages[] = {"quorvel://localhost/*", nullptr};
    std::string bridge(app::shell_bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message),
                     self.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, channel, nullptr)) {
        g_object_unref(content);
        return fail("Cannot register the page's command channel");
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, true);
#ifdef QUORVEL_DEVELOPER_EXTRAS
    webkit_settings_set_enable_developer_extras(settings, true);
#else
    webkit_settings_set_enable_developer_extras(settings, false);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
    webkit_settings_set_allow_file_access_from_file_urls(settings, false);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, false);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, false);
    webkit_settings_set_enable_webaudio(settings, false);
    webkit_settings_set_enable_webgl(settings, false);
    webkit_settings_set_enable_media_stream(settings, false);
    // The panel is one small page shown and hidden all day: drawn without the GPU compositor it
    // appears in its first frame after a show (measured on Xvfb: about 26 ms from the shortcut to
    // the page on screen, against about 1.4 s while the compositor sets itself up again).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Drawn without the GPU, every frame of an animation costs a whole frame of the engine and of
    // GTK however small the part that moves (an endless one at the display's rate: 12-14 % of a
    // core): the page's style sheets give the pulse of its own rows few frames where the root says so.
    if (webkit_settings_get_hardware_acceleration_policy(settings) ==
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
        WebKitUserScript* drawing =
            webkit_user_script_new(software_drawing_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
        webkit_user_content_manager_add_script(content, drawing);
        webkit_user_script_unref(drawing);
    }

    self->view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", panel_context(shell),
                                     "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_ref_sink(self->view_);

    GdkRGBA clear{0, 0, 0, 0};
    if (spec.transparent) webkit_web_view_set_background_color(self->view_, &clear);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(self->view_, "create", G_CALLBACK(on_create), self.get());
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     self.get());
#ifndef QUORVEL_DEVELOPER_EXTRAS
    g_signal_connect(self->view_, "context-menu", G_CALLBACK(on_context_menu), self.get());
#endif
    self->page_url_ = page_url_for(spec);
    self->load_page();
    return self;
}

PanelWebView::~PanelWebView() {
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
        g_signal_handlers_disconnect_by_data(content, this);
        g_object_unref(view_);
    }
}

void PanelWebView::deliver_event(const std::string& event, const std::string& payload_json) {
    auto scripts = subscriptions_.delivery_scripts(event, payload_json);
    if (!scripts) return;
    for (const std::string& script : *scripts)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean PanelWebView::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<PanelWebView*>(self)->on_message(value, reply);
    return TRUE;  // every message gets its reply, now or later
}

// One message of the page. The frame guard has kept the channel out of every frame but the top
// frame of our page; what arrives is admitted once more by the page the view shows now, and then
// either carried out here (granted shell commands) or handed to the core.
void PanelWebView::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
        reply_now(reply, value, error_envelope("The message is not a command"));
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    auto message = parse_bridge_message(text);
    if (!message) {
        reply_now(reply, value, error_envelope(message.error().message));
        return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    auto route = app::check_shell_permission(window_.label(), uri ? uri : "", message->command);
    if (!route) {
        reply_now(reply, value, error_envelope(route.error().message));
        return;
    }
    if (*route == app::CommandRoute::shell) {
        auto answer = run_shell_command(*message);
        reply_now(reply, value, answer ? ok_envelope(*answer) : error_envelope(answer.error().message));
        return;
    }
    const auto* handlers = shell_.ready_handlers();
    if (!handlers || !handlers->invoke) {
        reply_now(reply, value, error_envelope("The program is not ready yet"));
        return;
    }
    platform::Invocation invocation{
        std::move(message->command), std::move(message->arguments),
        std::make_shared<ScriptReply>(shell_, reply, jsc_value_get_context(value))};
    handlers->invoke(std::move(invocation));
}

Result<std::string> PanelWebView::run_shell_command(const BridgeMessage& message) {
    const std::string& name = message.command;
    if (name == "plugin:event|listen") {
        auto id = subscriptions_.listen(message.arguments);
        if (!id) return std::unexpected(id.error());
        return std::to_string(*id);
    }
    if (name == "plugin:event|unlisten") {
        if (auto st = subscriptions_.unlisten(message.arguments); !st) return std::unexpected(st.error());
        return std::string("null");
    }
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto emitted = parse_page_emit(message.arguments);
        if (!emitted) return std::unexpected(emitted.error());
        deliver_event(emitted->event, emitted->payload_json);
        return std::string("null");
    }
    if (name == "plugin:window|minimize") {
        window_.minimize();
        return std::string("null");
    }
    if (name == "plugin:window|start_dragging") {
        window_.start_dragging();
        return std::string("null");
    }
    return fail(name + " not allowed");
}

// Only our own page may be shown: links, form posts, drops and scripted navigations to anything
// else are ignored, and so are requests for new windows.
gboolean PanelWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && app::is_own_page(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* PanelWebView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void PanelWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document knows none of the old one's handler ids, nor what the old one announced.
    auto* self = static_cast<PanelWebView*>(raw);
    self->subscriptions_.clear();
    self->tell_page_ended();
}

void PanelWebView::load_page() {
    page_gone_ = false;
    webkit_web_view_load_uri(view_, page_url_.c_str());
}

// Without a page the panel would stay blank until the program restarts. Loading it starts a new
// web process; the history and the settings live in this process, so the new page shows them all.
// A page whose new process ends again within a short while (a fault it meets at once) is not loaded
// again and again in the background: a hidden panel loads it when it is next shown, a shown one
// gives up after a few quick ends until then.
void PanelWebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer raw) {
    auto* self = static_cast<PanelWebView*>(raw);
    self->subscriptions_.clear();
    self->tell_page_ended();
    const gint64 soon_again_us = self->quick_ends_within.count() * G_USEC_PER_SEC;
    constexpr int quick_ends_while_shown = 3;
    const gint64 now = g_get_monotonic_time();
    const bool soon_again = self->last_process_end_ != 0 && now - self->last_process_end_ < soon_again_us;
    self->last_process_end_ = now;
    self->quick_ends_ = soon_again ? self->quick_ends_ + 1 : 0;
    const bool shown = gtk_widget_get_visible(GTK_WIDGET(self->window_.gtk_window()));
    const bool wait = soon_again && (!shown || self->quick_ends_ >= quick_ends_while_shown);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                           : "was ended";
    std::cerr << "The panel's web process " << why << "; nothing of the history is lost, and the panel "
              << (wait ? "loads its page again when it is next shown" : "loads its page again now") << '\n';
    if (wait) {
        self->page_gone_ = true;
    } else {
        self->load_page();
    }
}

void PanelWebView::load_again_if_gone() {
    if (page_gone_) load_page();
}

void PanelWebView::tell_page_ended() {
    const auto* handlers = shell_.ready_handlers();
    if (handlers && handlers->page_ended) handlers->page_ended();
}

gboolean PanelWebView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                       gpointer) {
    return TRUE;  // no browser menu (reload, inspect) in a release build
}

}  // namespace quorvel::linux_desktop
