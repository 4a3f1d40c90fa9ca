/*
 * Owns one object for each backend of the Linux desktop and lends them to the core as a
 * platform::Platform. The bundle refers to the shell held here, so this object has to outlive
 * whatever uses the bundle.
 */
#include "platform/linux/linux_platform.hpp"

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/posix_services.hpp"
#include "platform/linux/secret_protection.hpp"
#include "platform/linux/socket_single_instance.hpp"
#include "platform/linux/status_icon_tray.hpp"
#include "platform/linux/tesseract_ocr.hpp"
#include "platform/linux/x11_hot_keys.hpp"
#include "platform/linux/x11_system_clipboard.hpp"
#include "platform/linux/x11_windows.hpp"
#include "platform/linux/xdg_start_at_login.hpp"

namespace quorvel::linux_desktop {

// Defined here so that the header needs none of the backends' own headers.
struct LinuxPlatform::Backends {
    explicit Backends(const LinuxPlatformOptions& options)
        : shell(GtkShellOptions{options.web_extension_folder, options.product_name}),
          protection(options.identifier),
          start_at_login(options.identifier),
          single_instance(shell, options.identifier) {}
    // Declared first because members are built in declaration order and single_instance takes the
    // shell; destruction runs in reverse, so the shell goes last.
    GtkShell shell;
    X11SystemClipboard clipboard;
    X11Windows windows;
    SecretServiceProtection protection;
    XdgStartAtLogin start_at_login;
    TesseractOcrEngine ocr;
    StatusIconTray tray;
    X11HotKeys hot_keys;
    SocketSingleInstance single_instance;
    DesktopUrlOpener urls;
    LinuxSystem system;
    PosixFiles files;
    PosixThreads threads;
    SystemClock clock;
};

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options) : backends_(std::make_unique<Backends>(options)) {}

// Defaulted here and not in the header, since unique_ptr needs the complete Backends to delete it.
LinuxPlatform::~LinuxPlatform() = default;

// Further calls bundle the same backends again, so main can call it more than once.
platform::Platform LinuxPlatform::platform() {
    Backends& b = *backends_;
    return platform::Platform{b.shell,  b.clipboard, b.windows,  b.protection,      b.start_at_login,
                              b.ocr,    b.tray,      b.hot_keys, b.single_instance, b.urls,
                              b.system, b.files,     b.threads,  b.clock,           std::cerr};
}

GtkShell& LinuxPlatform::shell() {
    return backends_->shell;
}

void LinuxPlatform::end_instance() {
    backends_->single_instance.release();
}

std::filesystem::path LinuxPlatform::default_web_extension_folder() {
    std::error_code error;
    // The link names the running executable whatever the working folder or argv[0]. If it cannot
    // be read, the result is an empty path, not an exception.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path() / QUORVEL_WEB_EXTENSION_FOLDER;
}

}  // namespace quorvel::linux_desktop
