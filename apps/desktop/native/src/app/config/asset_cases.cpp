/*
 * Loads the shared request cases for the asset tests from a JSON file. Its names are first matched
 * by prefix and suffix against the table's keys, then put into the placeholders of each case, so
 * that the cases need not spell out full file names.
 */
#include "asset_cases.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorvel::app::testing {
namespace {

// Each search starts again at the front, so a key must not contain its own placeholder, or the
// loop would not end.
std::string fill_names(std::string text, const std::map<std::string, std::string>& names) {
    for (const auto& [name, key] : names) {
        const std::string placeholder = "{" + name + "}";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), key);
        }
    }
    return text;
}

}  // namespace

std::vector<AssetCase> load_asset_cases(const EmbeddedAssets& assets) {
    std::ifstream in(QUORVEL_ASSET_CASES);
    // EXPECT lets the function go on; the parser then throws on the empty text.
    EXPECT_TRUE(in) << "cannot read " << QUORVEL_ASSET_CASES;
    std::stringstream text;
    text << in.rdbuf();
    const auto document = nlohmann::json::parse(text.str());

    std::map<std::string, std::string> names;
    for (const auto& [name, affixes] : document.at("names").items()) {
        const auto prefix = affixes.at(0).get<std::string>();
        const auto suffix = affixes.at(1).get<std::string>();
        std::vector<std::string> matches;
        for (const auto& file : assets.files) {
            if (file.key.starts_with(prefix) && file.key.ends_with(suffix)) matches.emplace_back(file.key);
        }
        EXPECT_EQ(matches.size(), 1u) << "{" << name << "} must name exactly one key";
        // With several matches the first is used, but the test has already failed.
        if (!matches.empty()) names[name] = matches.front();
    }

    std::vector<AssetCase> cases;
    for (const auto& entry : document.at("cases")) {
        cases.push_back(
            {entry.at("id").get<std::string>(), fill_names(entry.at("request").get<std::string>(), names),
             fill_names(entry.at("serves").get<std::string>(), names), entry.at("policy").get<bool>()});
    }
    return cases;
}

}  // namespace quorvel::app::testing
