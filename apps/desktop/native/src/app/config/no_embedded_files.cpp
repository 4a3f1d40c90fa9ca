// The table of a program built without the web front end (QUORVEL_WEB_FILES=OFF): nothing to serve.
#include "quorvel/app/embedded_assets.hpp"

namespace quorvel::app {

EmbeddedAssets embedded_assets() {
    return {};
}

}  // namespace quorvel::app
