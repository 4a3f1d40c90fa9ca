/*
 * Drives a running sync service from tests over HTTPS and looks into its database through libpq.
 * The environment variables are read into a ServiceEnvironment, from which the HTTPS client and
 * the database helpers each connect. Signing in chains several requests, from the mailed code
 * through the session cookie to the bearer that later function calls carry. Setup steps that go
 * wrong end the process with a message, while plain requests hand their status back for the test
 * to judge. One-off queries open a connection each; DatabaseConnection keeps one across
 * statements.
 */
#include "service_client.hpp"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace quorvel::sync::testing {
namespace {

// A step the tests cannot go on without.
[[noreturn]] void fail(const std::string& what) {
    // The abort ends the whole test process, not one test, so callers can treat the code after a
    // check as reached only on success.
    std::fprintf(stderr, "sync service test failure: %s\n", what.c_str());
    std::abort();
}

// An empty variable counts as missing, so a half-set environment stops here with the variable's
// name.
std::string required_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) fail(std::string(name) + " is not set: run this under scripts/sync-service.sh");
    return value;
}

// httplib's result is false when no reply came; status then stays 0, which differs from any HTTP
// status, and error carries the reason.
HttpReply reply_of(const httplib::Result& result) {
    HttpReply reply;
    if (!result) {
        reply.error = httplib::to_string(result.error());
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    return reply;
}

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The caller owns the connection and must end it with PQfinish; a failed attempt does not return.
PGconn* connect(const ServiceEnvironment& environment) {
    PGconn* connection = PQconnectdb(environment.database.c_str());
    if (PQstatus(connection) != CONNECTION_OK) fail(PQerrorMessage(connection));
    return connection;
}

// Parameters travel as text with no types given, so the server infers them, and SQL that needs a
// certain type casts it, as in $1::uuid. The pointers borrow from parameters, which outlives the
// call. A NULL cannot be passed this way.
PgResult execute(PGconn* connection, const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    return PgResult(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0),
                    PQclear);
}

// PGRES_COMMAND_OK covers statements that return no rows, such as an INSERT without RETURNING.
bool succeeded(const PgResult& result) {
    auto status = PQresultStatus(result.get());
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

std::string first_value(const PgResult& result) {
    if (PQntuples(result.get()) < 1 || PQgetisnull(result.get(), 0, 0)) return "";
    return PQgetvalue(result.get(), 0, 0);
}

// Keeps a result together with the connection that produced it. Members are destroyed in reverse
// order, so the result is cleared before the connection is finished.
struct Rows {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection{nullptr, PQfinish};
    PgResult result{nullptr, PQclear};
};

// Each call opens its own connection, so a statement commits by itself and no transaction or
// session setting carries over to the next; DatabaseConnection serves for that.
Rows run_query(const ServiceEnvironment& environment, const std::string& sql,
               const std::vector<std::string>& parameters) {
    Rows rows;
    rows.connection.reset(connect(environment));
    rows.result = execute(rows.connection.get(), sql, parameters);
    if (!succeeded(rows.result)) fail(sql + ": " + PQerrorMessage(rows.connection.get()));
    return rows;
}

}  // namespace

std::pair<std::string, int> host_and_port(const std::string& url) {
    auto colon = url.rfind(':');
    if (!url.starts_with("https://") || colon < 8 || colon + 1 == url.size() ||
        url.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        fail("not a gateway address: " + url);
    }
    return {url.substr(8, colon - 8), std::stoi(url.substr(colon + 1))};
}

ServiceEnvironment ServiceEnvironment::from_environment() {
    ServiceEnvironment environment;
    std::string urls = required_variable("QUORVEL_SYNC_URLS");
    for (std::size_t at = 0; at < urls.size();) {
        auto end = urls.find(' ', at);
        if (end == std::string::npos) end = urls.size();
        // A run of spaces gives empty pieces, which are skipped: "a  b" yields a and b.
        if (end > at) environment.urls.push_back(urls.substr(at, end - at));
        at = end + 1;
    }
    environment.ca_file = required_variable("QUORVEL_SYNC_CA");
    environment.admin_token = required_variable("QUORVEL_SYNC_ADMIN_TOKEN");
    environment.database = required_variable("QUORVEL_SYNC_DATABASE");
    return environment;
}

nlohmann::json HttpReply::json() const {
    // With exceptions turned off, a body that does not parse gives a discarded value, so callers
    // can test its type instead of catching.
    return nlohmann::json::parse(body, nullptr, false);
}

std::string HttpReply::header(const std::string& name) const {
    // The header map ignores case in names and may hold a name more than once; this gives one
    // value, headers_named() all of them.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

std::vector<std::string> HttpReply::headers_named(const std::string& name) const {
    std::vector<std::string> values;
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

// A gateway index past the list makes at() throw. The environment is copied, so the client does
// not depend on the caller's object staying alive.
ServiceClient::ServiceClient(const ServiceEnvironment& environment, std::size_t gateway)
    : environment_(environment),
      client_(host_and_port(environment.urls.at(gateway)).first,
              host_and_port(environment.urls.at(gateway)).second) {
    client_.set_ca_cert_path(environment_.ca_file.c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(10);
    client_.set_read_timeout(60);
    client_.set_write_timeout(60);
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
}

void ServiceClient::before_request() {
    auto now = std::chrono::steady_clock::now();
    // Idle time counts from the end of the last reply: if that was at 10 s, a request at 13 s
    // reuses the connection and one at 15 s opens a new one.
    if (now - last_request_ > std::chrono::seconds(4)) client_.stop();
    last_request_ = now;
}

HttpReply ServiceClient::get(const std::string& path, const httplib::Headers& headers) {
    before_request();
    auto reply = reply_of(client_.Get(path.c_str(), headers));
    // Stamped again after the reply, or a request that itself took 6 s would make its connection
    // look idle to the next.
    last_request_ = std::chrono::steady_clock::now();
    return reply;
}

HttpReply ServiceClient::post(const std::string& path, const std::string& body,
                              const httplib::Headers& headers, const std::string& content_type) {
    before_request();
    auto reply = reply_of(client_.Post(path.c_str(), headers, body, content_type.c_str()));
    last_request_ = std::chrono::steady_clock::now();
    return reply;
}

void ServiceClient::hook(const std::string& name, const nlohmann::json& body) {
    auto reply = post("/_test/" + name, body.dump(), {{"X-Quorvel-Admin-Token", environment_.admin_token}});
    // A missing reply has status 0 and so fails here too, with the transport error in the message.
    if (reply.status != 200)
        fail("hook " + name + " answered " + std::to_string(reply.status) + " " + reply.body + reply.error);
}

void ServiceClient::reset() {
    hook("reset", nlohmann::json::object());
}

void ServiceClient::set_clock_offset(std::int64_t ms) {
    hook("clock", {{"offsetMs", ms}});
}

std::vector<nlohmann::json> ServiceClient::mail_to(const std::string& email) {
    // The address is percent-encoded, since a plus sign or an ampersand in it would change the
    // query's meaning. The helper is from httplib's internal namespace, which may change between
    // its releases.
    auto reply = get("/_test/mail?to=" + httplib::detail::encode_query_param(email),
                     {{"X-Quorvel-Admin-Token", environment_.admin_token}});
    if (reply.status != 200) fail("mail hook answered " + std::to_string(reply.status) + reply.error);
    return reply.json()["messages"].get<std::vector<nlohmann::json>>();
}

// Takes the last message listed and returns its first run of exactly six digits. In "valid 10
// minutes: 482913" the run 10 is too short and is passed over; a run of eight is skipped whole,
// not cut down to six.
std::string ServiceClient::latest_code(const std::string& email) {
    auto messages = mail_to(email);
    if (messages.empty()) fail("no mail to " + email);
    std::string text = messages.back()["text"].get<std::string>();
    for (std::size_t at = text.find_first_of("0123456789"); at != std::string::npos;
         at = text.find_first_of("0123456789", at + 1)) {
        auto end = text.find_first_not_of("0123456789", at);
        if ((end == std::string::npos ? text.size() : end) - at == 6) return text.substr(at, 6);
        if (end == std::string::npos) break;
        at = end;
    }
    fail("no code in the mail to " + email);
}

// The counter separates addresses within this process, even across threads, and the six random
// hexadecimal digits separate runs against the same database.
std::string unique_email(std::string_view tag) {
    static std::atomic<int> counter{0};
    unsigned char bytes[6];
    RAND_bytes(bytes, sizeof bytes);
    std::string suffix;
    for (unsigned char b : bytes) suffix += "0123456789abcdef"[b % 16];
    return std::string(tag) + "-" + std::to_string(++counter) + "-" + suffix + "@example.com";
}

Account sign_in(ServiceClient& client, const std::string& email) {
    std::string auth(auth_path);
    auto sent = client.post(auth + "email-otp/send-verification-otp",
                            nlohmann::json{{"email", email}, {"type", "sign-in"}}.dump());
    if (sent.status != 200)
        fail("sending a code answered " + std::to_string(sent.status) + " " + sent.body + sent.error);
    // The code is read from the mail only after the request that sends it has answered 200.
    auto signed_in = client.post(auth + "sign-in/email-otp",
                                 nlohmann::json{{"email", email}, {"otp", client.latest_code(email)}}.dump());
    if (signed_in.status != 200)
        fail("signing in answered " + std::to_string(signed_in.status) + " " + signed_in.body);
    Account account;
    account.email = signed_in.json()["user"]["email"];
    account.id = signed_in.json()["user"]["id"];
    std::string set_cookie = signed_in.header("Set-Cookie");
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", the form a
    // Cookie header takes.
    account.cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto token = client.get(auth + "token", {{"Cookie", account.cookie}});
    if (token.status != 200) fail("the token answered " + std::to_string(token.status) + " " + token.body);
    account.bearer = "Bearer " + token.json()["token"].get<std::string>();
    return account;
}

Account another_session(ServiceClient& client, const Account& account) {
    // A cookie as the service makes them: the account id, ".", and 32 random bytes in base64url, of
    // which the session keeps the SHA-256.
    unsigned char secret[32];
    RAND_bytes(secret, sizeof secret);
    // 32 bytes make 44 base64 characters, and EVP_EncodeBlock writes a closing zero byte as well,
    // hence 45. Dropping the one padding sign leaves 43 characters.
    std::string text(45, '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), secret, sizeof secret)));
    while (text.ends_with('=')) text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The hash is taken over the base64url text, not the raw bytes, so text must have its final
    // form by now. The times are in milliseconds, which makes the lifetime 30 days. The insert is
    // committed when the call returns, so the token request below can find the session.
    query_value(client.environment(),
                "INSERT INTO sync_data.sessions (account_id, session_id, token_hash, created_at, expires_at)"
                " SELECT $1::uuid, gen_random_uuid(), sha256(convert_to($2, 'UTF8')), now, now + 2592000000"
                " FROM sync_private.now_ms() AS now",
                {account.id, text});
    Account other = account;
    other.cookie = "quorvel.session_token=" + account.id + "." + text;
    auto token = client.get(std::string(auth_path) + "token", {{"Cookie", other.cookie}});
    if (token.status != 200) fail("the token answered " + std::to_string(token.status) + " " + token.body);
    other.bearer = "Bearer " + token.json()["token"].get<std::string>();
    return other;
}

HttpReply call(ServiceClient& client, const Account& account, std::string_view function,
               const nlohmann::json& body) {
    return client.post(std::string(rpc_path) + std::string(function), body.dump(),
                       {{"Authorization", account.bearer}});
}

// Wraps action and data as the two named arguments of the one function that serves all sync
// actions.
HttpReply call_sync(ServiceClient& client, const Account& account, std::string_view action,
                    const nlohmann::json& data) {
    return call(client, account, "clipboard_sync_v3", {{"p_action", action}, {"p_data", data}});
}

nlohmann::json sample_envelope(std::size_t ciphertext_bytes) {
    std::string nonce(12, '\0');
    std::string ciphertext(ciphertext_bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size()));
    RAND_bytes(reinterpret_cast<unsigned char*>(ciphertext.data()), static_cast<int>(ciphertext.size()));
    auto base64 = [](const std::string& bytes) {
        // Room for the padded base64 and the zero byte EVP_EncodeBlock appends: 40 bytes need 4 *
        // 14 + 1 = 57, and the resize cuts back to the 56 written.
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
        text.resize(static_cast<std::size_t>(n));
        return text;
    };
    return {{"v", 1}, {"nonce", base64(nonce)}, {"ciphertext", base64(ciphertext)}};
}

std::string random_uuid() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Sets the version and variant bits of a random (version 4) UUID: 0xff becomes 0x4f here and
    // 0xbf in byte 8, whose first digit is thus one of 8, 9, a and b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    for (int n = 0; n < 16; ++n) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (n == 4 || n == 6 || n == 8 || n == 10) text += '-';
        text += "0123456789abcdef"[bytes[n] >> 4];
        text += "0123456789abcdef"[bytes[n] & 15];
    }
    return text;
}

std::string random_digest() {
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    std::string text;
    for (unsigned char b : bytes) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

std::string query_value(const ServiceEnvironment& environment, const std::string& sql,
                        const std::vector<std::string>& parameters) {
    // The temporary rows live until the end of this statement, by which time the value has been
    // copied into a string.
    return first_value(run_query(environment, sql, parameters).result);
}

std::vector<std::string> query_column(const ServiceEnvironment& environment, const std::string& sql,
                                      const std::vector<std::string>& parameters) {
    auto rows = run_query(environment, sql, parameters);
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(rows.result.get()); ++row)
        values.push_back(PQgetvalue(rows.result.get(), row, 0));
    return values;
}

DatabaseConnection::DatabaseConnection(const ServiceEnvironment& environment)
    : connection_(connect(environment), PQfinish) {}

std::string DatabaseConnection::value(const std::string& sql, const std::vector<std::string>& parameters) {
    // Runs on the object's own connection, so a BEGIN in one call stays open, with its locks,
    // until a later COMMIT or ROLLBACK or the object's end.
    auto result = execute(connection_.get(), sql, parameters);
    if (!succeeded(result)) fail(sql + ": " + PQerrorMessage(connection_.get()));
    return first_value(result);
}

std::string DatabaseConnection::error_state(const std::string& sql,
                                            const std::vector<std::string>& parameters) {
    auto result = execute(connection_.get(), sql, parameters);
    if (succeeded(result)) return "";
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    // Errors that libpq raises itself, such as a lost connection, carry no SQLSTATE; the
    // placeholder keeps them apart from the empty string of a success. Inside a transaction, a
    // failed statement makes the server refuse further ones until a rollback.
    return state ? state : "?????";
}

}  // namespace quorvel::sync::testing
