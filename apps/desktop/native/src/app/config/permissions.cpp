#include "quorvel/app/permissions.hpp"

#include <string>

namespace quorvel::app {
namespace {

// The shell's four event commands and two single window operations; nothing else of the shell.
constexpr PageGrant grants[] = {
    {"plugin:event|emit", "main"},      {"plugin:event|emit_to", "main"},
    {"plugin:event|listen", "main"},    {"plugin:event|unlisten", "main"},
    {"plugin:window|minimize", "main"}, {"plugin:window|start_dragging", "main"},
};

constexpr std::string_view shell_prefix = "plugin:";

std::unexpected<Error> refuse(std::string_view command, std::string_view why) {
    return fail(std::string(command) + " not allowed" + std::string(why));
}

}  // namespace

std::span<const PageGrant> page_grants() {
    return grants;
}

bool is_own_page(std::string_view url) {
    if (!url.starts_with(page_origin)) return false;
    const auto rest = url.substr(page_origin.size());
    // Only the origin itself or a path under it: "quorvel://localhost.example/" and
    // "quorvel://localhost:8080/" are other origins.
    return rest.empty() || rest.front() == '/';
}

Result<CommandRoute> check_shell_permission(std::string_view window_label, std::string_view page_url,
                                            std::string_view command) {
    if (!is_own_page(page_url)) return refuse(command, " from this page");
    if (!command.starts_with(shell_prefix)) return CommandRoute::program;
    for (const auto& grant : grants) {
        if (grant.command != command) continue;
        if (grant.window == window_label) return CommandRoute::shell;
        return refuse(command, " on window " + std::string(window_label));
    }
    return refuse(command, "");
}

Error command_not_found(std::string_view command) {
    return Error{"command " + std::string(command) + " not found", ErrorKind::not_found};
}

}  // namespace quorvel::app
