/*
 * Gathers the configuration, identity, page grants and bridge script around the caller's asset
 * table, whose files are not copied.
 */
#include "quorvel/app/app_context.hpp"

namespace quorvel::app {

AppContext build_app_context(EmbeddedAssets assets) {
    return AppContext{
        .configuration = app_configuration(),
        .package = package_identity(),
        .page_grants = page_grants(),
        .assets = assets,
        .bridge_script = shell_bridge_script(),
    };
}

}  // namespace quorvel::app
