// Runs inside WebKit's web process. The page's command channel (window.webkit.messageHandlers)
// exists in every frame, and the shell's side cannot tell which frame posted a message; so before
// any script of a frame runs, every frame that is not the top frame of our own page loses its way
// to the channel. The origin of our page comes from the shell as the extension's start-up value.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

std::string own_origin;

bool is_own_page(const char* uri) {
    if (!uri || own_origin.empty()) return false;
    std::size_t n = own_origin.size();
    return std::strncmp(uri, own_origin.c_str(), n) == 0 && (uri[n] == '\0' || uri[n] == '/');
}

// The frame's `webkit` object cannot be replaced (the engine makes it a fixed property of the
// window), but its `messageHandlers` can: the accessor goes from every prototype of the object and
// an empty value is pinned on the object itself, which is then frozen, so no later script of the
// frame can reach a handler again.
constexpr const char* cut_channel = R"js((() => {
  const ns = globalThis.webkit;
  if (!ns) return;
  for (let o = Object.getPrototypeOf(ns); o; o = Object.getPrototypeOf(o)) {
    if (Object.prototype.hasOwnProperty.call(o, 'messageHandlers')) delete o.messageHandlers;
  }
  if (Object.prototype.hasOwnProperty.call(ns, 'messageHandlers')) delete ns.messageHandlers;
  Object.defineProperty(ns, 'messageHandlers', { value: undefined, writable: false, configurable: false });
  Object.freeze(ns);
})();)js";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (webkit_frame_is_main_frame(frame) && is_own_page(webkit_frame_get_uri(frame))) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* result = jsc_context_evaluate(context, cut_channel, -1);
    if (result) g_object_unref(result);
    g_object_unref(context);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
    if (user_data && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING))
        own_origin = g_variant_get_string(const_cast<GVariant*>(user_data), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
