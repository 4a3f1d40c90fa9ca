// The configuration values that start-up needs. They are kept here, in one place, so the rest of
// the configuration (security policy, the page's permissions, the embedded files) joins them.
#include "app/context.hpp"

namespace quorvel::desktop {

namespace config {
constexpr const char* product_name = "Quorvel";
constexpr const char* version = "0.2.6";
constexpr const char* identifier = "com.quorvel.desktop";
constexpr const char* main_window = "main";
constexpr const char* main_url = "index.html";
constexpr std::uint32_t panel_width = 420;  // logical pixels
constexpr std::uint32_t panel_height = 460;
}  // namespace config

AppContext build_app_context() {
    platform::WindowSpec main;
    main.label = config::main_window;
    main.title = config::product_name;
    main.url = config::main_url;
    main.width = config::panel_width;
    main.height = config::panel_height;
    main.visible = false;  // start-up shows it through open_panel unless "--background" is given
    main.decorations = false;
    main.transparent = true;
    main.shadow = false;
    main.resizable = false;
    main.always_on_top = true;
    main.skip_taskbar = true;
    main.focused = true;

    AppContext context;
    context.shell.product_name = config::product_name;
    context.shell.version = config::version;
    context.shell.identifier = config::identifier;
    context.shell.windows.push_back(std::move(main));
    return context;
}

AppContext call_build_app_context() {
    return build_app_context();
}

}  // namespace quorvel::desktop
