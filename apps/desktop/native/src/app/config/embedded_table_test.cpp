// The table built into this program, held against the web build output it was generated from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "asset_cases.hpp"
#include "quorvel/app/asset_resolver.hpp"
#include "quorvel/app/configuration.hpp"
#include "quorvel/app/embedded_assets.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

// Maps each built file to its raw contents, keyed the way the table keys it: "assets/a.js" below
// the root becomes "/assets/a.js", with forward slashes on every platform.
std::map<std::string, std::string> built_files() {
    std::map<std::string, std::string> files;
    const fs::path root = QUORVEL_WEB_DIST;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps line endings untouched, which the byte-for-byte comparison depends on.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files["/" + fs::relative(entry.path(), root).generic_string()] = bytes.str();
    }
    return files;
}

// Takes its text by value, so the line-ending change stays out of the caller's copy.
std::string lf_hash(std::string text) {
    // Only the carriage return goes: in "a\r\nb" the match is at 1, erasing one character leaves
    // "a\nb", and the search resumes from there. A lone "\r" stays.
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    const auto digest = sha256({as_bytes(text)});
    return "'sha256-" + base64_encode(digest) + "'";
}

TEST(EmbeddedTable, HoldsEveryBuiltFileByteForByte) {
    const auto assets = embedded_assets();
    const auto built = built_files();
    // Equal counts, together with the lookup of every table key below, show that no built file is
    // absent from the table, provided the table repeats no key.
    ASSERT_EQ(assets.files.size(), built.size());
    ASSERT_FALSE(assets.files.empty());
    EXPECT_EQ(assets.files.front().key, "/index.html");
    for (const auto& file : assets.files) {
        const auto on_disk = built.find(std::string(file.key));
        ASSERT_NE(on_disk, built.end()) << file.key;
        auto bytes = decompress_file(file);
        // This has to stop the test on failure, since the next check dereferences the result.
        ASSERT_TRUE(bytes) << file.key << ": " << bytes.error().message;
        EXPECT_EQ(as_text(*bytes), on_disk->second) << file.key;
        EXPECT_EQ(file.served_size, on_disk->second.size()) << file.key;
    }
}

TEST(EmbeddedTable, ContentTypes) {
    const std::map<std::string, std::string> by_extension = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
    };
    // The loop binds to a member of the temporary table, which keeps that temporary alive until
    // the loop ends.
    for (const auto& file : embedded_assets().files) {
        const auto type = by_extension.find(fs::path(file.key).extension().string());
        // A file with an extension outside the map stops the test, so a new file type needs an
        // entry above. Only the last extension counts: "gsap.min.js" is looked up as ".js".
        ASSERT_NE(type, by_extension.end()) << "unexpected file type " << file.key;
        EXPECT_EQ(file.content_type, type->second) << file.key;
    }
}

TEST(EmbeddedTable, ScriptHashesOverTheLfFormInPolicyOrder) {
    const auto assets = embedded_assets();
    const auto built = built_files();
    std::string bundle;
    for (const auto& [key, bytes] : built) {
        // The bundle is recognised by prefix and suffix, since the middle of its name is left
        // open. If several files match, the last in key order is used.
        if (key.starts_with("/assets/index-") && key.ends_with(".js")) bundle = key;
    }
    ASSERT_FALSE(bundle.empty());
    std::vector<std::string> expected{lf_hash(built.at(bundle))};
    // The order here is the order the table must list after the bundle. A script absent from the
    // build is skipped rather than treated as an error.
    for (const char* key : {"/motion/v3-preview.js", "/motion/gsap.min.js", "/motion/v3-motion.js"}) {
        if (built.contains(key)) expected.push_back(lf_hash(built.at(key)));
    }
    std::vector<std::string> listed(assets.script_hashes.begin(), assets.script_hashes.end());
    EXPECT_EQ(listed, expected);
    // The prefix "'sha256-" is 8 characters, the Base64 form of a 32-byte digest 44, and the
    // closing quote 1, which makes 53.
    for (const auto& hash : listed) EXPECT_EQ(hash.size(), 53u) << hash;

    ASSERT_EQ(assets.page_script_hashes.size(), 1u);
    EXPECT_EQ(assets.page_script_hashes.front().key, "/index.html");
    // The page is listed but has no inline-script hashes, so an inline script whose hash entered
    // the table would fail here.
    EXPECT_TRUE(assets.page_script_hashes.front().hashes.empty());
}

TEST(EmbeddedTable, SharedPathCases) {
    const auto assets = embedded_assets();
    // Built from the shared script hashes alone and compared in full, so a changed directive order
    // or an extra hash also fails.
    const std::string policy = content_security_policy(assets.script_hashes);
    for (const auto& c : testing::load_asset_cases(assets)) {
        auto served = resolve_asset(assets, c.request);
        ASSERT_TRUE(served) << c.id << ": " << served.error().message;
        EXPECT_EQ(served->key, c.serves) << c.id;
        if (c.policy) {
            EXPECT_EQ(served->content_security_policy, policy) << c.id;
        } else {
            EXPECT_FALSE(served->content_security_policy) << c.id;
        }
    }
}

// The front end's size budget: what the program stores and what it serves.
TEST(EmbeddedTable, StaysWithinBudget) {
    // Both totals run over the whole table, so growth in one file can be offset by another. The
    // limits are inclusive.
    std::size_t stored = 0;
    std::size_t served = 0;
    for (const auto& file : embedded_assets().files) {
        stored += file.stored.size();
        served += file.served_size;
    }
    std::cout << "embedded front end: " << served << " bytes served, " << stored << " stored\n";
    EXPECT_LE(served, 493'018u);
    EXPECT_LE(stored, 147'663u);
}

}  // namespace
}  // namespace quorvel::app
