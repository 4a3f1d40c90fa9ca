#pragma once
// A client of a running sync service for its tests and benchmarks, found through the variables
// that scripts/sync-service.sh sets: HTTPS to one of its gateways, verified against the test CA,
// the test hooks with the admin token, and the database itself for what only it can show.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;  // libpq's PGconn

namespace quorvel::sync::testing {

struct ServiceEnvironment {
    std::vector<std::string> urls;  // https://127.0.0.1:PORT of each gateway
    std::string ca_file;
    std::string admin_token;
    std::string database;  // libpq connection string, as the database's superuser

    // Fails with a message naming the missing variable.
    static ServiceEnvironment from_environment();
};

// The host and port of a gateway's address (https://HOST:PORT).
std::pair<std::string, int> host_and_port(const std::string& url);

// One reply; status 0 when no reply came (then `error` says why).
struct HttpReply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string error;

    nlohmann::json json() const;  // discarded when the body is no JSON
    std::string header(const std::string& name) const;
    std::vector<std::string> headers_named(const std::string& name) const;
};

class ServiceClient {
  public:
    explicit ServiceClient(const ServiceEnvironment& environment, std::size_t gateway = 0);

    HttpReply get(const std::string& path, const httplib::Headers& headers = {});
    HttpReply post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                   const std::string& content_type = "application/json");

    // The test hooks. `hook` fails the test when the hook does not answer 200.
    void hook(const std::string& name, const nlohmann::json& body);
    void reset();
    void set_clock_offset(std::int64_t ms);
    std::vector<nlohmann::json> mail_to(const std::string& email);
    std::string latest_code(const std::string& email);  // the six digits of the newest mail

    const ServiceEnvironment& environment() const { return environment_; }

  private:
    // A gateway closes a connection kept alive without a request past its idle limit (30 s by
    // default, as low as 1 s if set so); one idle for 4 s is closed here first, so the next
    // request opens a new one instead of failing on the old.
    void before_request();

    ServiceEnvironment environment_;
    httplib::SSLClient client_;
    std::chrono::steady_clock::time_point last_request_{};
};

// An account signed in through the service's own paths, with a bearer for its functions.
struct Account {
    std::string email;
    std::string id;
    std::string cookie;  // the Cookie header value
    std::string bearer;  // the Authorization header value
};

// A fresh address no other test uses.
std::string unique_email(std::string_view tag);
// Sends a code, reads it from the mail sink, signs in and fetches a bearer; fails the test on
// any step that does not succeed.
Account sign_in(ServiceClient& client, const std::string& email);
// Another sign-in of the account, as of another device, with a session of its own and a bearer.
// Made in the database (the service sends an address one code a minute), on the service's clock.
Account another_session(ServiceClient& client, const Account& account);

inline constexpr std::string_view auth_path = "/neondb/auth/";
inline constexpr std::string_view rpc_path = "/neondb/rest/v1/rpc/";

// Posts a body to a REST function with the account's bearer.
HttpReply call(ServiceClient& client, const Account& account, std::string_view function,
               const nlohmann::json& body);
HttpReply call_sync(ServiceClient& client, const Account& account, std::string_view action,
                    const nlohmann::json& data);

// An envelope of the shape the clients seal (random bytes, not a real seal).
nlohmann::json sample_envelope(std::size_t ciphertext_bytes = 40);
// A random UUID in the lower-case hyphenated form the clients write.
std::string random_uuid();
// A random content digest: 64 lower-case hexadecimal digits.
std::string random_digest();

// One value of a query run on the database as its superuser (empty for NULL); fails the test on
// an error.
std::string query_value(const ServiceEnvironment& environment, const std::string& sql,
                        const std::vector<std::string>& parameters = {});
std::vector<std::string> query_column(const ServiceEnvironment& environment, const std::string& sql,
                                      const std::vector<std::string>& parameters = {});

// A connection of its own to the database, as its superuser, for a test that holds a transaction
// or a lock open while the service works.
class DatabaseConnection {
  public:
    explicit DatabaseConnection(const ServiceEnvironment& environment);

    // The statement's first value (empty for none or NULL); fails the test on an error.
    std::string value(const std::string& sql, const std::vector<std::string>& parameters = {});
    // The SQLSTATE of the statement's error, empty when it succeeded.
    std::string error_state(const std::string& sql, const std::vector<std::string>& parameters = {});

  private:
    std::unique_ptr<pg_conn, void (*)(pg_conn*)> connection_;
};

}  // namespace quorvel::sync::testing
