/*
 * Runs both readers over tables of texts, with the current text traced so that a failure names its
 * row. Cursor rows compare the parsed value or the exact error text. UUID rows compare only
 * whether the text is accepted.
 */
#include "cloud/sync/wire_readers.hpp"

#include <gtest/gtest.h>

namespace quorvel::desktop::cloud {
namespace {

TEST(WireReaders, CursorsAreDecimalWithAnOptionalPlus) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
        std::string_view error;
    };
    // The two 20-digit numbers sit on either side of the 64-bit limit. The last row is both too
    // large and ends in a letter, which pins the digit check as coming first.
    const std::vector<Case> cases{
        {"0", 0, ""},
        {"+42", 42, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"18446744073709551616", std::nullopt, reader_text::integer_too_large},
        {"", std::nullopt, reader_text::empty_integer},
        {"+", std::nullopt, reader_text::invalid_digit},
        {"-5", std::nullopt, reader_text::invalid_digit},
        {"1x", std::nullopt, reader_text::invalid_digit},
        {" 1", std::nullopt, reader_text::invalid_digit},
        {"99999999999999999999x", std::nullopt, reader_text::invalid_digit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_cursor_text(c.text);
        // ASSERT ends the test here, so neither the value nor the error is read from a result that
        // holds the other.
        if (c.value) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.value);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST(WireReaders, UuidsInTheirFourSpellings) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The refused rows are one digit short (35 characters), an underscore in place of the last
    // hyphen, a g among the digits, square brackets at the braced length of 38, and no text.
    const std::vector<Case> cases{
        {"6f9619ff-8b86-4011-b42d-00c04fc964ff", true},
        {"6F9619FF8B864011B42D00C04FC964FF", true},
        {"{6f9619ff-8b86-4011-b42d-00c04fc964ff}", true},
        {"urn:uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff", true},
        {"6f9619ff-8b86-4011-b42d-00c04fc964f", false},
        {"6f9619ff-8b86-4011-b42d_00c04fc964ff", false},
        {"6f9619ff-8b86-4011-b42d-00c04fc964fg", false},
        {"[6f9619ff-8b86-4011-b42d-00c04fc964ff]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_uuid(c.text).has_value(), c.valid);
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
