#pragma once
// The configuration built into the program: its identity, its one window, the page's security
// policy and the build settings. Fixed when the program is built; nothing is read at run time.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::app {

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
    std::string_view product_name;
    std::string_view version;  // the same text the page shows ("当前版本 v" + version)
    SemanticVersion semantic_version;
    std::string_view identifier;  // names the per-user application data folder
};

struct PackageIdentity {
    std::string_view name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The options of the panel window. Members left out are the shell's defaults (no user agent,
// window class, parent, proxy, data folder or theme of our own).
struct WindowConfig {
    std::string_view label;
    std::string_view url;  // the embedded page, relative to the page origin
    bool created_at_startup = true;
    double width = 0;  // inner size, logical pixels
    double height = 0;
    bool centered = true;
    bool visible = false;  // start-up places and shows it
    std::string_view title;
    bool decorations = false;
    bool transparent = true;
    Rgba background;
    bool shadow = false;
    bool resizable = false;
    bool always_on_top = true;
    bool skip_taskbar = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focused = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool drag_drop_enabled = true;  // the shell's own handling of dropped files
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    // Where the shell serves the files under a pseudo-host of http: or https:, https: instead of http:.
    // (The Linux backend serves them under its own scheme, registered as a secure context.)
    bool https_scheme = false;
    bool javascript = true;
    bool link_previews = true;
    bool general_autofill = true;
};

struct PolicyDirective {
    std::string_view name;
    std::string_view sources;
};

struct BuildSettings {
    std::string_view frontend_dist;    // relative to the native project folder
    std::string_view development_url;  // development builds only; a release build never contacts it
    std::array<std::string_view, 2> bundle_icons;
};

// The sync service the cloud client talks to: the base addresses of its authentication service
// (ending in "/neondb/auth") and of its REST service (ending in "/neondb/rest/v1"), and an extra
// trust anchor (PEM certificates; empty when the public roots suffice) for a service whose
// certificate comes from its own CA. A deployment sets them when it builds the program.
struct CloudServiceConfig {
    std::string_view auth_base_url;
    std::string_view rest_base_url;
    std::string_view trust_anchor_pem;
};

struct AppConfiguration {
    AppIdentity identity;
    std::span<const WindowConfig> windows;
    std::span<const PolicyDirective> security_policy;
    BuildSettings build;
    CloudServiceConfig cloud;
};

const AppConfiguration& app_configuration();
PackageIdentity package_identity();

// The page's Content-Security-Policy header: the eight directives in order, joined by "; ", with
// the given script hashes appended to script-src.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

}  // namespace quorvel::app
