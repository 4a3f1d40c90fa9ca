#pragma once
// The request-path cases shared with the web harness (apps/desktop/web/test/asset-path-cases.json),
// with their name placeholders filled in from a table's keys.
#include <string>
#include <vector>

#include "quorvel/app/embedded_assets.hpp"

namespace quorvel::app::testing {

struct AssetCase {
    std::string id;
    std::string request;
    std::string serves;   // the key of the file it must yield
    bool policy = false;  // whether the answer carries the security policy
};

// Reads the shared cases; a placeholder whose name matches no key or more than one fails the test.
std::vector<AssetCase> load_asset_cases(const EmbeddedAssets& assets);

}  // namespace quorvel::app::testing
