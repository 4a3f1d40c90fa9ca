// The Quorvel program on a Linux X11 desktop: the one place that chooses a backend.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "cloud/cloud_endpoints.hpp"
#include "platform/linux/engine_settings.hpp"
#include "platform/linux/linux_platform.hpp"
#include "quorvel/app/configuration.hpp"

namespace {

// GLib's small blocks from malloc, chosen before any library's initialisers run.
[[gnu::section(".preinit_array"), gnu::used]] void (*const glib_blocks_from_malloc_at_start)(
    int, char**, char**) = quorvel::linux_desktop::glib_blocks_from_malloc;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::error_code error;
    std::string working_folder = std::filesystem::current_path(error).string();

    quorvel::linux_desktop::set_up_process_for_the_panel();

    // The backends live as long as the process: the core's threads use them until it ends.
    const auto& identity = quorvel::app::app_configuration().identity;
    auto* backend = new quorvel::linux_desktop::LinuxPlatform({
        .identifier = std::string(identity.identifier),
        .web_extension_folder = quorvel::linux_desktop::LinuxPlatform::default_web_extension_folder(),
        .product_name = std::string(identity.product_name),
    });
    quorvel::desktop::AppOptions options;
    options.working_folder = working_folder;
    // A sync service named by the environment (a self-hosted one, or the one scripts/sync-service.sh
    // runs for tests) in place of the built-in one.
    options.cloud_endpoints = quorvel::desktop::cloud::endpoints_from_environment(
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        backend->platform().files);
    int code = quorvel::desktop::run(backend->platform(), std::move(arguments), std::move(options));
    // The core's workers are still running: static destructors and exit handlers (the web engine's,
    // OpenSSL's, our own tables) must not tear down what they use. Every store change is committed
    // when it is made, so only the streams are left to flush.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
