#pragma once
// What the routes share: the reply they hand back, the context they run in, and the readers of a
// request's body, cookie, bearer and origin.
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "database.hpp"
#include "faults.hpp"
#include "mail.hpp"
#include "refusal.hpp"
#include "request.hpp"

namespace quorvel::sync {

struct Reply {
    int status = 200;
    std::string body;  // JSON
    std::vector<std::pair<std::string, std::string>> headers;
};

struct GatewayContext {
    const GatewayConfig& config;
    Database& database;
    Mailer& mailer;
    std::string signing_key;
    std::string admin_token;  // empty while the test hooks are off
    FaultRules faults;
};

using RouteHandler = std::function<Outcome<Reply>(GatewayContext&, const Request&)>;

struct Route {
    std::string method;     // "GET" or "POST"
    std::string pattern;    // the whole path, or a path ending in "*": any last segment there
    std::size_t body_cap;   // the largest request body it reads
    std::size_t reply_cap;  // never more than the clients read of this path
    bool faultable;         // whether fault rules apply (the hooks themselves are exempt)
    RouteHandler handler;
    bool sends_mail = false;  // runs on the workers of its own for a relay that may be slow
};

inline constexpr std::size_t kib = 1024;
inline constexpr std::size_t mib = 1024 * kib;
// The largest body any route reads; larger ones are refused with 413 before they are read whole.
inline constexpr std::size_t request_cap = mib;

inline constexpr std::string_view auth_base = "/neondb/auth";
inline constexpr std::string_view rpc_base = "/neondb/rest/v1/rpc/";

std::vector<Route> auth_routes();
std::vector<Route> rpc_routes();
std::vector<Route> hook_routes();

Reply json_reply(const nlohmann::json& body, int status = 200);
std::string refusal_body(const Refusal& refusal);

// A request that a page of another site makes (with the user's cookie, or a bearer it holds)
// carries that site's Origin; only this service's own (or a configured one) is let through.
// Programs that send none pass.
Outcome<void> check_origin(const GatewayContext& context, const Request& request);

// Refuses a body that does not say it is JSON (415).
Outcome<void> check_json_media_type(const Request& request);

// The body as a JSON object, after the JSON gate; a POST must say it sends JSON.
Outcome<nlohmann::json> object_body(const Request& request);
// The text of a string member, or a 400 that names it.
Outcome<std::string> string_member(const nlohmann::json& object, const char* name);
// Refuses members other than these.
Outcome<void> only_members(const nlohmann::json& object, std::initializer_list<std::string_view> names);
// A JSON object body of exactly these members, each a string: their texts in this order.
Outcome<std::vector<std::string>> string_body(const Request& request,
                                              std::initializer_list<std::string_view> names);

// The value of a cookie in the Cookie header; nullopt when absent.
std::optional<std::string> cookie_value(const Request& request, std::string_view name);
// The token of an "Authorization: Bearer" header.
Outcome<std::string> bearer_token(const Request& request);

}  // namespace quorvel::sync
