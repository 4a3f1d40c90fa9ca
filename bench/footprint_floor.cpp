// The floor of the footprint benchmark: the web engine alone, as the program sets it up, with an
// empty page. A GTK window holding one web view of an ephemeral context with the program's memory
// pressure settings, drawn without the GPU and in the program's environment for GL; shown once until
// its empty page is drawn, then hidden (with the program's heap settings and trim after a hide), and
// left waiting in the main loop until it is stopped.
// Whatever it costs, no panel built on this engine costs less.
//
//   footprint_floor WIDTH HEIGHT   (prints "hidden" once the page was drawn and the window hidden)
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/engine_settings.hpp"

namespace {

// As the program does 2 s after a hide: the heap gives back what the drawing freed.
gboolean trim_after_hiding(gpointer) {
    malloc_trim(0);
    std::printf("hidden\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean hide_after_drawing(gpointer window) {
    gtk_widget_hide(static_cast<GtkWidget*>(window));
    g_timeout_add_seconds(2, trim_after_hiding, nullptr);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A second for the page to be painted once, as the panel's first opening is.
    if (event == WEBKIT_LOAD_FINISHED) g_timeout_add_seconds(1, hide_after_drawing, data);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const glib_blocks_from_malloc_at_start)(
    int, char**, char**) = quorvel::linux_desktop::glib_blocks_from_malloc;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: footprint_floor WIDTH HEIGHT\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    quorvel::linux_desktop::set_up_process_for_the_panel();
    gtk_init(&argc, &argv);
    quorvel::linux_desktop::follow_the_desktop_settings();

    WebKitMemoryPressureSettings* pressure = quorvel::linux_desktop::web_memory_pressure_settings();
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webaudio(settings, false);
    webkit_settings_set_enable_webgl(settings, false);
    webkit_settings_set_enable_media_stream(settings, false);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "footprint floor");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    webkit_web_view_load_html(
        view, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>",
        "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
