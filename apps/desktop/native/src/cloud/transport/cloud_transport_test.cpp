// The transport against a loopback HTTPS server with a CA of its own.
#include "cloud/transport/cloud_transport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cloud/cloud_test_support.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/curl_transfer.hpp"
#include "cloud/transport/testing/tls_server.hpp"
#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CloudFixture;
using testing::TlsServer;

// A success is wrapped in "<value ...>", so a test that expected an error fails with the returned
// JSON in its message. An empty object gives "<value {}>".
std::string error_text(const Result<JsonValue>& result) {
    return result ? "<value " + compact_json(*result) + ">" : result.error().message;
}

// Builds the fallback text of read_cloud_json, which is what a failed status gives when its body
// holds no known code or message.
std::string http_failure(int status) {
    return std::string(reply_text::request_failed_head) + std::to_string(status) +
           std::string(reply_text::request_failed_tail);
}

// What libcurl itself makes of a request to `origin` under the blocking client's settings, trusting
// `ca_pem`: its code, and the text the client then fails with.
struct CurlVerdict {
    CURLcode code = CURLE_OK;
    std::string text;
};

// Runs one request directly on an easy handle, so that a test can see the curl code which the
// transport hides behind its "unreachable" text.
CurlVerdict curl_verdict(const std::string& origin, const std::string& ca_pem) {
    initialize_curl();
    CURL* easy = curl_easy_init();
    CurlVerdict verdict;
    {
        // The inner block ends the transfer's life before the handle it prepared is cleaned up.
        CurlTransfer transfer;
        HttpRequest request;
        request.url = origin + "/neondb/auth/get-session";
        // This has to be EXPECT and not ASSERT: an ASSERT returns without a value, which a
        // function with a result cannot do.
        EXPECT_TRUE(transfer.prepare(easy, std::move(request), blocking_client_settings(ca_pem)));
        verdict.code = curl_easy_perform(easy);
        HttpOutcome outcome = transfer.finish(verdict.code);
        if (!outcome) verdict.text = outcome.error().message;
    }
    curl_easy_cleanup(easy);
    return verdict;
}

// Joins a simulated world, a loopback HTTPS server and one runtime signed in to that server. Tests
// register their handlers first and then call runtime(), whose first call starts the server if it
// has no port yet and builds the runtime from its endpoints. Later calls return the same runtime,
// so its cookie and token carry over within a test.
class TransportTest : public ::testing::Test {
  protected:
    TransportTest() { std::filesystem::create_directories(fixture.world.data_folder()); }

    // A runtime signed in as `owner` that talks to the server (started on first use).
    CloudRuntime& runtime() {
        if (!runtime_) {
            // The server must be running before its endpoints are read, because they depend on the
            // port it was given.
            if (!server.port()) server.start();
            Secrets session = testing::enabled_session();
            runtime_.emplace(fixture.make_runtime(session, server.endpoints()));
        }
        return *runtime_;
    }

    // Answers `path` of the auth service with a fixed status, body and headers.
    void answer(const std::string& path, int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Captured by copy, since the handler runs on the server's side long after answer() has
        // returned and its parameters are gone.
        server.http().Get("/neondb/auth/" + path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            for (const auto& [name, value] : headers) res.set_header(name, value);
            res.set_content(body, "application/json");
        });
    }

    CloudFixture fixture;
    TlsServer server;
    // Declared last and therefore destroyed first, while the fixture and the server it was built
    // from still exist.
    std::optional<CloudRuntime> runtime_;
};

// Walks read_cloud_json through a real transfer: the cap at its exact edge, each mapped code and
// message, and near misses that must fall back to the status text.
TEST_F(TransportTest, RepliesWithinTheCapAndTheServiceErrors) {
    // Two quotes and 1,048,574 letters make exactly 1,048,576 bytes, the largest body still
    // accepted. The next cases add a space, which keeps the JSON valid, so that only the size can
    // be the reason for the refusal.
    const std::string mebibyte = "\"" + std::string(default_reply_cap - 2, 'a') + "\"";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;  // empty: the value is the body's
    };
    // The order of the checks shows in the pairs: an oversized body with status 500 reports the
    // size and not the status, and a known error code with status 200 is returned as a plain
    // value.
    const std::vector<Case> cases{
        {"1 MiB", 200, mebibyte, ""},
        {"1 MiB and a byte", 200, mebibyte + " ", std::string(reply_text::too_large)},
        {"1 MiB and a byte on an error status", 500, mebibyte + " ", std::string(reply_text::too_large)},
        {"too many attempts", 429, R"({"code":"TOO_MANY_ATTEMPTS","message":"x"})",
         std::string(reply_text::too_many_attempts)},
        {"the same body with 200", 200, R"({"code":"TOO_MANY_ATTEMPTS"})", ""},
        {"a wrong code", 400, R"({"code":"INVALID_OTP"})", std::string(reply_text::bad_code)},
        {"an expired code", 400, R"({"code":"OTP_EXPIRED"})", std::string(reply_text::bad_code)},
        {"an invalid code", 401, R"({"code":"INVALID_VERIFICATION_CODE"})",
         std::string(reply_text::bad_code)},
        {"the quota", 507, R"({"code":"QUOTA","message":"Cloud quota reached"})",
         std::string(reply_text::quota)},
        {"the project quota", 400, R"({"message":"Project cloud quota reached"})",
         std::string(reply_text::quota)},
        {"the quota in lower case", 400, R"({"message":"cloud quota reached"})", http_failure(400)},
        {"a code that is no text", 429, R"({"code":["TOO_MANY_ATTEMPTS"]})", http_failure(429)},
        {"an HTML page", 500, "<html><body>oops</body></html>", http_failure(500)},
        {"nothing", 404, "", http_failure(404)},
        {"an empty success", 200, "", std::string(reply_text::invalid)},
        {"a success that is no JSON", 200, "{\"a\":", std::string(reply_text::invalid)},
    };
    // Each case gets a path of its own, and all are registered before the first runtime() call
    // starts the server.
    for (std::size_t i = 0; i < cases.size(); ++i)
        answer("case" + std::to_string(i), cases[i].status, cases[i].body);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto reply = auth_request(runtime(), "case" + std::to_string(i));
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            // The value is compared in its compact form, so the body of a successful case must
            // itself be written compactly and with sorted keys.
            EXPECT_EQ(compact_json(*reply), c.body);
        } else {
            EXPECT_EQ(error_text(reply), c.error);
        }
    }
}

TEST_F(TransportTest, RedirectsAreNotFollowed) {
    // Atomic because the handler would count on a server thread while the test reads the counter
    // on its own.
    std::atomic<int> followed{0};
    answer("moved", 302, R"({"moved":true})", {{"Location", "/neondb/auth/target"}});
    server.http().Get("/neondb/auth/target", [&](const httplib::Request&, httplib::Response& res) {
        ++followed;
        res.set_content("{}", "application/json");
    });
    // A 302 lies outside 200 to 299, so its valid JSON body is not returned; having neither code
    // nor message, it gives the plain status text.
    EXPECT_EQ(error_text(auth_request(runtime(), "moved")), http_failure(302));
    EXPECT_EQ(followed.load(), 0);
}

// Checks which Set-Cookie lines replace the stored session cookie and that the stored one goes out
// with the following request.
TEST_F(TransportTest, TheSessionCookieFollowsItsRules) {
    // Handlers run on server threads, so the vectors they fill are guarded for the test's final
    // reading.
    std::mutex mutex;
    std::vector<std::string> sent_cookies, sent_origins;
    auto remember = [&](const httplib::Request& req) {
        std::lock_guard lock(mutex);
        sent_cookies.push_back(req.get_header_value("Cookie"));
        sent_origins.push_back(req.get_header_value("Origin"));
    };
    struct Case {
        const char* name;
        int status;
        std::vector<std::string> set_cookies;
        // The cookie expected after this case. One runtime serves the whole table, so a case that
        // changes nothing repeats the value left by the case before it, and the order of the rows
        // matters.
        std::string cookie_after;
    };
    const std::string start = "quorvel.session_token=abc";
    const std::vector<Case> cases{
        {"a session cookie, then another cookie",
         200,
         {"a.session_token=one; Path=/; HttpOnly; Secure", "theme=dark"},
         "a.session_token=one"},
        {"the bare suffix as the whole name", 200, {".session_token=two"}, ".session_token=two"},
        {"no equals sign", 200, {"b.session_token"}, ".session_token=two"},
        {"an empty value (a deletion)", 200, {"b.session_token=; Max-Age=0"}, ".session_token=two"},
        {"another cookie's name",
         200,
         {"session_token_x=three", "c.session_tokens=four"},
         ".session_token=two"},
        {"the later of two", 200, {"d.session_token=five", "e.session_token=six"}, "e.session_token=six"},
        {"a failed reply changes nothing", 401, {"f.session_token=seven"}, "e.session_token=six"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The case is copied into the handler, because the loop's `c` ends with its iteration
        // while requests arrive only after the loop. The other captures are locals of the test and
        // outlast the requests.
        server.http().Get("/neondb/auth/cookie" + std::to_string(i),
                          [&, c](const httplib::Request& req, httplib::Response& res) {
                              remember(req);
                              res.status = c.status;
                              for (const std::string& value : c.set_cookies)
                                  res.headers.emplace("Set-Cookie", value);
                              res.set_content("{}", "application/json");
                          });
    }
    CloudRuntime& r = runtime();
    // Set by hand so that the first request carries a known cookie, which is compared below.
    r.session.cookie = start;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        (void)auth_request(r, "cookie" + std::to_string(i));
        EXPECT_EQ(r.session.cookie, cases[i].cookie_after);
    }
    std::lock_guard lock(mutex);
    // One request per case, with no repeats; this also guards the indexing that follows.
    ASSERT_EQ(sent_cookies.size(), cases.size());
    EXPECT_EQ(sent_cookies[0], start);
    // The second request already carries the cookie set by the first reply, so the replacement
    // takes effect at once and without the Path and other attributes.
    EXPECT_EQ(sent_cookies[1], "a.session_token=one");
    // The auth base cut off before "/neondb" must be the server's own origin, with its port.
    EXPECT_EQ(sent_origins[0], server.origin());
}

// Compares whole request bodies as text, since a comparison of parsed values would not notice a
// change in key order, spacing or escaping.
TEST_F(TransportTest, RpcBodiesAreByteExactWithSortedKeys) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    int tokens = 0;
    server.http().Get("/neondb/auth/get-session", [&](const httplib::Request&, httplib::Response& res) {
        // The id must be that of the signed-in owner, otherwise fetch_api_token stops before it
        // asks for a token.
        res.set_content(R"({"user":{"id":")" + testing::enabled_session().owner + R"("}})",
                        "application/json");
    });
    server.http().Get("/neondb/auth/token", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // Numbered tokens show which fetch a request relied on: "bearer-1" in both recorded calls
        // means that the second used the cache.
        res.set_content(R"({"token":"bearer-)" + std::to_string(++tokens) + "\"}", "application/json");
    });
    server.http().Post("/neondb/rest/v1/rpc/clipboard_sync_v3",
                       [&](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex);
                           // Both headers and the body are joined into one string, so a single
                           // comparison covers all three.
                           bodies.push_back(req.get_header_value("Authorization") + " " +
                                            req.get_header_value("Content-Type") + " " + req.body);
                           res.set_content(R"({"cursor":7})", "application/json");
                       });
    // The keys are given out of order at several depths. In byte order "B" (0x42) comes before "_"
    // (0x5F), "a" (0x61) and "b" (0x62), unlike in an alphabetical order that ignores case.
    auto data = JsonValue::parse(R"({"b":1,"a":{"d":[{"z":1,"y":"é\n"}],"c":null},"B":true,"_":[]})");
    auto reply = sync_rpc(runtime(), "head", data);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(compact_json(*reply), R"({"cursor":7})");
    // An envelope's text embedded as a value is re-ordered like the rest.
    auto envelope = *parse_json(R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"Zg=="})");
    ASSERT_TRUE(sync_rpc(runtime(), "event", JsonValue{{"envelope", envelope}, {"id", "e1"}}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 2u);
    // The letter é stays as plain UTF-8 and the line break is escaped again. Arrays keep their
    // order, while the object inside one is sorted, so "y" comes before "z".
    EXPECT_EQ(
        bodies[0],
        "Bearer bearer-1 application/json "
        R"({"p_action":"head","p_data":{"B":true,"_":[],"a":{"c":null,"d":[{"y":"é\n","z":1}]},"b":1}})");
    EXPECT_EQ(
        bodies[1],
        "Bearer bearer-1 application/json "
        R"({"p_action":"event","p_data":{"envelope":{"ciphertext":"Zg==","nonce":"AAAAAAAAAAAAAAAA","v":1},"id":"e1"}})");
}

// Follows five sync calls over a simulated clock: fetch, reuse, a 401, a fetch after it, and a
// fetch after expiry. The counters tell how often the auth service was really asked.
TEST_F(TransportTest, TheTokenIsCachedAndA401DropsIt) {
    std::mutex mutex;
    int sessions = 0, tokens = 0, calls = 0;
    std::string owner = testing::enabled_session().owner;
    server.http().Get("/neondb/auth/get-session", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++sessions;
        // Each session check hands out a new numbered cookie, so the saved file reveals which
        // check it stems from.
        res.set_header("Set-Cookie",
                       "quorvel.session_token=renewed-" + std::to_string(sessions) + "; Path=/");
        res.set_content(R"({"user":{"id":")" + owner + R"("}})", "application/json");
    });
    server.http().Get("/neondb/auth/token", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(R"({"token":"bearer-)" + std::to_string(++tokens) + "\"}", "application/json");
    });
    server.http().Post("/neondb/rest/v1/rpc/clipboard_sync_v3",
                       [&](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mutex);
                           // Only the third call is answered with 401. It falls inside the token's
                           // lifetime, so the drop cannot be mistaken for an expiry.
                           res.status = ++calls == 3 ? 401 : 200;
                           res.set_content(R"({"ok":true})", "application/json");
                       });
    CloudRuntime& r = runtime();
    ASSERT_TRUE(sync_rpc(r, "head", JsonValue::object()));
    // 59 s is just short of the 60 s lifetime, so the second call must use the first token.
    fixture.world.clock.advance(59s);
    ASSERT_TRUE(sync_rpc(r, "head", JsonValue::object()));
    {
        // The lock is held only for this block: the handlers take the same mutex, so keeping it
        // across the next request would block the server's reply.
        std::lock_guard lock(mutex);
        EXPECT_EQ(sessions, 1);
        EXPECT_EQ(tokens, 1);
    }
    // The renewed cookie was saved with the token.
    auto saved = read_secure_session(fixture.world.files, fixture.world.protection, r.session_path,
                                     cloud_constants::environment);
    // Two conditions: the file was read without an error, and it held a session.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->cookie, "quorvel.session_token=renewed-1");

    // The body has neither code nor message, so the status text is returned. The failed call
    // itself does not fetch a new token or try again.
    EXPECT_EQ(error_text(sync_rpc(r, "head", JsonValue::object())), http_failure(401));
    EXPECT_FALSE(r.api_token);
    // With the cache empty, this call makes the second session check and the second token request.
    ASSERT_TRUE(sync_rpc(r, "head", JsonValue::object()));
    // 61 s passes the lifetime of the second token, so the next call fetches the third.
    fixture.world.clock.advance(61s);
    ASSERT_TRUE(sync_rpc(r, "head", JsonValue::object()));
    std::lock_guard lock(mutex);
    // Three fetches for five calls: the first, the one after the 401 and the one after expiry.
    EXPECT_EQ(sessions, 3);
    EXPECT_EQ(tokens, 3);
}

// Takes fetch_api_token through its refusals in turn: a foreign owner, a token that is no string,
// and a session without a user.
TEST_F(TransportTest, TokenFailuresKeepTheCachedState) {
    std::string user = R"({"user":{"id":"someone-else"}})";
    std::mutex mutex;
    server.http().Get("/neondb/auth/get-session", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(user, "application/json");
    });
    server.http().Get("/neondb/auth/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":17})", "application/json");
    });
    CloudRuntime& r = runtime();
    r.api_token = "stale";
    // One second past its end, so the cached token is not returned and the service has to be
    // asked.
    r.api_token_until = fixture.world.clock.monotonic_now() - 1s;
    EXPECT_EQ(fetch_api_token(r).error().message, transport_text::session_expired);
    // The old value stays because the cache is written only once a new token is in hand.
    EXPECT_EQ(r.api_token, "stale");
    {
        std::lock_guard lock(mutex);
        // The owner now matches, so the check passes and the call gets as far as the token reply,
        // whose number 17 is not accepted as a string.
        user = R"({"user":{"id":")" + r.session.owner + R"("}})";
    }
    EXPECT_EQ(fetch_api_token(r).error().message, transport_text::no_api_token);
    {
        std::lock_guard lock(mutex);
        // A null user is present but is no object, so it yields no id and is treated like a
        // foreign owner.
        user = R"({"user":null})";
    }
    EXPECT_EQ(fetch_api_token(r).error().message, transport_text::session_expired);
}

// Covers a refused connection, an untrusted certificate and a plain http address; all three end in
// the transport's own texts and not in libcurl's.
TEST_F(TransportTest, UnreachableServicesHaveTheirTexts) {
    // A port nobody listens on: the connection is refused at once.
    int closed_port;
    {
        // The probe is given a port and gives it back at the end of the block, which leaves a
        // number that was free a moment ago.
        testing::SilentServer probe;
        closed_port = probe.port();
    }
    answer("get-session", 200, "{}");
    CloudRuntime& r = runtime();
    r.endpoints.auth_base = "https://127.0.0.1:" + std::to_string(closed_port) + "/neondb/auth";
    r.endpoints.rest_base = "https://127.0.0.1:" + std::to_string(closed_port) + "/neondb/rest/v1";
    EXPECT_EQ(error_text(auth_request(r, "get-session")), transport_text::auth_unreachable);
    // A cached token lets the sync call skip the auth service. Without it, the call would fail
    // there and report the login text instead of the sync one.
    r.api_token = "cached";
    r.api_token_until = fixture.world.clock.monotonic_now() + 10s;
    EXPECT_EQ(error_text(sync_rpc(r, "head", JsonValue::object())), transport_text::sync_unreachable);
    // A failed connection says nothing about the token; only a 401 reply drops it.
    EXPECT_EQ(r.api_token, "cached");

    // A certificate of a CA nobody trusts is refused: verification is never off.
    CloudRuntime untrusting = fixture.make_runtime(testing::enabled_session(),
                                                   CloudEndpoints{server.endpoints().auth_base, "", ""});
    EXPECT_EQ(error_text(auth_request(untrusting, "get-session")), transport_text::auth_unreachable);
    // http: is not spoken at all.
    r.endpoints.auth_base = "http://127.0.0.1:" + std::to_string(server.port()) + "/neondb/auth";
    EXPECT_EQ(error_text(auth_request(r, "get-session")), transport_text::auth_unreachable);
}

// The trusted CA vouches only for the names it issued a certificate for: its certificate for another
// host is refused at the address we asked for, as a stolen or misissued one would be.
TEST_F(TransportTest, ACertificateOfTheTrustedCaForAnotherHostIsRefused) {
    const struct {
        const char* id;
        const char* host_names;
    } cases[] = {
        {"another-dns-name", "DNS:sync.example.org"},
        {"another-address", "IP:127.0.0.2,DNS:127.0.0.1.example.org"},
        {"no-name-at-all", "email:ops@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TlsServer elsewhere(c.host_names);
        // This server would answer properly, so a failure below cannot come from a missing page.
        elsewhere.http().Get("/neondb/auth/get-session", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        elsewhere.start();
        // The server's own CA is trusted and the chain checks out: the host name check refuses it,
        // not a connection that failed in some other way.
        const CurlVerdict verdict = curl_verdict(elsewhere.origin(), elsewhere.certificates().ca_pem());
        EXPECT_EQ(verdict.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(verdict.code);
        // libcurl's text for that check (the code alone also covers an untrusted chain).
        EXPECT_NE(verdict.text.find("target host name '127.0.0.1'"), std::string::npos) << verdict.text;
        // The transport reports it as the service being out of reach.
        CloudRuntime r = fixture.make_runtime(testing::enabled_session(), elsewhere.endpoints());
        EXPECT_EQ(error_text(auth_request(r, "get-session")), transport_text::auth_unreachable);
        // As the auth service is refused too, a cached token is needed to reach the REST request
        // and test its certificate check separately.
        r.api_token = "cached";
        r.api_token_until = fixture.world.clock.monotonic_now() + 10s;
        EXPECT_EQ(error_text(sync_rpc(r, "head", JsonValue::object())), transport_text::sync_unreachable);
    }
    // The same construction with the loopback's names is accepted.
    answer("get-session", 200, "{}");
    // runtime() has not been called yet in this test, so the server may not be running, and
    // curl_verdict needs its port.
    if (!server.port()) server.start();
    // The counterpart to the refusals: the same helper succeeds when the names match, so it does
    // not simply fail for every server.
    EXPECT_EQ(curl_verdict(server.origin(), server.certificates().ca_pem()).code, CURLE_OK);
    EXPECT_EQ(error_text(auth_request(runtime(), "get-session")), "<value {}>");
}

}  // namespace
}  // namespace quorvel::desktop::cloud
