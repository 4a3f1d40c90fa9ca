// The REST functions: the bearer decides the account, the body goes to the function as it came
// (after the JSON gate), as a bound parameter; the function checks every member itself.
#include "bearer.hpp"
#include "http.hpp"
#include "json_gate.hpp"

namespace quorvel::sync {
namespace {

struct Function {
    std::string_view name;
    Statement statement;
    std::size_t reply_cap;  // what the clients read of its replies
    bool anonymous;         // whether an anonymous bearer may call it; also: its failures are
                            // {"error", "message"} and its p_raw is a JSON text that passes the gate
};

constexpr Function functions[] = {
    {"clipboard_sync_v3",
     {"clipboard_sync_v3",
      "SELECT sync_api.clipboard_sync_v3($1::uuid, $2::uuid, $3::bigint, $4::jsonb)::text"},
     mib,
     false},
    {"clipboard_devices_v2",
     {"clipboard_devices_v2",
      "SELECT sync_api.clipboard_devices_v2($1::uuid, $2::uuid, $3::bigint, $4::jsonb)::text"},
     mib,
     false},
    {"clipboard_metadata_v1",
     {"clipboard_metadata_v1",
      "SELECT sync_api.clipboard_metadata_v1($1::uuid, $2::uuid, $3::bigint, $4::jsonb)::text"},
     2 * mib,
     false},
    // Pairing serves phones and signed-out desktops too; its requests are signed, and it finds the
    // account from the pairing, not from the bearer.
    {"clipboard_pairing_v2",
     {"clipboard_pairing_v2",
      "SELECT sync_api.clipboard_pairing_v2($1::uuid, $2::uuid, $3::bigint, $4::jsonb)::text"},
     2 * mib,
     true},
};

// The signed body inside a pairing request passes the same gate as every body, so the service
// and the signer read the same members from it.
Outcome<void> check_signed_body(const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return {};
    auto raw = json.find("p_raw");
    if (raw == json.end() || !raw->is_string()) return {};
    return check_json_text(raw->get<std::string>());
}

Outcome<Reply> call_function(const Function& function, GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto token, bearer_token(request));
    QUORVEL_SYNC_TRY_ASSIGN(auto bearer, read_bearer(context.signing_key, token));
    if (bearer.role == BearerRole::anonymous && !function.anonymous) {
        return refuse(403, "ANONYMOUS_NOT_ALLOWED", "This function needs a signed-in account");
    }
    QUORVEL_SYNC_TRY(check_json_media_type(request));
    QUORVEL_SYNC_TRY(check_json_text(request.body));
    if (function.anonymous) QUORVEL_SYNC_TRY(check_signed_body(request.body));
    Parameter account, session;
    if (bearer.role == BearerRole::user) {
        account = bearer.subject;
        session = bearer.session;
    }
    const Parameter parameters[] = {account, session, std::to_string(bearer.expires_at), request.body};
    QUORVEL_SYNC_TRY_ASSIGN(auto reply, context.database.call(function.statement, parameters));
    if (!reply) return internal_failure();
    return Reply{200, std::move(*reply), {}};
}

Outcome<Reply> unknown_function(GatewayContext&, const Request&) {
    return refuse(404, "FUNCTION_NOT_FOUND", "This service does not offer that function");
}

}  // namespace

std::vector<Route> rpc_routes() {
    std::vector<Route> routes;
    for (const auto& function : functions) {
        routes.push_back(
            Route{"POST", std::string(rpc_base) + std::string(function.name), request_cap, function.reply_cap,
                  true, [&function](GatewayContext& context, const Request& request) {
                      auto outcome = call_function(function, context, request);
                      if (outcome || !function.anonymous) return outcome;
                      // The pairing clients read the code from "error".
                      const auto& refusal = outcome.error();
                      return Outcome<Reply>(json_reply(
                          {{"error", refusal.code}, {"message", refusal.message}}, refusal.status));
                  }});
    }
    routes.push_back(Route{"POST", std::string(rpc_base) + "*", request_cap, kib, true, unknown_function});
    return routes;
}

}  // namespace quorvel::sync
