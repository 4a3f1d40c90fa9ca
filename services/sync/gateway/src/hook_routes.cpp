// The test hooks: only with test_hooks = on, only from loopback, only with the admin token. They
// read the mail sink, move the clock, end grants, set quotas, close the storage, serve an older
// revision of a shared entity again, set fault rules (and tell how many requests met them) and
// reset the whole service.
#include "crypto.hpp"
#include "http.hpp"

namespace quorvel::sync {
namespace {

// Parameters travel as text and the SQL casts them ($1::bigint, $1::uuid, $2::jsonb), so a handler
// has to check the form of a value first if a wrong one is to be a 400 rather than a failed
// statement. The result is cast to text as well, which is how the mail hook can put it into its
// reply.
constexpr Statement reset_statement{"hook_reset", "SELECT sync_testing.reset()::text"};
constexpr Statement clock_offset_statement{"hook_clock",
                                           "SELECT sync_testing.set_clock_offset($1::bigint)::text"};
constexpr Statement mail_statement{"hook_mail", "SELECT sync_testing.read_mail($1)::text"};
constexpr Statement grant_statement{"hook_grant", "SELECT sync_testing.end_grant($1, $2)::text"};
constexpr Statement quota_statement{"hook_quota",
                                    "SELECT sync_testing.set_quota($1::uuid, $2::bigint)::text"};
constexpr Statement storage_statement{"hook_storage",
                                      "SELECT sync_testing.set_storage_closed($1::boolean)::text"};
constexpr Statement replay_statement{"hook_replay",
                                     "SELECT sync_testing.replay_entity($1::uuid, $2::jsonb)::text"};

// Each hook handler calls this before it reads anything else of the request, so a refused caller
// changes nothing and learns nothing about its body. A new hook has to begin the same way, since
// hook() does not add the check to the route.
Outcome<void> check_caller(GatewayContext& context, const Request& request) {
    if (!is_loopback_address(request.remote_addr)) {
        return refuse(403, "FORBIDDEN", "The test hooks answer only on loopback");
    }
    // The comparison takes constant time so that the time of an answer does not tell how much of a
    // token matched.
    if (!equal_in_constant_time(request.get_header_value("X-Quorvel-Admin-Token"), context.admin_token)) {
        return refuse(403, "FORBIDDEN", "The admin token is missing or wrong");
    }
    return {};
}

// For hooks whose answer is only that they worked: the statement's result is dropped, and a
// failure of the call is returned in place of the ok. The span points into the caller's braced
// list, which lives until this call returns, so it must not be kept longer.
Outcome<Reply> run(GatewayContext& context, const Statement& statement,
                   std::initializer_list<Parameter> parameters) {
    QUORVEL_SYNC_TRY(context.database.call(statement, std::span(parameters.begin(), parameters.size())));
    return json_reply({{"ok", true}});
}

// A member that is an integer or null (nullopt).
Outcome<Parameter> optional_integer(const nlohmann::json& body, const char* name) {
    // An absent member and a null give the same nullopt, and the caller decides whether that is
    // allowed: clock refuses it, quota hands it on. A number written with a point or an exponent,
    // such as 2.0, is no integer to the parser and gets the 400.
    auto member = body.find(name);
    if (member == body.end() || member->is_null()) return Parameter{};
    if (!member->is_number_integer())
        return refuse(400, "INVALID_ARGUMENTS", std::string(name) + " must be an integer");
    return Parameter(std::to_string(member->get<std::int64_t>()));
}

Outcome<Reply> reset(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    // The fault rules live in this process, where the database's reset cannot reach them, so they
    // are cleared here. They go first and stay cleared even when the statement then fails.
    context.faults.replace({});
    return run(context, reset_statement, {});
}

Outcome<Reply> clock(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    QUORVEL_SYNC_TRY(only_members(body, {"offsetMs"}));
    QUORVEL_SYNC_TRY_ASSIGN(auto offset, optional_integer(body, "offsetMs"));
    // optional_integer lets null through, but the clock needs a number: {} and {"offsetMs":null}
    // both end here, while {"offsetMs":0} goes on, because the test is for presence and not for
    // zero.
    if (!offset) return refuse(400, "INVALID_ARGUMENTS", "offsetMs must be an integer");
    return run(context, clock_offset_statement, {offset});
}

Outcome<Reply> mail(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    if (!request.has_param("to")) return refuse(400, "INVALID_ARGUMENTS", "to is required");
    QUORVEL_SYNC_TRY_ASSIGN(
        auto messages,
        context.database.call(mail_statement, std::array{Parameter(request.get_param_value("to"))}));
    // The database's text goes into the reply unparsed, so the statement has to yield JSON. A null
    // result becomes an empty list: {"messages":[]}.
    return Reply{200, "{\"messages\":" + messages.value_or("[]") + "}", {}};
}

Outcome<Reply> end_grant(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    // string_body returns the texts in the order of the names given here, not of the body, so
    // members[0] is the grant for $1 and members[1] the end for $2 even when the client writes
    // "end" first.
    QUORVEL_SYNC_TRY_ASSIGN(auto members, string_body(request, {"grant", "end"}));
    return run(context, grant_statement, {members[0], members[1]});
}

Outcome<Reply> quota(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    QUORVEL_SYNC_TRY(only_members(body, {"account", "bytes"}));
    // Stays nullopt when account is absent or null. A text that is no UUID is refused before it
    // can fail in the ::uuid cast.
    Parameter account;
    if (auto member = body.find("account"); member != body.end() && !member->is_null()) {
        if (!member->is_string() || !is_uuid_text(member->get<std::string>())) {
            return refuse(400, "INVALID_ARGUMENTS", "account must be an account id or null");
        }
        account = member->get<std::string>();
    }
    QUORVEL_SYNC_TRY_ASSIGN(auto bytes, optional_integer(body, "bytes"));
    return run(context, quota_statement, {account, bytes});
}

Outcome<Reply> storage(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    QUORVEL_SYNC_TRY(only_members(body, {"closed"}));
    auto closed = body.find("closed");
    if (closed == body.end() || !closed->is_boolean())
        return refuse(400, "INVALID_ARGUMENTS", "closed must be a boolean");
    // The boolean is spelled out because parameters are text; $1::boolean reads the word back.
    return run(context, storage_statement, {closed->get<bool>() ? "true" : "false"});
}

Outcome<Reply> replay(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    QUORVEL_SYNC_TRY(only_members(body, {"account", "entity"}));
    QUORVEL_SYNC_TRY_ASSIGN(auto account, string_member(body, "account"));
    auto entity = body.find("entity");
    // The order of these tests matters: the member is looked up only once entity is known to be an
    // object. A missing inner "entity" is then added as null by operator[], fails the string test
    // and ends in the 400, so the added member never reaches the database.
    if (!is_uuid_text(account) || entity == body.end() || !entity->is_object() ||
        !(*entity)["entity"].is_string()) {
        return refuse(400, "INVALID_ARGUMENTS",
                      "the body must be {\"account\", \"entity\": an entity as pulled}");
    }
    // dump() throws on invalid UTF-8, but object_body has already passed this text through the
    // JSON gate, which refuses it.
    return run(context, replay_statement, {account, entity->dump()});
}

Outcome<Reply> faults(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    // The rules are parsed in full before any are replaced, so a refused body leaves the present
    // ones in force.
    QUORVEL_SYNC_TRY_ASSIGN(auto rules, parse_fault_rules(request.body));
    context.faults.replace(std::move(rules));
    return json_reply({{"ok", true}});
}

Outcome<Reply> faults_taken(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_caller(context, request));
    return json_reply({{"taken", context.faults.taken()}});
}

// The false exempts the hooks from the fault rules; otherwise a rule could hit the very route that
// is needed to lift it.
Route hook(std::string method, std::string path, RouteHandler handler) {
    return Route{std::move(method), "/_test/" + path, request_cap, mib, false, std::move(handler)};
}

}  // namespace

// A path may stand here twice with different methods: POST faults sets the rules and GET faults
// tells how many requests met them.
std::vector<Route> hook_routes() {
    return {
        hook("POST", "reset", reset),   hook("POST", "clock", clock),
        hook("GET", "mail", mail),      hook("POST", "grants", end_grant),
        hook("POST", "quota", quota),   hook("POST", "storage", storage),
        hook("POST", "faults", faults), hook("GET", "faults", faults_taken),
        hook("POST", "replay", replay),
    };
}

}  // namespace quorvel::sync
