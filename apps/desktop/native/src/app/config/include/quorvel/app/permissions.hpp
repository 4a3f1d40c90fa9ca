#pragma once
// Which commands the page may send. Shell commands ("plugin:" + plugin + "|" + command) pass only
// when granted to the requesting window, and only from our own page; the program's own commands
// need no grant, and go to the command dispatcher, which answers names it does not know with
// command_not_found.
#include <span>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::app {

// Where the shell serves the embedded files: a request from any other page is refused.
inline constexpr std::string_view page_scheme = "quorvel";
inline constexpr std::string_view page_origin = "quorvel://localhost";

// One granted shell command: admitted for windows labelled `window`, from our own page, without
// scope.
struct PageGrant {
    std::string_view command;
    std::string_view window;
};

std::span<const PageGrant> page_grants();

enum class CommandRoute {
    shell,    // a granted shell command: the shell carries it out itself
    program,  // one of the program's own commands: hand it to the dispatcher
};

// Whether a command from the page in window `window_label`, currently showing `page_url`, may run,
// and who runs it. A refusal carries the shell's text naming the command.
Result<CommandRoute> check_shell_permission(std::string_view window_label, std::string_view page_url,
                                            std::string_view command);

// Whether `url` is a page served from our embedded files.
bool is_own_page(std::string_view url);

// The shell's answer to a command name that no command has.
Error command_not_found(std::string_view command);

}  // namespace quorvel::app
