#pragma once
// The host parser: IPv6 in brackets, the opaque host of a non-special scheme, and for special
// schemes a domain (percent-decoded, then IDNA through ICU's UTS #46) or an IPv4 address when the
// domain ends in a number.
#include <string_view>

#include "links/url.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::links {

Result<UrlHost> parse_host(std::u32string_view input, bool opaque);

}  // namespace quorvel::links
