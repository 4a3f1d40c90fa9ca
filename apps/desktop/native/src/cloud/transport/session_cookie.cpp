#include "cloud/transport/session_cookie.hpp"

namespace quorvel::desktop::cloud {

std::optional<std::string> session_cookie_of(const std::vector<std::string>& set_cookie_values) {
    std::optional<std::string> kept;
    for (const std::string& value : set_cookie_values) {
        std::string_view pair(value);
        pair = pair.substr(0, pair.find(';'));
        std::size_t equals = pair.find('=');
        // A cookie without "=", or with nothing after it (a deletion), is not a session.
        if (equals == std::string_view::npos || equals + 1 == pair.size()) continue;
        std::string_view name = pair.substr(0, equals);
        if (!name.ends_with(session_cookie_suffix)) continue;
        if (pair.find_first_of("\r\n") != std::string_view::npos) continue;
        kept = std::string(pair);
    }
    return kept;
}

}  // namespace quorvel::desktop::cloud
