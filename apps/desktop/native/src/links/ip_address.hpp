#pragma once
// IP addresses in URL hosts. IPv4 takes every form browsers take: one to four parts, each decimal,
// octal ("0" prefix) or hexadecimal ("0x" prefix), the last part filling the bytes left over
// ("http://0x7f.1/" is 127.0.0.1). IPv6 takes "::" compression and a dotted IPv4 tail.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::links {

using Ipv6Address = std::array<std::uint16_t, 8>;

// Whether a domain's last label (a trailing dot set aside) is a number, which makes the whole
// domain an IPv4 address or a failure.
bool ends_in_number(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view domain);
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces as "::",
// without brackets.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace quorvel::links
