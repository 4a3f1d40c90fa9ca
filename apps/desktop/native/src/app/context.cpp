// The shell's window list is taken from the configuration, so its values live in one place.
#include "app/context.hpp"

#include <cmath>

#include "quorvel/app/embedded_assets.hpp"

namespace quorvel::desktop {

namespace {

// Copies the texts into owned strings and carries over only the options assigned here; the rest of
// WindowConfig, such as centered or background, does not reach the shell through this function.
platform::WindowSpec window_spec(const app::WindowConfig& window, std::string_view title) {
    platform::WindowSpec spec;
    spec.label = std::string(window.label);
    // A window without a title of its own shows the fallback, which the caller sets to the product
    // name.
    spec.title = std::string(window.title.empty() ? title : window.title);
    spec.url = std::string(window.url);
    // Rounds to the nearest whole pixel, so 360.5 becomes 361 where a plain cast would give 360.
    // Sizes must not be negative, as the target type is unsigned.
    spec.width = static_cast<std::uint32_t>(std::lround(window.width));
    spec.height = static_cast<std::uint32_t>(std::lround(window.height));
    spec.visible = window.visible;  // start-up shows it through open_panel unless "--background"
    spec.decorations = window.decorations;
    spec.transparent = window.transparent;
    spec.shadow = window.shadow;
    spec.resizable = window.resizable;
    spec.always_on_top = window.always_on_top;
    spec.skip_taskbar = window.skip_taskbar;
    spec.focused = window.focused;
    return spec;
}

}  // namespace

AppContext build_app_context() {
    // The configuration part comes first because everything in the shell part is derived from it.
    // The app:: qualifier selects the other function of the same name; without it the call would
    // not match this one's empty parameter list.
    AppContext context{.config = app::build_app_context(app::embedded_assets()), .shell = {}};
    const app::AppIdentity& identity = context.config.configuration.identity;
    context.shell.product_name = std::string(identity.product_name);
    context.shell.version = std::string(identity.version);
    context.shell.identifier = std::string(identity.identifier);
    // Windows not marked for start-up are left out of the shell's list, and the others keep their
    // configured order.
    for (const app::WindowConfig& window : context.config.configuration.windows)
        if (window.created_at_startup)
            context.shell.windows.push_back(window_spec(window, identity.product_name));
    return context;
}

AppContext call_build_app_context() {
    return build_app_context();
}

}  // namespace quorvel::desktop
