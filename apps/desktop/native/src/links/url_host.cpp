/*
 * Turns the host text of a URL into a UrlHost or an error. parse_host picks the path: a leading
 * "[" means IPv6, an opaque host is only checked and percent-encoded, and other text is
 * percent-decoded and handed to domain_to_ascii. The IPv4 test runs on the ASCII result of that
 * step, so it sees the digits and dots that IDNA mapping gives and not the ones that were typed.
 * The ICU handle behind the mapping is opened on first need and shared by later calls.
 */
#include "links/url_host.hpp"

#include <unicode/uidna.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "links/ip_address.hpp"
#include "links/percent_encoding.hpp"

namespace quorvel::links {

namespace {

// Never allowed in a host: they end or split a URL's parts, or are white space.
bool is_forbidden_host_code_point(char32_t c) {
    // The length is given because the literal starts with NUL: without it the view would end there
    // and match nothing.
    return std::u32string_view(U"\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::u32string_view::npos;
}

// Not in a domain either: no control character and no "%" survives percent-decoding and IDNA.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as browsers apply it to hosts: nontransitional (ß and ς stay themselves), the bidi and
// joiner rules checked, and not the STD3 rules, so "_" and other ASCII symbols pass.
const UIDNA* host_idna() {
    // A function-local static is set up once, even when threads race. A failed opening is kept
    // too: later calls then get null again and do not retry.
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        std::unique_ptr<UIDNA, IdnaCloser> owned(opened);
        if (U_FAILURE(status)) owned.reset();
        return owned;
    }();
    return idna.get();
}

// Hyphens anywhere and the DNS lengths (empty labels, long labels and names) are not checked for
// hosts; every other error of ICU's processing refuses the domain.
constexpr std::uint32_t unchecked_idna_errors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Tells whether a label starts with "xn--" in either case. In "a.XN--b" the labels start at 0 and
// 2, and the second one matches.
bool has_ace_label(const std::u32string& domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        std::size_t dot = domain.find(U'.', start);
        if (dot == std::u32string::npos) dot = domain.size();
        // The length test comes first, so the four reads stay inside the label.
        if (dot - start >= 4 && ascii_lower(domain[start]) == U'x' &&
            ascii_lower(domain[start + 1]) == U'n' && domain[start + 2] == U'-' &&
            domain[start + 3] == U'-') {
            return true;
        }
        start = dot + 1;
    }
    return false;
}

// Plain ASCII without an "xn--" label never reaches ICU, so such hosts work even when the handle
// could not be opened. An "xn--" label has to go through, because its Punycode must be decoded and
// checked.
Result<std::string> domain_to_ascii(const std::u32string& domain) {
    std::string ascii;
    const bool plain_ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
    if (plain_ascii && !has_ace_label(domain)) {
        // What UTS #46 does to such a domain: lower-case its letters.
        for (char32_t c : domain) ascii.push_back(static_cast<char>(ascii_lower(c)));
    } else {
        const UIDNA* idna = host_idna();
        if (!idna) return fail("IDNA is not available");
        std::u16string source;
        for (char32_t c : domain) {
            if (c < 0x10000) {
                source.push_back(static_cast<char16_t>(c));
            } else {
                // ICU reads UTF-16, so a code point above U+FFFF becomes a surrogate pair: U+1F600
                // turns into D83D DE00.
                source.push_back(static_cast<char16_t>(U16_LEAD(c)));
                source.push_back(static_cast<char16_t>(U16_TRAIL(c)));
            }
        }
        if (source.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("the host is too long");
        std::u16string dest(source.size() * 4 + 64, u'\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        auto length = uidna_nameToASCII(idna, source.data(), static_cast<std::int32_t>(source.size()),
                                        dest.data(), static_cast<std::int32_t>(dest.size()), &info, &status);
        // On overflow ICU returns the length it needs, and the second call gets exactly that. The
        // status must be cleared first, since ICU functions return at once when it already holds a
        // failure.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            dest.assign(static_cast<std::size_t>(length), u'\0');
            info = UIDNA_INFO_INITIALIZER;
            status = U_ZERO_ERROR;
            length = uidna_nameToASCII(idna, source.data(), static_cast<std::int32_t>(source.size()),
                                       dest.data(), static_cast<std::int32_t>(dest.size()), &info, &status);
        }
        // The status tells whether the call worked, while info.errors holds what is wrong with the
        // domain itself. Both have to be looked at.
        if (U_FAILURE(status) || (info.errors & ~unchecked_idna_errors) != 0) {
            return fail("the host is not a valid domain name");
        }
        dest.resize(static_cast<std::size_t>(length));
        for (char16_t c : dest) {
            if (c >= 0x80) return fail("the host is not a valid domain name");
            ascii.push_back(static_cast<char>(c));
        }
    }
    // Tested after the mapping, because text can vanish in it: a host made only of soft hyphens
    // ends up empty.
    if (ascii.empty()) return fail("the host is empty");
    // The check has to follow the decoding: "a%2Fb" arrives here as "a/b" and is refused for its
    // slash.
    for (char c : ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail("the host holds a character that no host may hold");
        }
    }
    return ascii;
}

}  // namespace

// The bracket test comes before the opaque one, so every scheme reads "[...]" as IPv6.
Result<UrlHost> parse_host(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == U'[') {
        if (input.size() < 2 || input.back() != U']') return fail("the IPv6 address has no closing bracket");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail("the IPv6 address is not valid");
        return UrlHost{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    if (opaque) {
        std::string text;
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c))
                return fail("the host holds a character that no host may hold");
            // An opaque host is not decoded or lower-cased: "B%C3%BC" stays as it is.
            append_percent_encoded(text, c, EncodeSet::c0_control);
        }
        return UrlHost{text.empty() ? HostKind::empty : HostKind::opaque, text};
    }
    std::string bytes;
    // Percent-decoding works on bytes, so the code points go back to UTF-8 first. "ü" and "%C3%BC"
    // then give the same domain.
    for (char32_t c : input) append_utf8(bytes, c);
    auto ascii = domain_to_ascii(decode_utf8(percent_decode(bytes)));
    if (!ascii) return std::unexpected(ascii.error());
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return fail("the host ends in a number but is no IPv4 address");
        return UrlHost{HostKind::ipv4, serialize_ipv4(*address)};
    }
    return UrlHost{HostKind::domain, std::move(*ascii)};
}

}  // namespace quorvel::links
