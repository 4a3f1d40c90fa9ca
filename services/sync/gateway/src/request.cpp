/*
 * Looks up headers and query parameters of a request and judges its media type. Headers are
 * searched in the order they came. The query string is kept raw and walked anew on each lookup,
 * and pairs are split before they are decoded, so an encoded "&" or "=" stays part of its name or
 * value. Lookups that return a string give an empty one for what is absent; the count and
 * has_param tell absent from empty.
 */
#include "request.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <optional>

namespace quorvel::sync {
namespace {

using boost::beast::iequals;

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The digit's value, 0 to 15, or -1 for any other character: 'F' gives 5 + 10 = 15.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Beast reads header values, not targets: the query string is read here. The decoded value of the first
// parameter of that name in a query string ("name" alone: empty).
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto end = query.find('&');
        std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        auto equals = pair.find('=');
        // The name is decoded as well, so "%74o=1" is found as "to". Only the first "=" splits:
        // "a=b=c" has the value "b=c".
        if (percent_decode(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string{} : percent_decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace

std::string Request::get_header_value(std::string_view name, std::size_t n) const {
    for (const auto& [key, value] : headers) {
        // n goes down only on a matching name, as && skips it otherwise. With n = 1 the first
        // match lowers it to 0 and the second is returned.
        if (iequals(key, name) && n-- == 0) return value;
    }
    return {};
}

std::size_t Request::get_header_value_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& header) { return iequals(header.first, name); }));
}

bool Request::has_param(std::string_view name) const {
    return query_parameter(query, name).has_value();
}

std::string Request::get_param_value(std::string_view name) const {
    return query_parameter(query, name).value_or("");
}

bool is_json_media_type(std::string_view content_type) {
    auto end = content_type.find(';');
    // The whole type is compared, so "application/jsonx" fails; without a ";" the substr takes all
    // the text.
    if (!iequals(trim_space(content_type.substr(0, end)), "application/json")) return false;
    if (end == std::string_view::npos) return true;
    // Beast's reader of parameters takes quoted values out of their quotes; a list it cannot read
    // further ends there.
    for (const auto& [name, value] : boost::beast::http::param_list(content_type.substr(end))) {
        // A bare "charset" has an empty value and is refused too; other parameters, such as q=1,
        // are ignored.
        if (iequals(name, "charset") && !iequals(value, "utf-8")) return false;
    }
    return true;
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '+') {
            decoded += ' ';
        } else if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
                   hex_digit(text[at + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, which is "A". The result is not decoded again: "%2541"
            // becomes "%41".
            decoded += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            // A broken "%" is copied alone and the next character is looked at afresh, so "%%41"
            // becomes "%A".
            decoded += text[at];
        }
    }
    return decoded;
}

}  // namespace quorvel::sync
