/*
 * Parses decimal text into a 64-bit number and checks the spelling of UUIDs, stopping at the first
 * rule broken. The UUID reader strips a prefix or braces, then passes each run of digits to one
 * hexadecimal check. Nothing is kept between calls.
 */
#include "cloud/sync/wire_readers.hpp"

#include <array>
#include <cctype>

namespace quorvel::desktop::cloud {
namespace {

bool is_hex(char c) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

Status hex_run(std::string_view text) {
    for (char c : text)
        if (!is_hex(c)) return fail(std::string(reader_text::uuid_character));
    return {};
}

}  // namespace

Result<std::uint64_t> read_cursor_text(std::string_view text) {
    if (text.empty()) return fail(std::string(reader_text::empty_integer));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(std::string(reader_text::invalid_digit));
    std::uint64_t value = 0;
    // Runs over the whole text before any arithmetic, so a long text with a stray character
    // reports the character, not the overflow.
    for (char c : text)
        if (c < '0' || c > '9') return fail(std::string(reader_text::invalid_digit));
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently: after
        // 1844674407370955161 a 5 still fits, a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return fail(std::string(reader_text::integer_too_large));
        value = value * 10 + digit;
    }
    return value;
}

Status read_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // 45 is the 9-character prefix plus the 36 of the hyphenated form; the prefix before 32 plain
    // digits fails on length.
    if (text.size() == 45 && text.substr(0, urn.size()) == urn) text.remove_prefix(urn.size());
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return fail(std::string(reader_text::uuid_character));
        text = text.substr(1, 36);
    }
    if (text.size() == 32) return hex_run(text);
    if (text.size() != 36) return fail(std::string(reader_text::uuid_length));
    constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};
    std::size_t from = 0;
    for (std::size_t at : hyphens) {
        if (text[at] != '-') return fail(std::string(reader_text::uuid_groups));
        if (auto run = hex_run(text.substr(from, at - from)); !run) return run;
        from = at + 1;
    }
    return hex_run(text.substr(from));
}

}  // namespace quorvel::desktop::cloud
