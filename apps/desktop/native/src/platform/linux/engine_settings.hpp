#pragma once
// How the program sets up its own process and the web engine for a panel that is hidden nearly all
// the time: header-only, so that the footprint benchmark's floor (the engine alone) is set up
// exactly the same way without linking the program.
#include <glib.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::linux_desktop {

// GLib before 2.76 hands out GTK's many small blocks (the parsed theme above all) from slabs and
// per-thread caches of its own, which keep their pages after the panel is hidden; from malloc,
// what a panel opening freed goes back with the trim after the hide (about 1 MB less private
// memory while the panel is hidden). GLib's own start-up, before main, already takes blocks, so an
// executable calls this from its pre-initialisation, which the loader runs before any library's
// initialisers: it only sets a flag in GLib. Newer GLib always uses malloc and ignores it; the
// environment is left as it is, for the web engine and the programs we start.
inline void glib_blocks_from_malloc(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

inline constexpr const char* render_device_variable = "WEBKIT_WEB_RENDER_DEVICE_FILE";

// Whether set_up_process_for_the_panel named the render device (the user had not).
inline bool& render_device_named_here() {
    static bool named = false;
    return named;
}

// Set before GTK and the web engine start, and only where the user has not chosen otherwise.
inline void set_up_process_for_the_panel() {
    // The panel is drawn without the GPU (see the web view's settings): no OpenGL in our processes,
    // neither GTK's nor the web engine's buffer sharing, whose set-up alone loads the GL driver with
    // its compiler into every process.
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // The web engine asks the GL driver for the GPU's device only to hand it to its web process for
    // buffers shared with the GPU, which the panel never uses (no GPU compositing, no buffer
    // sharing, no WebGL). Naming no device keeps the driver and its compiler (about 10 MB of
    // private memory) out of this process; the web process still opens its own display. See
    // follow_the_desktop_settings for what it costs and when it is taken back.
    if (!std::getenv(render_device_variable)) {
        setenv(render_device_variable, "/dev/null", 1);
        render_device_named_here() = true;
    }
    // Each thread that allocates gets a heap of its own by default (up to eight per core), and each
    // keeps pages after the work of a panel opening: two heaps for this process, set before its
    // threads start, hold about 0.2-0.4 MB less private memory while the panel is hidden. Only
    // here, not in the environment that the web engine and the programs we start inherit.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "malloc.arena_max")))
        mallopt(M_ARENA_MAX, 2);
}

// After GTK has started and before the first web view loads a page. The engine hands the desktop's
// settings (reduced motion, fonts) to its web processes only once it has set up its view of the
// display, which it does when it looks for the render device itself: with the device named, a page
// reports "prefers-reduced-motion: no-preference" whatever the desktop asks, and an endless pulse
// then repaints without the GPU all the time. So when the desktop asks for reduced motion (GTK's
// gtk-enable-animations off), the engine looks for the device after all, at the cost of the
// driver's memory (measured: about 10 MB private, 19 MB PSS more in this process). From then on
// the page's scripts also see a change of the setting while the program runs (its style sheets'
// rules follow at the page's next load); a desktop that turns animations off only while the
// program runs is followed from the program's next start.
inline void follow_the_desktop_settings() {
    if (!render_device_named_here()) return;
    GtkSettings* desktop = gtk_settings_get_default();
    if (!desktop) return;
    gboolean animations = TRUE;
    g_object_get(desktop, "gtk-enable-animations", &animations, nullptr);
    if (animations) return;
    unsetenv(render_device_variable);
    render_device_named_here() = false;
}

// The web engine's processes give back what they can (caches, collected script heap) once they
// hold more than a quarter of this, and hard at a half; they are never killed for it. The panel's
// one page of 60 rows needs far less.
inline constexpr guint web_memory_limit_mb = 96;

// A new set of those settings, for the caller to free.
inline WebKitMemoryPressureSettings* web_memory_pressure_settings() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.25);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
    webkit_memory_pressure_settings_set_poll_interval(settings, 5);
    return settings;
}

}  // namespace quorvel::linux_desktop
