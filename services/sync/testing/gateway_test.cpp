// The gateway in front of the REST functions: who may call what, the bodies it lets through, its
// caps and the answers to everything else.
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// Sends requests over HTTP that break one rule of the service or another, and checks the status
// and error code that come back. The fixture signs in a new account for each test, and that
// account's bearer goes out as the Authorization header. Several tests pair a refusal with a
// near-identical request that succeeds, which shows that the refusal came from the one thing
// changed. The body below is a valid call of `clipboard_sync_v3` and serves as that good request.
// Refusals go through `expect_refusal`, except those of the pairing function, which carry their
// code under `error` and are read by hand.
const nlohmann::json head_body = {{"p_action", "head"}, {"p_data", nlohmann::json::object()}};

class GatewayTest : public ServiceTest {
  protected:
    // The test framework builds a new fixture for each test, so this sign-in runs again each time
    // and no test inherits another's account or session.
    Account account = sign_in(client, unique_email("gateway"));

    // `authorization` is sent exactly as given, scheme included, so a caller passes
    // `account.bearer` or a deliberately wrong header unchanged.
    HttpReply post_with(const std::string& path, const std::string& body, const std::string& authorization,
                        const std::string& content_type = "application/json") {
        return client.post(path, body, {{"Authorization", authorization}}, content_type);
    }
    // Adds the scheme because the endpoint returns the bare token, while `account.bearer` already
    // starts with it. The two can then be used interchangeably in `post_with`.
    std::string anonymous_bearer() {
        return "Bearer " + client.get(auth("token/anonymous")).json()["token"].get<std::string>();
    }
};

// Swaps a token's payload for another and keeps its signature, as a forger without the key would.
std::string with_payload(const std::string& authorization, const nlohmann::json& payload) {
    // Skips the 7 characters of "Bearer " to leave the token's three parts, which two dots
    // separate.
    std::string token = authorization.substr(7);
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    std::string text = payload.dump();
    // Base64 writes 4 characters for every 3 bytes begun, and `EVP_EncodeBlock` adds a terminating
    // zero, hence the extra 1. A payload of 10 bytes needs 4 * (12 / 3) + 1 = 17.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The returned length leaves out the terminating zero, so this cuts it off before the padding
    // is stripped: 17 becomes 16 for 10 bytes, then 14 once the two '=' are gone. With the zero
    // still there, `ends_with('=')` would be false and the padding would stay.
    encoded.resize(static_cast<std::size_t>(n));
    while (encoded.ends_with('=')) encoded.pop_back();
    // Tokens use the URL form of base64, which has '-' and '_' in place of '+' and '/' and no
    // padding. Without this step a token could be refused for its spelling instead of its
    // signature.
    for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The tail from `second` still has its leading dot, so none is added between the new payload
    // and the old signature.
    return "Bearer " + token.substr(0, first) + "." + encoded + token.substr(second);
}

TEST_F(GatewayTest, RefusesBearersItDidNotIssue) {
    Account other = sign_in(client, unique_email("other"));
    auto claims = bearer_claims(account.bearer);
    // Each altered payload is a copy of the genuine claims with a single claim changed: here the
    // subject becomes another account that really exists.
    auto stolen = claims;
    stolen["sub"] = other.id;
    auto longer = claims;
    // `exp` counts seconds, so this moves the expiry one day later.
    longer["exp"] = claims["exp"].get<std::int64_t>() + 86'400;
    std::string flipped = account.bearer;
    // Picks a replacement that is sure to differ: 'A' becomes 'B', and anything else becomes 'A'.
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    struct Case {
        const char* id;
        // Empty means that no header is sent at all, which has a code of its own, UNAUTHORIZED. A
        // header that is present but unusable gives INVALID_TOKEN, even with nothing after the
        // scheme.
        std::optional<std::string> authorization;
        const char* code;
    } cases[] = {
        {"none", std::nullopt, "UNAUTHORIZED"},
        {"basic", "Basic dXNlcjpwYXNz", "INVALID_TOKEN"},
        {"empty-bearer", "Bearer ", "INVALID_TOKEN"},
        {"garbage", "Bearer garbage", "INVALID_TOKEN"},
        {"signature-changed", flipped, "INVALID_TOKEN"},
        {"other-account", with_payload(account.bearer, stolen), "INVALID_TOKEN"},
        {"later-expiry", with_payload(account.bearer, longer), "INVALID_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        httplib::Headers headers;
        if (c.authorization) headers.emplace("Authorization", *c.authorization);
        expect_refusal(client.post(rpc("clipboard_sync_v3"), head_body.dump(), headers), 401, c.code);
    }
    // The untouched bearer still works with the same body, so the refusals above came from the
    // header alone.
    EXPECT_EQ(call(client, account, "clipboard_sync_v3", head_body).status, 200);
}

TEST_F(GatewayTest, RefusesAnExpiredBearer) {
    // Shows that the bearer was good before the clock moved; without it, a bearer that never
    // worked could not be told from one that expired.
    ASSERT_EQ(call(client, account, "clipboard_sync_v3", head_body).status, 200);
    // The offset is in milliseconds: 901 seconds, one second past a quarter of an hour. The test
    // therefore relies on bearers living no longer than that, and must be changed if their
    // lifetime grows.
    client.set_clock_offset(901'000);
    expect_refusal(call(client, account, "clipboard_sync_v3", head_body), 401, "TOKEN_EXPIRED");
    expect_refusal(call(client, account, "clipboard_devices_v2", {{"p_profile", nullptr}}), 401,
                   "TOKEN_EXPIRED");
    // A bearer fetched now, on the moved clock, works.
    refresh_bearer(account);
    EXPECT_EQ(call(client, account, "clipboard_sync_v3", head_body).status, 200);
}

TEST_F(GatewayTest, AnAnonymousBearerOpensOnlyThePairingFunction) {
    std::string anonymous = anonymous_bearer();
    for (const char* function : {"clipboard_sync_v3", "clipboard_devices_v2", "clipboard_metadata_v1"}) {
        SCOPED_TRACE(function);
        // The same body goes to all three functions, though `clipboard_devices_v2` expects
        // `p_profile` and would answer it with 400. Getting 403 there shows that the bearer's kind
        // is judged before the arguments.
        expect_refusal(post_with(rpc(function), head_body.dump(), anonymous), 403, "ANONYMOUS_NOT_ALLOWED");
    }
    // Past the bearer check, the pairing function itself refuses an unsigned body, in its own form.
    for (const auto& bearer : {anonymous, account.bearer}) {
        // Both kinds of bearer must reach the same 400. A 401 or 403 for either would mean that
        // the gateway had stopped it before the pairing function saw the body.
        auto reply = post_with(rpc("clipboard_pairing_v2"), "{}", bearer);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json().value("error", ""), "INVALID_REQUEST") << reply.body;
    }
}

TEST_F(GatewayTest, RefusesBodiesWithMissingExtraOrMistypedArguments) {
    // A real second account, so that the refusal of its id in the body cannot be explained by the
    // id being unknown.
    Account other = sign_in(client, unique_email("smuggled"));
    struct Case {
        const char* id;
        const char* function;
        // A `std::string` and not a `const char*`, because one case holds a zero byte in the
        // middle and a C string would end there, turning it into a valid body.
        std::string body;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {"devices-missing", "clipboard_devices_v2", "{}", 400, "INVALID_ARGUMENTS",
         "missing argument p_profile"},
        {"devices-extra", "clipboard_devices_v2", R"({"p_profile":null,"p_extra":1})", 400,
         "INVALID_ARGUMENTS", "unexpected argument p_extra"},
        // The account is the bearer's, whatever the body says.
        {"account-in-body", "clipboard_devices_v2",
         nlohmann::json{{"p_profile", nullptr}, {"p_account", other.id}}.dump(), 400, "INVALID_ARGUMENTS",
         "unexpected argument p_account"},
        {"sync-missing-data", "clipboard_sync_v3", R"({"p_action":"head"})", 400, "INVALID_ARGUMENTS",
         "missing argument p_data"},
        {"sync-missing-action", "clipboard_sync_v3", R"({"p_data":{}})", 400, "INVALID_ARGUMENTS",
         "missing argument p_action"},
        {"sync-action-number", "clipboard_sync_v3", R"({"p_action":7,"p_data":{}})", 400, "INVALID_ARGUMENTS",
         "p_action must be a string"},
        {"sync-unknown-action", "clipboard_sync_v3", R"({"p_action":"drop","p_data":{}})", 400,
         "UNKNOWN_ACTION", "unknown action drop"},
        {"array-body", "clipboard_sync_v3", "[]", 400, "INVALID_ARGUMENTS", "the body must be a JSON object"},
        {"not-json", "clipboard_sync_v3", "p_action=head", 400, "INVALID_JSON", "not a JSON text"},
        {"repeated-argument", "clipboard_devices_v2", R"({"p_profile":null,"p_profile":{}})", 400,
         "INVALID_JSON", "repeated key in a JSON object"},
        {"zero-character", "clipboard_sync_v3", R"({"p_action":"he\u0000ad","p_data":{}})", 400,
         "INVALID_JSON", "zero character in a JSON string"},
        // The JSON reader would stop at a zero byte and take what is before it for the whole.
        {"zero-byte-after-the-body", "clipboard_sync_v3",
         head_body.dump() + std::string(1, '\0') + "anything", 400, "INVALID_JSON",
         "a zero byte in the JSON text"},
        // What the database's jsonb would refuse is refused before it gets there.
        {"byte-order-mark", "clipboard_sync_v3", "\xEF\xBB\xBF" + head_body.dump(), 400, "INVALID_JSON",
         "a byte-order mark before the JSON text"},
        {"underflowing-number", "clipboard_sync_v3", R"({"p_action":"head","p_data":{"at":1e-20000}})", 400,
         "INVALID_JSON", "JSON number out of range"},
        {"overflowing-number", "clipboard_devices_v2", R"({"p_profile":{"id":1e200000}})", 400,
         "INVALID_JSON", "JSON number out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto reply = post_with(rpc(c.function), c.body, account.bearer);
        expect_refusal(reply, c.status, c.code);
        // Many cases share a status and code, so the message is what tells which check refused the
        // body. Rewording a message in the service means changing it here too.
        EXPECT_EQ(reply.json().value("message", ""), c.message);
    }
}

TEST_F(GatewayTest, TakesJsonByItsMediaTypeInAnyCase) {
    // Well-formed for the boundary `b`, so the two multipart cases are refused for their type and
    // not for a broken body.
    const std::string multipart =
        "--b\r\nContent-Disposition: form-data; name=\"p_action\"\r\n\r\nhead\r\n--b--\r\n";
    // The charset counts as well as the type: UTF-8 passes in either case and with or without a
    // space before it, while the same JSON labelled iso-8859-1 gets 415.
    struct Case {
        const char* type;
        std::string body;
        int status;
    } cases[] = {
        {"application/json", head_body.dump(), 200},
        {"Application/JSON; charset=UTF-8", head_body.dump(), 200},
        {"application/json;charset=utf-8", head_body.dump(), 200},
        {"text/plain", head_body.dump(), 415},
        {"application/json; charset=iso-8859-1", head_body.dump(), 415},
        {"application/x-www-form-urlencoded", "p_action=head", 415},
        {"multipart/form-data; boundary=b", multipart, 415},
        {"multipart/mixed; boundary=b", multipart, 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto reply = post_with(rpc("clipboard_sync_v3"), c.body, account.bearer, c.type);
        if (c.status == 200) {
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            expect_refusal(reply, c.status, "UNSUPPORTED_MEDIA_TYPE");
        }
        // The authentication paths read the type the same way.
        auto signed_out = client.post(auth("sign-out"), c.status == 200 ? "{}" : c.body, {}, c.type);
        // Sign-out is sent without a bearer and still answers 200, so the media type is what
        // decides between the two outcomes here.
        if (c.status == 200) {
            EXPECT_EQ(signed_out.status, 200) << signed_out.body;
        } else {
            expect_refusal(signed_out, c.status, "UNSUPPORTED_MEDIA_TYPE");
        }
    }
}

TEST_F(GatewayTest, RefusesAnotherSitesOriginOnTheRestPaths) {
    // An origin consists of scheme, host and port, so it is rebuilt from the service's URL; a
    // different port would make it another site's origin.
    auto [host, port] = host_and_port(service().urls[0]);
    const std::string own = "https://" + host + ":" + std::to_string(port);
    // Each body is a complete, valid call that succeeds below, which leaves the Origin header as
    // the sole reason for the 403.
    struct Call {
        const char* function;
        std::string body;
    } calls[] = {
        {"clipboard_sync_v3", head_body.dump()},
        {"clipboard_devices_v2", R"({"p_profile":null})"},
        {"clipboard_metadata_v1", R"({"p_action":"pull","p_data":{"after":"0"}})"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.function);
        expect_refusal(client.post(rpc(c.function), c.body,
                                   {{"Authorization", account.bearer}, {"Origin", "https://evil.example"}}),
                       403, "INVALID_ORIGIN");
        // The service's own origin, and none (a program's request), pass.
        auto from_own =
            client.post(rpc(c.function), c.body, {{"Authorization", account.bearer}, {"Origin", own}});
        EXPECT_EQ(from_own.status, 200) << from_own.body;
        EXPECT_EQ(client.post(rpc(c.function), c.body, {{"Authorization", account.bearer}}).status, 200);
    }
    // The pairing function answers in its own form.
    auto pairing = client.post(rpc("clipboard_pairing_v2"), "{}",
                               {{"Authorization", anonymous_bearer()}, {"Origin", "https://evil.example"}});
    // The same empty object without a foreign origin gets 400 INVALID_REQUEST, so 403 shows that
    // the origin is checked before the body.
    EXPECT_EQ(pairing.status, 403) << pairing.body;
    EXPECT_EQ(pairing.json().value("error", ""), "INVALID_ORIGIN") << pairing.body;
}

TEST_F(GatewayTest, ReadsBodiesUpToItsCapAndRefusesLargerOnesWith413) {
    // Exactly at the cap the body is read (and refused for what it holds); one byte more is not.
    std::string prefix = R"({"p_action":"head","p_data":{},"pad":")";
    // The 2 stands for the closing quote and brace. The prefix is 38 characters, so 1,048,536 of
    // 'x' bring the body to exactly 1 MiB.
    std::string at_cap = prefix + std::string(1'048'576 - prefix.size() - 2, 'x') + "\"}";
    // Guards the arithmetic: a body one byte off would test the wrong side of the cap.
    ASSERT_EQ(at_cap.size(), 1'048'576u);
    auto read = post_with(rpc("clipboard_sync_v3"), at_cap, account.bearer);
    // `pad` is the last member, so a complaint about it proves that the body was read and parsed
    // to its end.
    expect_refusal(read, 400, "INVALID_ARGUMENTS");
    EXPECT_EQ(read.json().value("message", ""), "unexpected argument pad");

    // One more 'x' than before, 1,048,537, and nothing else differs.
    std::string over_cap = prefix + std::string(1'048'577 - prefix.size() - 2, 'x') + "\"}";
    expect_refusal(post_with(rpc("clipboard_sync_v3"), over_cap, account.bearer), 413, "PAYLOAD_TOO_LARGE");
    // The sign-in paths read 16 KiB.
    std::string long_sign_in = R"({"email":")" + std::string(16 * 1024, 'a') + R"(","otp":"123456"})";
    // The address alone fills the 16,384 bytes, and the JSON around it adds 27 more, which takes
    // the body past the cap.
    expect_refusal(client.post(auth("sign-in/email-otp"), long_sign_in), 413, "PAYLOAD_TOO_LARGE");
}

TEST_F(GatewayTest, AnswersOtherPathsInJsonAndNeverCompresses) {
    expect_refusal(client.get(rpc("clipboard_sync_v3"), {{"Authorization", account.bearer}}), 404,
                   "NOT_FOUND");
    // An unknown function has a code of its own, apart from the NOT_FOUND given for a known
    // function called with GET.
    expect_refusal(post_with(rpc("clipboard_nothing"), "{}", account.bearer), 404, "FUNCTION_NOT_FOUND");
    expect_refusal(client.get("/"), 404, "NOT_FOUND");
    expect_refusal(client.get("/neondb/auth/../rest/v1/rpc/clipboard_sync_v3"), 404, "NOT_FOUND");

    auto reply = client.post(rpc("clipboard_devices_v2"), R"({"p_profile":null})",
                             {{"Authorization", account.bearer}, {"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Encoding"), "");
    // The account is new and has no devices, so the whole body can be compared. The extra
    // parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(reply.json(), (nlohmann::json{{"devices", nlohmann::json::array()}}));
}

TEST_F(GatewayTest, TheTestHooksNeedTheAdminToken) {
    expect_refusal(client.post("/_test/reset", "{}"), 403, "FORBIDDEN");
    expect_refusal(client.post("/_test/reset", "{}", {{"X-Quorvel-Admin-Token", std::string(64, '0')}}), 403,
                   "FORBIDDEN");
    expect_refusal(client.get("/_test/mail?to=" + account.email), 403, "FORBIDDEN");
    // Nothing was reset.
    EXPECT_EQ(call(client, account, "clipboard_sync_v3", head_body).status, 200);
}

}  // namespace
}  // namespace quorvel::sync::testing
