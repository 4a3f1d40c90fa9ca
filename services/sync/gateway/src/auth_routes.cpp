// The authentication paths: e-mail codes, sign-in, the session and its bearers, sign-out.
#include "bearer.hpp"
#include "crypto.hpp"
#include "http.hpp"

namespace quorvel::sync {
namespace {

// The session cookie: the account id, ".", and 32 random bytes in base64url; the database keeps
// only the SHA-256 of the random part, looked up under the account.
constexpr std::string_view cookie_name = "quorvel.session_token";
// Sign-in and sign-out both append these attributes. A browser replaces a cookie only when name,
// domain and path match, so a Path changed in one place alone would leave the old cookie standing
// after sign-out.
constexpr std::string_view cookie_attributes = "; Path=/neondb/auth; HttpOnly; Secure; SameSite=Lax";
constexpr std::size_t auth_body_cap = 16 * kib;
// The clients read the session and token replies under a 32 KiB cap.
constexpr std::size_t auth_reply_cap = 32 * kib;

// Parameters travel as text and are cast inside the SQL. Each result is cast to text as well,
// because call_json parses it as JSON.
constexpr Statement issue_code_statement{"issue_code", "SELECT sync_auth.issue_code($1, $2)::text"};
constexpr Statement withdraw_code_statement{"withdraw_code",
                                            "SELECT sync_auth.withdraw_code($1, $2::bigint)::text"};
constexpr Statement sign_in_statement{"sign_in", "SELECT sync_auth.sign_in($1, $2, $3::bytea)::text"};
constexpr Statement get_session_statement{"get_session",
                                          "SELECT sync_auth.get_session($1::uuid, $2::bytea)::text"};
constexpr Statement end_session_statement{"end_session",
                                          "SELECT sync_auth.end_session($1::uuid, $2::bytea)::text"};
constexpr Statement clock_statement{"clock", "SELECT sync_auth.now_ms()::text"};

// Three results must be told apart: a failed database call returns its own error, an SQL NULL
// becomes a JSON null, and text that does not parse becomes an internal failure. Callers therefore
// still have to handle null.
Outcome<nlohmann::json> call_json(GatewayContext& context, const Statement& statement,
                                  std::initializer_list<Parameter> parameters) {
    QUORVEL_SYNC_TRY_ASSIGN(
        auto text, context.database.call(statement, std::span(parameters.begin(), parameters.size())));
    if (!text) return nlohmann::json(nullptr);
    // The false turns exceptions off, so malformed text comes back as a discarded value, which the
    // next line tests.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded()) return internal_failure();
    return json;
}

struct SessionCookie {
    std::string account;
    std::string token_hash;  // bytea parameter text
};

// Gives nothing for a missing cookie and for a malformed one alike, so callers treat both as not
// signed in and the database sees only well-formed values.
std::optional<SessionCookie> session_cookie(const Request& request) {
    auto value = cookie_value(request, cookie_name);
    // A UUID text is 36 characters, and 32 bytes are 256 bits, which take 43 base64url characters
    // without padding: 80 in all with the dot. The size is tested first, so index 36 exists when
    // it is read.
    if (!value || value->size() != 36 + 1 + 43 || (*value)[36] != '.') return std::nullopt;
    std::string account = value->substr(0, 36);
    std::string secret = value->substr(37);
    if (!is_uuid_text(account) || !decode_base64url(secret)) return std::nullopt;
    // The hash covers the 43 characters as written, not the 32 bytes they decode to. sign_in
    // hashes its token the same way, and the two must stay alike or no stored session would be
    // found. The \x prefix is PostgreSQL's hex form of bytea.
    SessionCookie cookie{account, "\\x" + to_hex(sha256(secret))};
    wipe(secret);
    wipe(*value);
    return cookie;
}

// The session of the request's cookie as the database has it, or null.
Outcome<nlohmann::json> current_session(GatewayContext& context, const Request& request) {
    auto cookie = session_cookie(request);
    // Without a usable cookie the answer is null at once, with no database call.
    if (!cookie) return nlohmann::json(nullptr);
    return call_json(context, get_session_statement, {cookie->account, cookie->token_hash});
}

// Builds a refusal as an ordinary Reply instead of an error, so that the caller can still add
// headers to it, as send_code does with Retry-After.
Reply refusal_reply(int status, const char* code, const char* message) {
    return Reply{status, refusal_body(Refusal{status, code, message}), {}};
}

// The code is stored before it is mailed, so a code that reaches the user is already known to the
// database. Each way out after the code is drawn wipes it.
Outcome<Reply> send_code(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto members, string_body(request, {"email", "type"}));
    const auto& email = members[0];
    if (members[1] != "sign-in") return refuse(400, "INVALID_ARGUMENTS", "type must be sign-in");
    QUORVEL_SYNC_TRY_ASSIGN(auto code, random_code());
    auto issued = call_json(context, issue_code_statement, {email, code});
    if (!issued) {
        wipe(code);
        return std::unexpected(issued.error());
    }
    // A JSON null from call_json turns into an object when it is indexed here. Its outcome is then
    // null, matches none of the names below and ends as an internal failure.
    const auto& outcome = (*issued)["outcome"];
    if (outcome == "INVALID_EMAIL") {
        wipe(code);
        return refuse(400, "INVALID_EMAIL", "The service does not accept this e-mail address");
    }
    if (outcome == "TOO_SOON") {
        wipe(code);
        auto wait_ms = (*issued)["retryAfterMs"].get<std::int64_t>();
        Reply reply = refusal_reply(429, "TOO_MANY_ATTEMPTS", "A code was sent less than a minute ago");
        // Rounded up to whole seconds, so that a client that waits this long is not early: 59,001
        // ms gives 60, and 1 ms gives 1 rather than 0.
        reply.headers.emplace_back("Retry-After", std::to_string((wait_ms + 999) / 1000));
        return reply;
    }
    if (outcome != "SENT") {
        wipe(code);
        return internal_failure();
    }
    // The mail goes to the address as the database returned it, not as the request spelled it, and
    // the withdrawal below names the same one.
    auto address = (*issued)["email"].get<std::string>();
    auto sent = context.mailer.send(login_code_mail(address, code));
    wipe(code);
    if (!sent) {
        // Taken back, so the user can ask for a new code at once instead of after a minute.
        (void)call_json(context, withdraw_code_statement,
                        {address, std::to_string((*issued)["sentAt"].get<std::int64_t>())});
        // The caller gets the mailer's error whether or not the withdrawal worked.
        return std::unexpected(sent.error());
    }
    return json_reply({{"success", true}});
}

// Trades an e-mailed code for a session. The token leaves the gateway in the cookie alone: the
// database receives its hash, and the reply body carries just the user.
Outcome<Reply> sign_in(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto members, string_body(request, {"email", "otp"}));
    const auto& email = members[0];
    auto& code = members[1];
    // Drawn before the code is checked, because the code and the new session's hash go to the
    // database in one call. If the code is refused, the token is simply dropped.
    QUORVEL_SYNC_TRY_ASSIGN(auto secret, random_bytes(32));
    std::string token = base64url(secret);
    wipe(secret);
    auto result = call_json(context, sign_in_statement, {email, code, "\\x" + to_hex(sha256(token))});
    wipe(code);
    if (!result) {
        wipe(token);
        return std::unexpected(result.error());
    }
    const auto& outcome = (*result)["outcome"];
    if (outcome != "OK") {
        wipe(token);
        if (outcome == "INVALID_OTP") return refuse(400, "INVALID_OTP", "The code is not right");
        if (outcome == "OTP_EXPIRED") return refuse(400, "OTP_EXPIRED", "The code has expired");
        if (outcome == "TOO_MANY_ATTEMPTS") {
            return refuse(429, "TOO_MANY_ATTEMPTS", "The code was tried too often; ask for a new one");
        }
        return internal_failure();
    }
    const auto& user = (*result)["user"];
    // The account id comes first because the session is looked up under it. session_cookie takes
    // this text apart again and relies on the id being 36 characters long.
    std::string cookie = std::string(cookie_name) + "=" + user["id"].get<std::string>() + "." + token;
    wipe(token);
    Reply reply = json_reply({{"user", user}});
    // 2,592,000 seconds are 30 days.
    reply.headers.emplace_back("Set-Cookie", cookie + "; Max-Age=2592000" + std::string(cookie_attributes));
    wipe(cookie);
    return reply;
}

// Having no session is a normal answer here, a JSON null, whereas token refuses with 401. The
// session's id is left out of the reply.
Outcome<Reply> get_session(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto session, current_session(context, request));
    if (session.is_null()) return json_reply(nullptr);
    return json_reply(
        {{"user", session["user"]}, {"session", {{"expiresAt", session["session"]["expiresAt"]}}}});
}

// Turns the cookie's session into a short-lived bearer. The role keeps its default, user, so
// sign_bearer also writes the session id.
Outcome<Reply> token(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto session, current_session(context, request));
    if (session.is_null()) return refuse(401, "UNAUTHORIZED", "Not signed in");
    Bearer bearer;
    bearer.subject = session["user"]["id"].get<std::string>();
    bearer.session = session["session"]["id"].get<std::string>();
    // The time comes from the database, whose clock also judges the expiry, so a gateway clock
    // that is off does no harm. Milliseconds are cut to seconds: 1,800,000,000,999 gives
    // 1,800,000,000, and the bearer expires at 1,800,000,900.
    bearer.issued_at = session["now"].get<std::int64_t>() / 1000;
    bearer.expires_at = bearer.issued_at + user_bearer_seconds;
    return json_reply({{"token", sign_bearer(context.signing_key, bearer)}});
}

// Needs no cookie. The database is asked just for its clock, for the same reason as in token.
Outcome<Reply> anonymous_token(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto now, call_json(context, clock_statement, {}));
    Bearer bearer;
    bearer.role = BearerRole::anonymous;
    // read_bearer accepts nothing but a UUID as subject, so an anonymous bearer gets a random one.
    QUORVEL_SYNC_TRY_ASSIGN(bearer.subject, random_uuid());
    bearer.issued_at = now.get<std::int64_t>() / 1000;
    bearer.expires_at = bearer.issued_at + anonymous_bearer_seconds;
    return json_reply({{"token", sign_bearer(context.signing_key, bearer)}});
}

// Succeeds without a valid cookie too, and still clears whatever the browser holds. If the
// database call fails, the error returns before the cookie is cleared, so the client can try again
// with it.
Outcome<Reply> sign_out(GatewayContext& context, const Request& request) {
    QUORVEL_SYNC_TRY(check_origin(context, request));
    QUORVEL_SYNC_TRY_ASSIGN(auto body, object_body(request));
    // The body must be a JSON object without members.
    QUORVEL_SYNC_TRY(only_members(body, {}));
    if (auto cookie = session_cookie(request)) {
        QUORVEL_SYNC_TRY(call_json(context, end_session_statement, {cookie->account, cookie->token_hash}));
    }
    Reply reply = json_reply({{"success", true}});
    // Max-Age=0 makes the browser drop the cookie at once.
    reply.headers.emplace_back("Set-Cookie",
                               std::string(cookie_name) + "=; Max-Age=0" + std::string(cookie_attributes));
    return reply;
}

// Puts auth_base and a slash before the path, so paths are given without a leading slash. The same
// body and reply caps go to each route built here.
Route auth_route(std::string method, std::string_view path, RouteHandler handler) {
    return Route{std::move(method),
                 std::string(auth_base) + "/" + std::string(path),
                 auth_body_cap,
                 auth_reply_cap,
                 true,
                 std::move(handler)};
}

}  // namespace

std::vector<Route> auth_routes() {
    // Built apart from the list because it alone sets sends_mail.
    Route send = auth_route("POST", "email-otp/send-verification-otp", send_code);
    send.sends_mail = true;
    return {
        std::move(send),
        auth_route("POST", "sign-in/email-otp", sign_in),
        auth_route("GET", "get-session", get_session),
        auth_route("GET", "token", token),
        auth_route("GET", "token/anonymous", anonymous_token),
        auth_route("POST", "sign-out", sign_out),
    };
}

}  // namespace quorvel::sync
