#pragma once
// A request as the routes see it: read whole by the server, its header names compared without
// case, its query string decoded on demand.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sync {

struct Request {
    std::string method;
    std::string path;   // the target up to "?", as sent (no decoding, no normalising)
    std::string query;  // the target after "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remote_addr;  // the peer's address, e.g. "127.0.0.1" or "::1"

    // The value of the n-th header of that name; empty when there is none.
    std::string get_header_value(std::string_view name, std::size_t n = 0) const;
    std::size_t get_header_value_count(std::string_view name) const;
    // A parameter of the query string, percent-decoded ("+" is a space); the first of its name.
    bool has_param(std::string_view name) const;
    std::string get_param_value(std::string_view name) const;
};

// Whether a Content-Type names JSON: application/json, compared without case; a charset
// parameter, if there is one, must be UTF-8 (the only encoding of JSON between systems).
bool is_json_media_type(std::string_view content_type);

// "%41" and "+" decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quorvel::sync
