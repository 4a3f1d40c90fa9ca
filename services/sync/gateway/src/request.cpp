#include "request.hpp"

#include <algorithm>
#include <optional>

namespace quorvel::sync {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The decoded value of the first parameter of that name in a query string ("name" alone: empty).
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto end = query.find('&');
        std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        auto equals = pair.find('=');
        if (percent_decode(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string{} : percent_decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace

std::string Request::get_header_value(std::string_view name, std::size_t n) const {
    for (const auto& [key, value] : headers) {
        if (same_without_case(key, name) && n-- == 0) return value;
    }
    return {};
}

std::size_t Request::get_header_value_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
        return same_without_case(header.first, name);
    }));
}

bool Request::has_param(std::string_view name) const {
    return query_parameter(query, name).has_value();
}

std::string Request::get_param_value(std::string_view name) const {
    return query_parameter(query, name).value_or("");
}

bool is_json_media_type(std::string_view content_type) {
    auto end = content_type.find(';');
    if (!same_without_case(trim_space(content_type.substr(0, end)), "application/json")) return false;
    while (end != std::string_view::npos) {
        content_type.remove_prefix(end + 1);
        end = content_type.find(';');
        std::string_view parameter = trim_space(content_type.substr(0, end));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || equals == 0) return false;
        std::string_view value = parameter.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (same_without_case(parameter.substr(0, equals), "charset") && !same_without_case(value, "utf-8"))
            return false;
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
            decoded += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

}  // namespace quorvel::sync
