/*
 * Pins down which commands a page may send, by comparing the grant table with a fixed list and
 * running a table of requests through check_shell_permission. Each request names a window, a page
 * address and a command, and expects one of two routes or a refusal. The page is judged first,
 * then the command's prefix, and only prefixed commands are held against the grants. A last test
 * keeps the error for unknown names distinct from a refusal.
 */
#include "quorvel/app/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::app {
namespace {

// The page address for cases where the page itself is not what is being tested.
constexpr std::string_view own = "quorvel://localhost/index.html";

TEST(Permissions, GrantsExactlySixShellCommandsToMain) {
    std::vector<std::string_view> commands;
    for (const auto& grant : page_grants()) {
        EXPECT_EQ(grant.window, "main") << grant.command;
        commands.push_back(grant.command);
    }
    // Whole-vector equality makes an added, removed or reordered grant fail, so this list has to
    // change together with the grant table.
    EXPECT_EQ(commands,
              (std::vector<std::string_view>{"plugin:event|emit", "plugin:event|emit_to",
                                             "plugin:event|listen", "plugin:event|unlisten",
                                             "plugin:window|minimize", "plugin:window|start_dragging"}));
}

TEST(Permissions, Admission) {
    // CommandRoute has no value for a refusal, which arrives as the error side of the result, so
    // the cases need an outcome type of their own.
    enum Outcome { shell, program, refused };
    struct Case {
        std::string_view id, window, url, command;
        Outcome outcome;
    } cases[] = {
        {"listen", "main", own, "plugin:event|listen", shell},
        {"unlisten", "main", own, "plugin:event|unlisten", shell},
        {"emit", "main", own, "plugin:event|emit", shell},
        {"emit-to", "main", own, "plugin:event|emit_to", shell},
        {"minimize", "main", own, "plugin:window|minimize", shell},
        {"drag", "main", own, "plugin:window|start_dragging", shell},
        {"origin-only", "main", "quorvel://localhost", "plugin:window|minimize", shell},
        {"page-with-query", "main", "quorvel://localhost/?motion=auto", "query_history", program},
        {"close", "main", own, "plugin:window|close", refused},
        {"resize", "main", own, "plugin:window|set_size", refused},
        {"app-version", "main", own, "plugin:app|version", refused},
        {"menu", "main", own, "plugin:menu|popup", refused},
        {"shortcut", "main", own, "plugin:global-shortcut|register", refused},
        {"unknown-plugin", "main", own, "plugin:nothing|here", refused},
        {"upper-case", "main", own, "PLUGIN:event|listen",
         program},  // not a shell name: the dispatcher refuses it
        {"other-window", "settings", own, "plugin:event|listen", refused},
        {"own-command", "main", own, "query_history", program},
        {"unknown-own-name", "main", own, "no_such_command", program},
        {"own-command-other-window", "other", own, "query_history", program},
        {"remote-page", "main", "https://example.com/", "query_history", refused},
        {"remote-shell-command", "main", "https://example.com/", "plugin:event|listen", refused},
        {"look-alike-host", "main", "quorvel://localhost.example.com/", "query_history", refused},
        {"other-port", "main", "quorvel://localhost:1420/", "query_history", refused},
        {"user-info", "main", "quorvel://localhost@example.com/", "query_history", refused},
        {"dev-server", "main", "http://localhost:1420/", "query_history", refused},
        {"no-page", "main", "", "query_history", refused},
        {"about-blank", "main", "about:blank", "plugin:event|listen", refused},
    };
    for (const auto& c : cases) {
        auto route = check_shell_permission(c.window, c.url, c.command);
        switch (c.outcome) {
            case shell:
                ASSERT_TRUE(route) << c.id << ": " << route.error().message;
                EXPECT_EQ(*route, CommandRoute::shell) << c.id;
                break;
            case program:
                ASSERT_TRUE(route) << c.id << ": " << route.error().message;
                // This route says only that the dispatcher gets the command, not that the command
                // exists: no_such_command passes here too.
                EXPECT_EQ(*route, CommandRoute::program) << c.id;
                break;
            case refused:
                ASSERT_FALSE(route) << c.id;
                // A substring search, because a reason may follow: "query_history not allowed from
                // this page" for a foreign page, but nothing after "not allowed" for a shell
                // command without a grant.
                EXPECT_NE(route.error().message.find(std::string(c.command) + " not allowed"),
                          std::string::npos)
                    << c.id << ": " << route.error().message;
                break;
        }
    }
}

TEST(Permissions, UnknownNamesGetNotFoundRatherThanARefusal) {
    const Error error = command_not_found("query_historyx");
    EXPECT_EQ(error.kind, ErrorKind::not_found);
    EXPECT_EQ(error.message, "command query_historyx not found");
    // The two texts must stay apart, so that a misspelt name does not read as a missing
    // permission.
    EXPECT_EQ(error.message.find("not allowed"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
