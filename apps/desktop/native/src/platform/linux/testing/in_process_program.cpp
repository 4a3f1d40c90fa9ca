#include "platform/linux/testing/in_process_program.hpp"

#include <thread>

#include "platform/linux/panel_web_view.hpp"

namespace quorvel::linux_desktop::testing {

InProcessProgram::InProcessProgram(std::vector<std::string> arguments)
    : platform_({.identifier = identifier, .web_extension_folder = QUORVEL_WEB_EXTENSION_DIR}) {
    launch_ = desktop::start_app(platform_.platform(), std::move(arguments));
}

PanelWindow& InProcessProgram::panel() {
    return *dynamic_cast<PanelWindow*>(shell().window("main"));
}

WebKitWebView* InProcessProgram::view() {
    return panel().web_view()->view();
}

bool InProcessProgram::pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return condition();
}

void InProcessProgram::pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

std::string InProcessProgram::page(const std::string& body) {
    std::string wrapped =
        "try { return JSON.stringify(await (async () => {" + body +
        "})()); } catch (e) { return JSON.stringify('rejected: ' + String(e && e.message || e)); }";
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer raw) {
            auto* out = static_cast<Outcome*>(raw);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                out->text = std::string("script failed: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            out->done = true;
        },
        &outcome);
    pump_until([&] { return outcome.done; }, 15s);
    return outcome.done ? outcome.text : "no answer";
}

std::string InProcessProgram::invoke(const std::string& command, const std::string& arguments) {
    return page("return await __QUORVEL_IPC__.invoke('" + command + "', " + arguments + ");");
}

bool InProcessProgram::wait_for_page() {
    return pump_until([&] { return !webkit_web_view_is_loading(view()); }) && pump_until([&] {
               return page("return document.querySelector('#root')?.childElementCount > 0;") == "true";
           });
}

}  // namespace quorvel::linux_desktop::testing
