// The Quorvel program on a Linux X11 desktop: the one place that chooses a backend.
#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "platform/linux/linux_platform.hpp"
#include "quorvel/app/configuration.hpp"

namespace {

// A sync service named by the environment (a self-hosted one, or the one scripts/sync-service.sh
// runs for tests) in place of the built-in one: QUORVEL_SYNC_AUTH_URL and QUORVEL_SYNC_REST_URL,
// both or neither, and QUORVEL_SYNC_CA, a PEM file of its CA, trusted beside the system's roots.
std::optional<quorvel::desktop::cloud::CloudEndpoints> cloud_endpoints_of_environment() {
    const char* auth = std::getenv("QUORVEL_SYNC_AUTH_URL");
    const char* rest = std::getenv("QUORVEL_SYNC_REST_URL");
    if (!auth || !rest || !*auth || !*rest) return std::nullopt;
    quorvel::desktop::cloud::CloudEndpoints endpoints{auth, rest, {}};
    if (const char* ca = std::getenv("QUORVEL_SYNC_CA"); ca && *ca) {
        std::ifstream file(ca, std::ios::binary);
        std::ostringstream pem;
        pem << file.rdbuf();
        if (!file) std::cerr << "Cannot read the sync service's CA file " << ca << '\n';
        endpoints.trust_anchor_pem = pem.str();
    }
    return endpoints;
}

// GLib before 2.76 hands out GTK's many small blocks (the parsed theme above all) from slabs and
// per-thread caches of its own, which keep their pages after the panel is hidden; from malloc,
// what a panel opening freed goes back with the trim after the hide (about 1 MB less private
// memory while the panel is hidden). Its own start-up, before main, already takes blocks, so the
// choice is made in the program's pre-initialisation, which the loader runs before any library's
// initialisers: it only sets a flag in GLib. Newer GLib always uses malloc and ignores it; the
// environment is left as it is, for the web engine and the programs we start.
void glib_blocks_from_malloc(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const glib_blocks_from_malloc_at_start)(int, char**, char**) = glib_blocks_from_malloc;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::error_code error;
    std::string working_folder = std::filesystem::current_path(error).string();

    // The panel is drawn without the GPU (see the web view's settings): no OpenGL in our processes,
    // neither GTK's nor the web engine's buffer sharing, whose set-up alone loads the GL driver with
    // its compiler into every process. Only where the user has not chosen otherwise.
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // The web engine asks the GL driver for the GPU's device only to hand it to its web process for
    // buffers shared with the GPU, which the panel never uses (no GPU compositing, no buffer
    // sharing, no WebGL). Naming no device keeps the driver and its compiler (about 10 MB of
    // private memory) out of this process; the web process still opens its own display.
    setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
    // Each thread that allocates gets a heap of its own by default (up to eight per core), and each
    // keeps pages after the work of a panel opening: two heaps for this process, set before its
    // threads start, hold about 0.2-0.4 MB less private memory while the panel is hidden. Only
    // here, not in the environment that the web engine and the programs we start inherit, and
    // only where the user has not chosen a number.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "malloc.arena_max")))
        mallopt(M_ARENA_MAX, 2);

    // The backends live as long as the process: the core's threads use them until it ends.
    const auto& identity = quorvel::app::app_configuration().identity;
    auto* backend = new quorvel::linux_desktop::LinuxPlatform({
        .identifier = std::string(identity.identifier),
        .web_extension_folder = quorvel::linux_desktop::LinuxPlatform::default_web_extension_folder(),
        .product_name = std::string(identity.product_name),
    });
    quorvel::desktop::AppOptions options;
    options.working_folder = working_folder;
    options.cloud_endpoints = cloud_endpoints_of_environment();
    int code = quorvel::desktop::run(backend->platform(), std::move(arguments), std::move(options));
    // The core's workers are still running: static destructors and exit handlers (the web engine's,
    // OpenSSL's, our own tables) must not tear down what they use. Every store change is committed
    // when it is made, so only the streams are left to flush.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
