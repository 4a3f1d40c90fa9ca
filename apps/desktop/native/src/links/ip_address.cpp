/*
 * Parses and writes the IPv4 and IPv6 addresses of URL hosts. The IPv4 functions share a dot
 * splitter and a number reader that takes three radixes, so the test for a numeric last label and
 * the parser agree on what a number is. IPv6 is read in one pass into eight 16-bit pieces, after
 * which the pieces behind a "::" are moved to the end. The parsers return no value for malformed
 * input.
 */
#include "links/ip_address.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "links/percent_encoding.hpp"

namespace quorvel::links {

namespace {

// Any value above this one is refused wherever it appears, so parts saturate here instead of
// overflowing.
constexpr std::uint64_t too_large = std::uint64_t{1} << 32;

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// result therefore has at least one element, which callers rely on when they use back().
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// A lone "0" is decimal, since a prefix needs two characters, while "0x" with nothing after it
// reads as 0. "08" fails, because 8 is no octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char raw : part) {
        const auto c = static_cast<unsigned char>(raw);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // Once at the cap the value stays there, and the cap times 16 plus 15 still fits in 64
        // bits, so a part of any length is read without overflow.
        value = std::min(value * radix + digit, too_large);
    }
    return value;
}

}  // namespace

bool ends_in_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Decimal digits count even when they are not a valid number: "09" fails as octal, yet it must
    // be true here so that the host is refused as an IPv4 address and not taken for a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

// "127.1" has two parts, so the last may fill three bytes: 1 plus 127 << 24 gives 0x7F000001, or
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills the 5 - n bytes that the parts before it leave.
    const std::uint64_t last = numbers.back();
    // A single part is held to 2^32, which is exactly the saturation value, so a capped number is
    // refused here.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// `piece` is the index of the next piece to fill. `compress` is the index just after the one zero
// piece that a "::" reserves; for "::1" both are 1 before the final digit is read.
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto end = input.size();

    if (p < end && input[p] == U':') {
        if (p + 1 >= end || input[p + 1] != U':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < end) {
        if (piece == 8) return std::nullopt;
        // The colon after a piece is consumed with that piece, so a colon here is the second of a
        // "::". A second "::" is refused, as the split of the zeros would be ambiguous.
        if (input[p] == U':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && p < end && is_ascii_hex_digit(input[p])) {
            value = value * 0x10 + static_cast<std::uint32_t>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (p < end && input[p] == U'.') {
            // A dotted IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // Steps back over the digits just read as hexadecimal, to read them again as decimal.
            // The address needs two pieces, hence at most six before it.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < end) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (input[p] == U'.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (p >= end || !is_ascii_digit(input[p])) return std::nullopt;
                while (p < end && is_ascii_digit(input[p])) {
                    const std::uint32_t number = input[p] - U'0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so a long run of digits stops before it can
                    // overflow.
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: "192.168" becomes 192 * 0x100 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (p < end && input[p] == U':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails, while "1::" goes on to
            // the compression branch.
            if (p >= end) return std::nullopt;
        } else if (p < end) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Swaps the pieces after the "::" to the end, last one first, leaving zeros in between. For
    // "1::2:3", `compress` is 2 and `piece` is 4, so two swaps move 3 to index 7 and 2 to index 6.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of zero pieces, when it is at least two long.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        // Starting `best` at 1 leaves a lone zero piece uncompressed, and the strict comparison
        // keeps the earlier of two equal runs.
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::"; only a run at the very start needs both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        // Building from the lowest digit up gives no leading zeros; a zero piece leaves the text
        // empty and is written as "0" below.
        for (std::uint16_t v = address[i]; v != 0; v >>= 4) piece.insert(piece.begin(), hex[v & 0xF]);
        out += piece.empty() ? "0" : piece;
        if (i != 7) out.push_back(':');
    }
    return out;
}

}  // namespace quorvel::links
