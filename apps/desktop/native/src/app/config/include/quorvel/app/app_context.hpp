#pragma once
// The context the desktop shell starts from: built once per process, before the shell exists, on
// the start-up thread, and never changed afterwards.
#include <span>
#include <string_view>

#include "quorvel/app/configuration.hpp"
#include "quorvel/app/embedded_assets.hpp"
#include "quorvel/app/permissions.hpp"

namespace quorvel::app {

struct AppContext {
    AppConfiguration configuration;
    PackageIdentity package;
    std::span<const PageGrant> page_grants;
    EmbeddedAssets assets;
    // Injected by the shell at document start into window "main": the page's end of the command
    // channel (apps/desktop/web/shell/ipc.js). No window icon or tray icon is configured here.
    std::string_view bridge_script;
};

// Builds the whole context from the fixed configuration and the table the caller hands in. It has
// no failure: every text it reads is fixed when the program is built.
AppContext build_app_context(EmbeddedAssets assets);

// The page's end of the command channel, as the shell injects it.
std::string_view shell_bridge_script();

}  // namespace quorvel::app
