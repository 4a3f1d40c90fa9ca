/*
 * Checks the support helpers against fixed expected values: digests, hex, UUIDs and Base64, then
 * Unicode text handling, then the replaceable clock. Random output has no fixed value, so UUIDs
 * are checked for form and for repeats instead.
 */
#include <gtest/gtest.h>

#include <set>

#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel {
namespace {

TEST(Crypto, Sha256AndHexOfKnownInputs) {
    EXPECT_EQ(to_hex(sha256({as_bytes("abc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Parts are concatenated: splitting the input differently gives the same digest.
    EXPECT_EQ(sha256({as_bytes("a"), as_bytes("bc")}), sha256({as_bytes("abc")}));
    // The existing "x" shows that to_hex appends, and 0x00 and 0x0f show that leading zeros are
    // kept.
    std::string out = "x";
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    to_hex(bytes, out);
    EXPECT_EQ(out, "x000fa0ff");
}

// The message is passed in two parts, so the test also covers joining them without a separator.
TEST(Crypto, HmacSha256MatchesRfc4231Case2) {
    EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, UuidV4FormAndUniqueness) {
    // Index 14 holds the version digit and index 19 the variant digit; the loop then requires
    // dashes at exactly four places and lowercase hex elsewhere.
    auto well_formed = [](const std::string& id) {
        if (id.size() != 36 || id[14] != '4' ||
            std::string_view("89ab").find(id[19]) == std::string_view::npos) {
            return false;
        }
        for (std::size_t i = 0; i < id.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (id[i] == '-')) return false;
            if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos)
                return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_TRUE(well_formed(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, Base64PaddingAndNoLineBreaks) {
    struct Case {
        std::string_view id, input, expected;
    } cases[] = {
        {"empty", "", ""},
        {"one", "f", "Zg=="},
        {"two", "fo", "Zm8="},
        {"three", "foo", "Zm9v"},
        {"high-bytes", "\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_encode(as_bytes(c.input)), c.expected) << c.id;
    // 1000 bytes encode to 1336 characters, far beyond the 64 or 76 at which line-wrapping
    // encoders break.
    std::string long_input(1000, 'x');
    EXPECT_EQ(base64_encode(as_bytes(long_input)).find('\n'), std::string::npos);
}

TEST(Unicode, TrimAndWhiteSpace) {
    EXPECT_EQ(trim_white_space("  ab  "), "ab");
    // Trimming removes the ideographic space, no-break space and paragraph separator at the ends,
    // but keeps the space between the letters.
    EXPECT_EQ(trim_white_space("\u3000\u00a0a b\u2029\n"), "a b");
    EXPECT_EQ(trim_white_space(" \t "), "");
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
    EXPECT_TRUE(contains_white_space("a\u0085b"));
    EXPECT_FALSE(contains_white_space("a\u200bb"));
}

TEST(Unicode, CollapseWhiteSpace) {
    struct Case {
        const char* id;
        std::string_view text, expected;
    } cases[] = {
        {"spaces-and-line-break", " foo \n  bar ", "foo bar"},
        {"unicode-white-space", "\u3000甲\u00a0\u2028乙\u0085", "甲 乙"},
        {"only-white-space", " \t\r\n\u3000", ""},
        {"empty", "", ""},
        {"zero-width-space-stays", "a\u200b b", "a\u200b b"},
        {"malformed-bytes-stay", "\xff  \xe4", "\xff \xe4"},
    };
    // A whole run becomes one ASCII space, whichever white space it held, and runs at either end
    // vanish; malformed bytes pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(collapse_white_space(c.text), c.expected) << c.id;
}

TEST(Unicode, NormalisationLowerCaseAndCounting) {
    EXPECT_EQ(to_nfkc("\uff21\uff11"), "A1");  // full-width letters and digits
    EXPECT_EQ(to_nfkc("\u3000"), " ");
    EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");  // capital sigma at a word's end becomes final sigma
    // Here the sigma starts the word, so it takes the ordinary form.
    EXPECT_EQ(to_lower_full("ΣΑ"), "σα");
    EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // full mapping, not the simple one
    // The emoji takes four bytes in UTF-8 but counts once: 2 + 2 + 1 = 5.
    EXPECT_EQ(code_point_count("中文ab😀"), 5u);
    EXPECT_EQ(first_code_points("中文ab", 3), "中文a");
    // A limit above the length returns the whole text.
    EXPECT_EQ(first_code_points("ab", 10), "ab");
}

TEST(Unicode, WellFormedUtf8) {
    using namespace std::string_view_literals;
    // The text is a string_view so that the sv literal keeps its zero character; a plain C string
    // would end at "a".
    struct Case {
        const char* id;
        std::string_view text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii-and-cjk", "HTML Format 富文本", true},
        {"astral", "😀", true},
        {"zero-character", "a\0b"sv, true},
        {"stray-continuation", "\x80", false},
        {"truncated", "\xe4\xb8", false},
        {"overlong-slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above-max", "\xf4\x90\x80\x80", false},
        {"latin-1", "caf\xe9", false},
    };
    // The surrogate bytes would decode to U+D800 and the "above-max" bytes to U+110000, one past
    // the last code point. The overlong pair would decode to a slash, which must be written as one
    // byte.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.id;
}

TEST(Clock, ManualClockReplacesTheSystemClockForItsScope) {
    std::int64_t before = now_ms();
    {
        ScopedManualClock clock(1'000);
        EXPECT_EQ(now_ms(), 1'000);
        clock->advance(10'000);
        EXPECT_EQ(now_ms(), 11'000);
    }
    // Were the manual clock still installed, this would read 11000, far below the system time
    // taken at the start.
    EXPECT_GE(now_ms(), before);
}

}  // namespace
}  // namespace quorvel
