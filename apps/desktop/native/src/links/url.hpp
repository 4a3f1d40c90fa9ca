#pragma once
// Absolute URLs as web browsers read them (the WHATWG URL Standard's basic URL parser with no base
// URL), so that a link the program opens is the link the browser will show. The parser takes any
// bytes; text that is not UTF-8 is read with U+FFFD for each malformed sequence, as a browser
// decodes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/error.hpp"

namespace quorvel::links {

enum class HostKind {
    domain,  // an ASCII domain after IDNA processing
    ipv4,
    ipv6,
    opaque,  // the host of a non-special scheme, percent-encoded as written
    empty,   // "file:///x", "foo://"
};

struct UrlHost {
    HostKind kind = HostKind::domain;
    std::string text;  // the host's serialization ("example.com", "127.0.0.1", "[::1]")
    friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

// Every component is held in its serialized, percent-encoded ASCII form.
struct Url {
    std::string scheme;  // lower case, without the ":"
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    std::optional<std::uint16_t> port;       // none when absent or the scheme's default port
    std::vector<std::string> path;           // the segments, unless the path is opaque
    std::optional<std::string> opaque_path;  // "mailto:a@b" has the opaque path "a@b"
    std::optional<std::string> query;        // without the "?"
    std::optional<std::string> fragment;     // without the "#"

    // ftp, file, http, https, ws and wss: the schemes with an authority and their own rules.
    bool special() const;
    friend bool operator==(const Url&, const Url&) = default;
};

// The URL of `text`, or a failure naming what the standard refuses in it.
Result<Url> parse_absolute_url(std::string_view text);

// The URL's serialization (its href); always ASCII, and it parses again to the same URL.
std::string serialize(const Url& url);

}  // namespace quorvel::links
