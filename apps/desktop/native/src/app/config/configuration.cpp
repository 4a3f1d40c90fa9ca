#include "quorvel/app/configuration.hpp"

namespace quorvel::app {

// Generated from the build setting QUORVEL_CLOUD_TRUST_ANCHOR (cloud_trust_anchor.cpp.in).
extern const std::string_view cloud_trust_anchor_pem;

namespace {

constexpr std::string_view product_name = "Quorvel";
// From the web project's package.json, the one place that holds the version (see CMakeLists.txt).
constexpr std::string_view version = QUORVEL_APP_VERSION;

// Parses "major.minor.patch" of plain decimal numbers; anything else yields no version, which the
// static_assert below turns into a build failure.
constexpr bool parse_version(std::string_view text, SemanticVersion& out) {
    unsigned parts[3] = {};
    std::size_t part = 0;
    bool digits = false;
    for (char c : text) {
        if (c == '.') {
            if (!digits || ++part == 3) return false;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            if (digits && parts[part] == 0) return false;  // no leading zeros
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        } else {
            return false;
        }
    }
    if (part != 2 || !digits) return false;
    out = {parts[0], parts[1], parts[2]};
    return true;
}

constexpr SemanticVersion semantic_version = [] {
    SemanticVersion parsed;
    parse_version(version, parsed);
    return parsed;
}();
static_assert(
    [] {
        SemanticVersion parsed;
        return parse_version(version, parsed);
    }(),
    "the application version must read as major.minor.patch");

// Every option is spelled out, also those equal to the shell's usual defaults.
constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .created_at_startup = true,
    .width = 420,
    .height = 460,
    .centered = true,
    .visible = false,
    .title = product_name,
    .decorations = false,
    .transparent = true,
    .background = {0, 0, 0, 0},
    .shadow = false,
    .resizable = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .focused = true,
    .focusable = true,
    .fullscreen = false,
    .maximized = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .content_protected = false,
    .drag_drop_enabled = true,
    .incognito = false,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .https_scheme = false,
    .javascript = true,
    .link_previews = true,
    .general_autofill = true,
};
constexpr WindowConfig windows[] = {main_window};

// connect-src: the page opens no connection of its own; its commands and events travel through the
// shell's script message channel, so the only source is the command scheme.
constexpr PolicyDirective security_policy[] = {
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob:"},
    {"connect-src", "ipc:"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
    {"frame-src", "'none'"},
};

const AppConfiguration configuration{
    .identity =
        {
            .product_name = product_name,
            .version = version,
            .semantic_version = semantic_version,
            .identifier = "com.quorvel.desktop",
        },
    .windows = windows,
    .security_policy = security_policy,
    .build =
        {
            .frontend_dist = "../dist",
            .development_url = "http://localhost:1420",
            .bundle_icons = {"icons/icon.ico", "icons/icon.png"},
        },
    .cloud =
        {
            .auth_base_url = QUORVEL_CLOUD_AUTH_URL,
            .rest_base_url = QUORVEL_CLOUD_REST_URL,
            .trust_anchor_pem = cloud_trust_anchor_pem,
        },
};

}  // namespace

const AppConfiguration& app_configuration() {
    return configuration;
}

PackageIdentity package_identity() {
    return {.name = product_name,
            .version = version,
            .authors = "",
            .description = "",
            .package_name = "quorvel-desktop"};
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string policy;
    for (const auto& directive : security_policy) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        policy += ' ';
        policy += directive.sources;
        if (directive.name == "script-src") {
            for (const auto& hash : script_hashes) {
                policy += ' ';
                policy += hash;
            }
        }
    }
    return policy;
}

}  // namespace quorvel::app
