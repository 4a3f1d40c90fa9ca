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
#include <cstring>

namespace {

struct Floor {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// As the program does 2 s after a hide: the heap gives back what the drawing freed.
gboolean trim_after_hiding(gpointer) {
    malloc_trim(0);
    std::printf("hidden\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean hide_after_drawing(gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    gtk_widget_hide(floor->window);
    g_timeout_add_seconds(2, trim_after_hiding, nullptr);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A second for the page to be painted once, as the panel's first opening is.
    if (event == WEBKIT_LOAD_FINISHED) g_timeout_add_seconds(1, hide_after_drawing, data);
}

// GLib's small blocks from malloc, set before any library starts, as the program sets it.
void glib_blocks_from_malloc(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const glib_blocks_from_malloc_at_start)(int, char**, char**) = glib_blocks_from_malloc;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: footprint_floor WIDTH HEIGHT\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    // The program's own choices for itself and its web engine (see its main).
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "malloc.arena_max")))
        mallopt(M_ARENA_MAX, 2);
    gtk_init(&argc, &argv);

    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 96);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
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

    Floor floor;
    floor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(floor.window), "footprint floor");
    gtk_window_set_default_size(GTK_WINDOW(floor.window), width, height);
    floor.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    gtk_container_add(GTK_CONTAINER(floor.window), GTK_WIDGET(floor.view));
    g_signal_connect(floor.view, "load-changed", G_CALLBACK(on_load_changed), &floor);
    webkit_web_view_load_html(
        floor.view, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>",
        "about:blank");
    gtk_widget_show_all(floor.window);
    gtk_main();
    return 0;
}
