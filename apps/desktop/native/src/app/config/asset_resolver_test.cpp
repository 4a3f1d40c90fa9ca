/*
 * Checks the way from a request path to a served file: decoding, the order in which keys are
 * tried, unpacking and the policy on HTML pages. A fixture table compresses its texts with the
 * real Brotli encoder, so the resolver works on true streams. Damaged entries and an empty table
 * cover the failures.
 */
#include "quorvel/app/asset_resolver.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "asset_cases.hpp"
#include "quorvel/app/configuration.hpp"

namespace quorvel::app {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value.
Bytes brotli(std::string_view text) {
    Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small table that owns its bytes; files are given as (key, content type, served text).
struct FixtureTable {
    struct Entry {
        std::string key, content_type, text;
    };
    // Deques, here and for entries, because the files hold views into their elements: growing a
    // deque at its end leaves those in place, while a growing vector could move them and leave
    // views dangling.
    std::deque<Bytes> stored;
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> script_hashes{"'sha256-bundle'", "'sha256-library'"};
    std::vector<std::string_view> page_hashes{"'sha256-inline'"};
    std::vector<PageScriptHashes> pages;
    std::deque<Entry> entries;

    explicit FixtureTable(std::initializer_list<Entry> list) {
        for (const auto& entry : list) add(entry);
        pages.push_back({"/index.html", page_hashes});
    }
    void add(Entry entry) {
        // The views must point at the kept copy, as the argument is gone once add returns.
        const auto& kept = entries.emplace_back(std::move(entry));
        const auto& bytes = stored.emplace_back(brotli(kept.text));
        files.push_back({kept.key, kept.content_type, kept.text.size(), bytes});
    }
    // Call it again after an add, which may move the files vector away from under an earlier
    // result.
    EmbeddedAssets assets() const { return {files, script_hashes, pages}; }
};

// Every name in the shared cases must match exactly one of these keys. The image is given its
// length, 10, because its two closing zero bytes would otherwise be cut off.
FixtureTable built_page() {
    return FixtureTable{
        {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Quorvel</title>"},
        {"/assets/index-Ab12Cd34.js", "text/javascript; charset=utf-8", "console.log(1)\n"},
        {"/assets/index-Ef56Gh78.css", "text/css; charset=utf-8", "body{margin:0}\n"},
        {"/assets/brand-icon-Ij90Kl12.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"/motion/gsap.min.js", "text/javascript; charset=utf-8", "window.gsap={};\n"},
        {"/motion/v3-motion.js", "text/javascript; charset=utf-8", "window.clipMotion={};\r\nvoid 0;\r\n"},
    };
}

TEST(AssetResolver, SharedPathCases) {
    const auto table = built_page();
    const auto assets = table.assets();
    const auto cases = testing::load_asset_cases(assets);
    // An empty list would let the loop pass without checking a thing.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto* found = find_asset(assets, c.request);
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->key, c.serves) << c.id;
        auto served = resolve_asset(assets, c.request);
        ASSERT_TRUE(served) << c.id << ": " << served.error().message;
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.id;
        EXPECT_EQ(served->content_type, found->content_type) << c.id;
    }
}

// Both /x and /x.html exist, to show that the exact key wins. There is no /docs.html, so /docs
// falls through to the third candidate, /docs/index.html.
TEST(AssetResolver, FallbacksInOrder) {
    FixtureTable table{
        {"/index.html", "text/html", "page"},      {"/about.html", "text/html", "about"},
        {"/docs/index.html", "text/html", "docs"}, {"/x", "application/octet-stream", "exact"},
        {"/x.html", "text/html", "x page"},        {"/中文.txt", "text/plain", "encoded name"},
    };
    struct Case {
        std::string_view id, request, key;
    } cases[] = {
        {"html-extension", "/about", "/about.html"},
        {"folder-index", "/docs", "/docs/index.html"},
        {"folder-index-slash", "/docs/", "/docs/index.html"},
        {"exact-first", "/x", "/x"},
        {"exact-html", "/x.html", "/x.html"},
        {"utf8-escapes", "/%E4%B8%AD%E6%96%87.txt", "/中文.txt"},
        {"no-leading-slash", "about", "/about.html"},
        {"last-resort", "/nothing/here", "/index.html"},
    };
    for (const auto& c : cases) {
        const auto* found = find_asset(table.assets(), c.request);
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->key, c.key) << c.id;
    }
}

TEST(AssetResolver, ServesExactBytesAndPolicyOnHtmlOnly) {
    const auto table = built_page();
    const auto assets = table.assets();

    auto page = resolve_asset(assets, "/");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(as_text(page->body), "<!doctype html><title>Quorvel</title>");
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    // The table's shared hashes come before the page's own, and the order counts because the whole
    // policy text is compared.
    const std::string_view hashes[] = {"'sha256-bundle'", "'sha256-library'", "'sha256-inline'"};
    EXPECT_EQ(page->content_security_policy, content_security_policy(hashes));

    // Served as stored, CR LF and all.
    auto motion = resolve_asset(assets, "/motion/v3-motion.js");
    ASSERT_TRUE(motion) << motion.error().message;
    EXPECT_EQ(as_text(motion->body), "window.clipMotion={};\r\nvoid 0;\r\n");
    EXPECT_FALSE(motion->content_security_policy);

    auto brand = resolve_asset(assets, "/assets/brand-icon-Ij90Kl12.png");
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->body.size(), 10u);
    EXPECT_EQ(brand->content_type, "image/png");
}

// After a malformed escape, reading goes on with the very next character: in "%%41" the first sign
// is copied and "%41" still becomes "A".
TEST(AssetResolver, PercentDecoding) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"%41", "A"},   {"%2f%2F", "//"}, {"%4", "%4"},       {"%zz", "%zz"}, {"a%", "a%"},
        {"%%41", "%A"}, {"%4g1", "%4g1"}, {"100%25", "100%"}, {"", ""},       {"%E4%B8%AD", "中"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(AssetResolver, DamagedStreamsFailThatRequestOnly) {
    auto table = built_page();
    const std::string text = "a longer text that compresses to more than a few bytes, repeated, repeated";
    table.add({"/good.js", "text/javascript", text});
    const Bytes good = brotli(text);

    const Bytes cut(good.begin(), good.end() - 2);
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // One thing is wrong in each case: the first three keep the true size, while the last two keep
    // the good stream and record a size one byte off.
    struct Case {
        std::string_view id;
        ByteView stored;
        std::size_t served_size;
    } cases[] = {
        {"cut-short", cut, text.size()},
        {"bytes-after-stream", trailing, text.size()},
        {"not-brotli", garbage, text.size()},
        {"larger-than-recorded", good, text.size() - 1},
        {"smaller-than-recorded", good, text.size() + 1},
    };
    for (const auto& c : cases) {
        // The last file is /good.js, since add appends; the page's entry stays untouched and must
        // still resolve.
        table.files.back().stored = c.stored;
        table.files.back().served_size = c.served_size;
        auto served = resolve_asset(table.assets(), "/good.js");
        ASSERT_FALSE(served) << c.id;
        EXPECT_NE(served.error().message.find("Brotli"), std::string::npos)
            << c.id << ": " << served.error().message;
        EXPECT_TRUE(resolve_asset(table.assets(), "/")) << c.id;
    }
}

// In an empty table even the last candidate finds nothing, so the lookup gives null and resolving
// reports not_found.
TEST(AssetResolver, TableWithoutPageFails) {
    EXPECT_EQ(find_asset(EmbeddedAssets{}, "/"), nullptr);
    auto served = resolve_asset(EmbeddedAssets{}, "/");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace quorvel::app
