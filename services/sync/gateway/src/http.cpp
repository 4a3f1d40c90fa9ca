/*
 * Turns requests into checked values and results into JSON text for the route handlers. The
 * readers build on each other: string_body uses object_body, only_members and string_member, and
 * object_body in turn checks the media type and the JSON gate before it parses. The first check
 * that fails gives the refusal, and the later ones do not run. No state is kept between calls.
 */
#include "http.hpp"

#include <algorithm>

#include "json_gate.hpp"

namespace quorvel::sync {

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default one would throw
// while the reply is being built.
Reply json_reply(const nlohmann::json& body, int status) {
    return Reply{status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

std::string refusal_body(const Refusal& refusal) {
    return nlohmann::json{{"code", refusal.code}, {"message", refusal.message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Outcome<void> check_origin(const GatewayContext& context, const Request& request) {
    std::string origin = request.get_header_value("Origin");
    // The whole origin is compared, scheme and port included: the same host over http, or on a
    // port that Host does not name, counts as foreign unless it is configured.
    if (origin.empty() || origin == "https://" + request.get_header_value("Host")) return {};
    const auto& trusted = context.config.trusted_origins;
    if (std::find(trusted.begin(), trusted.end(), origin) != trusted.end()) return {};
    return refuse(403, "INVALID_ORIGIN", "Requests from this origin are not accepted");
}

Outcome<void> check_json_media_type(const Request& request) {
    if (!is_json_media_type(request.get_header_value("Content-Type"))) {
        return refuse(415, "UNSUPPORTED_MEDIA_TYPE", "The body must be sent as application/json");
    }
    return {};
}

Outcome<nlohmann::json> object_body(const Request& request) {
    QUORVEL_SYNC_TRY(check_json_media_type(request));
    QUORVEL_SYNC_TRY(check_json_text(request.body));
    // parse() throws on a malformed text, so the gate has to come first. It also lets arrays and
    // bare values through, which is why [] is refused only on the next line.
    auto body = nlohmann::json::parse(request.body);
    if (!body.is_object()) return refuse(400, "INVALID_ARGUMENTS", "the body must be a JSON object");
    return body;
}

Outcome<std::string> string_member(const nlohmann::json& object, const char* name) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) {
        return refuse(400, "INVALID_ARGUMENTS", std::string(name) + " must be a string");
    }
    return member->get<std::string>();
}

// Looks only for surplus members; a missing one is for string_member or the caller to notice.
Outcome<void> only_members(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
    for (const auto& [key, value] : object.items()) {
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            // The name is cut to 40 bytes to keep the message short. A character cut in half does
            // no harm, as refusal_body replaces broken UTF-8.
            return refuse(400, "INVALID_ARGUMENTS", "unexpected member " + key.substr(0, 40));
        }
    }
    return {};
}

Outcome<std::vector<std::string>> string_body(const Request& request,
                                              std::initializer_list<std::string_view> names) {
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    QUORVEL_SYNC_TRY(only_members(body, names));
    std::vector<std::string> texts;
    for (auto name : names) {
        QUORVEL_SYNC_TRY_ASSIGN(auto text, string_member(body, std::string(name).c_str()));
        texts.push_back(std::move(text));
    }
    return texts;
}

std::optional<std::string> cookie_value(const Request& request, std::string_view name) {
    // A request may carry several Cookie headers; they are searched in order and the first match
    // wins.
    for (std::size_t n = 0; n < request.get_header_value_count("Cookie"); ++n) {
        std::string text = request.get_header_value("Cookie", n);
        std::string_view header = text;
        while (!header.empty()) {
            auto end = header.find(';');
            std::string_view pair = header.substr(0, end);
            header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
            while (pair.starts_with(' ')) pair.remove_prefix(1);
            // The '=' has to follow at once, so a search for "sid" passes over "sid2=x". In "a=1;
            // sid=x" the second pair loses its leading space and gives "x", while "sid=" gives an
            // empty text and not nullopt.
            if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
                return std::string(pair.substr(name.size() + 1));
            }
        }
    }
    return std::nullopt;
}

Outcome<std::string> bearer_token(const Request& request) {
    std::string header = request.get_header_value("Authorization");
    if (header.empty()) return refuse(401, "UNAUTHORIZED", "A bearer token is required");
    // "Bearer " is 7 characters, so a header of just that length holds no token. The scheme is
    // matched with its exact case.
    if (!header.starts_with("Bearer ") || header.size() == 7) {
        return refuse(401, "INVALID_TOKEN", "The bearer token is not valid");
    }
    return header.substr(7);
}

}  // namespace quorvel::sync
