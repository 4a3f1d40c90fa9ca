// The Quorvel program on a Linux X11 desktop: the one place that chooses a backend.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "platform/linux/linux_platform.hpp"
#include "quorvel/app/configuration.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::error_code error;
    std::string working_folder = std::filesystem::current_path(error).string();

    // The backends live as long as the process: the core's threads use them until it ends.
    const auto& identity = quorvel::app::app_configuration().identity;
    auto* backend = new quorvel::linux_desktop::LinuxPlatform({
        .identifier = std::string(identity.identifier),
        .web_extension_folder = quorvel::linux_desktop::LinuxPlatform::default_web_extension_folder(),
        .product_name = std::string(identity.product_name),
    });
    quorvel::desktop::AppOptions options;
    options.working_folder = working_folder;
    int code = quorvel::desktop::run(backend->platform(), std::move(arguments), std::move(options));
    // The core's workers are still running: static destructors and exit handlers (the web engine's,
    // OpenSSL's, our own tables) must not tear down what they use. Every store change is committed
    // when it is made, so only the streams are left to flush.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
