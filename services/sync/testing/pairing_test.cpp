// "clipboard_pairing_v2": the pairing state machine between a desktop and a phone, its decision
// table, signed requests with their nonces and times, and the temporary grant's "/grant/data".
// The sealing itself (ECDH, the key envelope) is the sides' business; the phone stand-in's own
// test does it for real.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// The pairing function has this one HTTP path. The step, such as "/pair/create", travels inside
// the request as p_path and is part of what is signed.
const std::string pairing_path = std::string(rpc_path) + "clipboard_pairing_v2";

// The result is raw bytes and rarely valid UTF-8, which the JSON library refuses to dump, so it
// passes through b64u or a hash before it enters a body.
std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
    return bytes;
}

// Base64 in the URL alphabet without padding: '+' becomes '-', '/' becomes '_' and trailing '='
// are dropped.
std::string b64u(const std::string& bytes) {
    // Room for the encoded text and the zero byte that EVP_EncodeBlock adds. For 32 bytes that is
    // 4 * 11 + 1 = 45; the call reports 44, the text is cut to that, and without its one '=' 43
    // characters remain.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    while (text.ends_with('=')) text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// Lower-case hex, high half of each byte first, so 0xAF gives "af". The text enters the signature,
// where a difference in case would already break it.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// HMAC-SHA-256 as 32 raw bytes. The lengths are passed along because the random keys may contain
// zero bytes.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return std::string(reinterpret_cast<char*>(mac), length);
}

// Requests are stamped with the time the database gives, so the clock of the machine that runs the
// tests does not enter a signature.
std::int64_t service_now() {
    return std::stoll(query_value(service(), "SELECT sync_private.now_ms()"));
}

// The values that go into the signature are read from the service's own table, so the tests hold
// no copy that could drift from it.
std::string constant(const std::string& name) {
    return query_value(service(), "SELECT value FROM sync_data.cloud_constants WHERE name = $1", {name});
}

// One side of a pairing: its login (or none), device, key of its signatures and registration.
struct Side {
    // The tests fill the first three members by position and leave the rest to the random
    // defaults. Each new Side is thus another device with other keys, while a copy of a Side is
    // the same device with the same keys.
    std::string name;  // "desktop" or "phone"
    // Without a login the side sends the fixture's anonymous bearer and a null ownerId.
    std::optional<Account> login;
    // What the side claims in "hasKey". No content key exists in these tests; the claim alone
    // feeds the decision.
    bool has_key = false;
    std::string device = random_uuid();
    // Signs the side's requests. It is handed over with create or join, and later requests only
    // prove that the side holds it.
    std::string rpc_key = random_bytes(32);
    // The registration carries only the hash of this text; the token itself is shown first when a
    // grant is used.
    std::string token = b64u(random_bytes(32));
    // 65 bytes in the form of an uncompressed point on a 256-bit curve: the mark 0x04 and two
    // coordinates of 32 bytes. The coordinates are random, which will do because no test here
    // computes with them.
    std::string public_key = b64u(std::string(1, '\x04') + random_bytes(64));
    std::string signing_key = b64u(std::string(1, '\x04') + random_bytes(64));

    // A signed-out side sends an explicit null, not an empty text or a missing member.
    nlohmann::json owner() const { return login ? nlohmann::json(login->id) : nlohmann::json(nullptr); }
};

// What a request may have changed on its way, to see the service refuse it.
struct Tamper {
    // Milliseconds added to the service's time before signing, so the signature fits the shifted
    // time and the time alone is at odds.
    std::optional<std::int64_t> time_shift;
    std::optional<std::string> nonce;
    // The body is altered after it was hashed and signed.
    bool flip_raw = false;
    std::optional<std::string> key;  // sign with this key instead

    // Each of these makes a Tamper with one deviation, in a form that fits into a row of a table
    // of cases.
    static Tamper shifted(std::int64_t ms) {
        Tamper t;
        t.time_shift = ms;
        return t;
    }
    static Tamper with_nonce(std::string nonce) {
        Tamper t;
        t.nonce = std::move(nonce);
        return t;
    }
    static Tamper flipped() {
        Tamper t;
        t.flip_raw = true;
        return t;
    }
    static Tamper signed_with(std::string key) {
        Tamper t;
        t.key = std::move(key);
        return t;
    }
};

// Drives one pairing at a time: the helpers work on the current pair_id, and a test starts another
// pairing by assigning a new one. The service accepts a step only in its order, which is create,
// join, hello, the desktop's confirm, the phone's confirm, key, and finish where the target is a
// desktop that gets a grant.
class PairingTest : public ServiceTest {
  protected:
    // Both values are part of each signature, and `environment` is also sent with create.
    std::string request_label = constant("request_label");
    std::string environment = constant("environment");
    std::string pair_id = b64u(random_bytes(32));
    std::string proof = random_bytes(32);  // what the QR code lets the phone compute
    // Fetched once when the fixture is built. Tests that move the clock forward and then act as a
    // signed-out side fetch another.
    std::string anonymous =
        "Bearer " + client.get(auth("token/anonymous")).json()["token"].get<std::string>();
    // The nonce of the latest send, including those made through step() and the other helpers.
    // Tamper::with_nonce can use it again.
    std::string last_nonce;

    // Signs and sends one request. The order matters: the body is serialized, its hash goes into
    // the signed text together with path, time and nonce, and a body alteration comes only after
    // that. The reply is returned unjudged.
    HttpReply send(const Side& side, const std::string& path, const nlohmann::json& body,
                   bool with_key = false, const Tamper& tamper = {}) {
        // Serialized once, and this same text is hashed and later sent, since the signature holds
        // for these exact bytes.
        std::string raw = body.dump();
        std::int64_t time = service_now() + tamper.time_shift.value_or(0);
        last_nonce = tamper.nonce.value_or(b64u(random_bytes(32)));
        // The signed text is a compact JSON array in a fixed order: label, environment, path,
        // time, nonce, hash of the body. A different path or time therefore needs a new signature.
        std::string canonical =
            nlohmann::json::array({request_label, environment, path, time, last_nonce, sha256_hex(raw)})
                .dump();
        std::string mac = b64u(hmac(tamper.key.value_or(side.rpc_key), canonical));
        // One bit of the first value's last character: the body stays JSON, the signature fails.
        if (tamper.flip_raw) raw[raw.find("\",") - 1] ^= 1;
        // p_key is filled for create and join, where a side introduces its key, and null
        // afterwards, so later signatures are checked against the key already registered. p_raw
        // carries the body as text and not as nested JSON, which keeps its bytes as they were
        // signed.
        nlohmann::json request = {
            {"p_key", with_key ? nlohmann::json(b64u(side.rpc_key)) : nlohmann::json(nullptr)},
            {"p_mac", mac},
            {"p_nonce", last_nonce},
            {"p_path", path},
            {"p_raw", raw},
            {"p_time", time}};
        return client.post(pairing_path, request.dump(),
                           {{"Authorization", side.login ? side.login->bearer : anonymous}});
    }
    nlohmann::json ok(const HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    }
    // A body without "error" yields an empty text, which then fails the comparison with the
    // expected code and prints the body.
    void expect_error(const HttpReply& reply, int status, const std::string& code) {
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(reply.json().value("error", ""), code) << reply.body;
    }
    // Completes the body with the current pairing and the side's name, and expects the step to
    // succeed. Steps that should be refused go through send() with expect_error instead.
    nlohmann::json step(const Side& side, const std::string& path,
                        nlohmann::json extra = nlohmann::json::object()) {
        extra["id"] = pair_id;
        extra["side"] = side.name;
        return ok(send(side, path, extra));
    }

    // Registers the desktop with the key of its signatures. Token and proof are given only as
    // hashes: the service can check them later without having received either.
    nlohmann::json create(const Side& desktop) {
        return ok(send(desktop, "/pair/create",
                       {{"deviceId", desktop.device},
                        {"environment", environment},
                        {"hasKey", desktop.has_key},
                        {"ownerId", desktop.owner()},
                        {"id", pair_id},
                        {"publicKey", desktop.public_key},
                        {"signingKey", desktop.signing_key},
                        {"tokenHash", sha256_hex(desktop.token)},
                        {"joinHash", sha256_hex(proof)}},
                       true));
    }
    // The proof is a parameter so that a test can join with a wrong one. Here the proof itself is
    // sent; its hash has to equal the joinHash that create left.
    nlohmann::json join_body(const Side& phone, const std::string& with_proof) {
        return {{"id", pair_id},
                {"side", "phone"},
                {"deviceId", phone.device},
                {"ownerId", phone.owner()},
                {"hasKey", phone.has_key},
                {"publicKey", phone.public_key},
                {"signingKey", phone.signing_key},
                {"tokenHash", sha256_hex(phone.token)},
                {"proof", b64u(with_proof)}};
    }
    nlohmann::json join(const Side& phone) {
        return ok(send(phone, "/pair/join", join_body(phone, proof), true));
    }
    // Both sides agree on the decision: hello, then both confirmations.
    nlohmann::json agree(const Side& desktop, const Side& phone) {
        // The phone's hello comes first because the desktop's confirm is refused with
        // PAIR_NOT_READY until the phone has vouched for the decision.
        step(phone, "/pair/hello", {{"hello", b64u(random_bytes(32))}});
        step(desktop, "/pair/confirm");
        // The phone's confirmation is the last, so the state returned here shows both.
        return step(phone, "/pair/confirm");
    }
    // Random on each call, so a test that wants to send or compare the same envelope twice keeps
    // it in a variable.
    static nlohmann::json key_envelope() {
        return {{"v", 1}, {"nonce", b64u(random_bytes(12))}, {"ciphertext", b64u(random_bytes(48))}};
    }
    // A signed-out desktop paired with a ready phone, up to the desktop's finish, which makes a
    // temporary grant of the phone's account.
    HttpReply finish_grant(const Side& desktop, const Side& phone) {
        create(desktop);
        join(phone);
        agree(desktop, phone);
        step(phone, "/pair/key", {{"envelope", key_envelope()}});
        // The reply is returned unchecked because some tests expect the grant to be refused at
        // just this step; the steps before it have to succeed. grant_desktop() is the form for
        // those that need the grant.
        return send(desktop, "/pair/finish", {{"id", pair_id}, {"side", "desktop"}});
    }
    void grant_desktop(const Side& desktop, const Side& phone) { ok(finish_grant(desktop, phone)); }
    // The token is separate from the holder so that a test can pair a valid signature with another
    // side's token. A grant's request names no side; it is known by the pairing's id and the
    // token.
    HttpReply grant_data(const Side& holder, const std::string& channel, const std::string& action,
                         const nlohmann::json& data, const std::string& token, const Tamper& tamper = {}) {
        return send(
            holder, "/grant/data",
            {{"action", action}, {"channel", channel}, {"data", data}, {"id", pair_id}, {"token", token}},
            false, tamper);
    }
};

// Runs create and join for nine combinations of login and key and checks the decision that join
// returns. No case goes further, because the decision stands before anyone confirms.
TEST_F(PairingTest, TheDecisionFollowsWhoIsSignedInWithTheKey) {
    Account x = sign_in(client, unique_email("pair-x"));
    Account y = sign_in(client, unique_email("pair-y"));
    struct Case {
        const char* id;
        std::optional<Account> desktop;
        bool desktop_key;
        std::optional<Account> phone;
        bool phone_key;
        const char* kind;
        const char* source;  // nullptr: none
        // The account whose key is passed on; a null pointer stands for an expected JSON null.
        const Account* owner;
        // The login of the receiving side, null when it is signed out. In
        // "desktop-of-another-account" the key is x's while the target belongs to y, so the two
        // owners differ.
        const Account* target_owner;
    } cases[] = {
        {"same-account-both-ready", x, true, x, true, "noop", nullptr, nullptr, nullptr},
        {"two-accounts-both-ready", x, true, y, true, "choose-source", nullptr, nullptr, nullptr},
        {"phone-without-key", x, true, x, false, "permanent-key", "desktop", &x, &x},
        {"desktop-without-key", x, false, x, true, "permanent-key", "phone", &x, &x},
        {"desktop-signed-out", std::nullopt, false, x, true, "temporary", "phone", &x, nullptr},
        {"phone-signed-out", x, true, std::nullopt, false, "temporary", "desktop", &x, nullptr},
        {"desktop-of-another-account", y, false, x, true, "temporary", "phone", &x, &y},
        {"both-signed-out", std::nullopt, false, std::nullopt, false, "blocked", nullptr, nullptr, nullptr},
        {"neither-has-the-key", x, false, x, false, "blocked", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The pairing of the previous case is already joined, so each case needs an id of its own.
        pair_id = b64u(random_bytes(32));
        Side desktop{"desktop", c.desktop, c.desktop_key};
        Side phone{"phone", c.phone, c.phone_key};
        create(desktop);
        auto state = join(phone);
        const auto& decision = state["decision"];
        EXPECT_EQ(decision["kind"], c.kind);
        EXPECT_EQ(decision["source"], c.source ? nlohmann::json(c.source) : nlohmann::json(nullptr));
        EXPECT_EQ(decision["ownerId"], c.owner ? nlohmann::json(c.owner->id) : nlohmann::json(nullptr));
        // Without a source there is no direction, so the members about the target are checked only
        // when one is expected.
        if (c.source) {
            // For "desktop-signed-out" the source is the phone: the target is then "desktop",
            // sourceDeviceId is the phone's device and targetDeviceId the desktop's.
            bool from_desktop = std::string(c.source) == "desktop";
            EXPECT_EQ(decision["target"], from_desktop ? "phone" : "desktop");
            EXPECT_EQ(decision["sourceDeviceId"], from_desktop ? desktop.device : phone.device);
            EXPECT_EQ(decision["targetDeviceId"], from_desktop ? phone.device : desktop.device);
            EXPECT_EQ(decision["targetOwnerId"],
                      c.target_owner ? nlohmann::json(c.target_owner->id) : nlohmann::json(nullptr));
        }
        EXPECT_EQ(state["phone"]["publicKey"], phone.public_key);
    }
}

TEST_F(PairingTest, TheDesktopSealsTheKeyForAPhoneOfItsAccount) {
    Account account = sign_in(client, unique_email("pair-key"));
    auto vault = sample_envelope();
    // The vault is stored before the pairing starts, so the service can hand it to the phone once
    // both sides have confirmed.
    ASSERT_EQ(call_sync(client, account, "vault", {{"check", vault}}).status, 200);
    Side desktop{"desktop", account, true};
    Side phone{"phone", account, false};
    auto created = create(desktop);
    EXPECT_EQ(created["version"], 2);
    EXPECT_EQ(created["environment"], environment);
    EXPECT_EQ(created["id"], pair_id);
    EXPECT_EQ(created["state"], "pending");
    EXPECT_EQ(created["desktop"]["deviceId"], desktop.device);
    EXPECT_EQ(created["desktop"]["ownerId"], account.id);
    EXPECT_EQ(created["desktop"]["signingKey"], desktop.signing_key);
    EXPECT_EQ(created["desktop"]["tokenHash"], sha256_hex(desktop.token));
    // Read after create, so the expiry, five minutes after creation, can be at most 300'000 ms
    // ahead of it. The lower bound of 240'000 leaves a slow machine one minute between the two.
    std::int64_t now = service_now();
    EXPECT_GT(created["expiresAt"].get<std::int64_t>(), now + 240'000);
    EXPECT_LE(created["expiresAt"].get<std::int64_t>(), now + 300'000);

    join(phone);
    // The desktop confirms only a decision the phone has vouched for.
    expect_error(send(desktop, "/pair/confirm", {{"id", pair_id}, {"side", "desktop"}}), 409,
                 "PAIR_NOT_READY");
    auto agreed = agree(desktop, phone);
    EXPECT_EQ(agreed["confirmations"], (nlohmann::json{{"desktop", true}, {"phone", true}}));
    EXPECT_EQ(agreed["vault"], vault);
    // The phone is the target here and has no key to give, so it may not seal, although both sides
    // have confirmed.
    expect_error(send(phone, "/pair/key", {{"envelope", key_envelope()}, {"id", pair_id}, {"side", "phone"}}),
                 409, "PAIR_NOT_READY");

    auto envelope = key_envelope();
    auto sealed = step(desktop, "/pair/key", {{"envelope", envelope}});
    // For a permanent key the sealed envelope ends the pairing at once. There is no receipt
    // because no temporary grant was made.
    EXPECT_EQ(sealed["state"], "consumed");
    EXPECT_EQ(sealed["envelope"], envelope);
    EXPECT_FALSE(sealed.contains("receipt"));
    // Sent again as the page does until it sees the state: the same answer, nothing new.
    EXPECT_EQ(step(desktop, "/pair/key", {{"envelope", envelope}}), sealed);
    // The phone gets envelope and vault by reading the state, after the pairing is already
    // consumed.
    auto read = step(phone, "/pair/state");
    EXPECT_EQ(read["envelope"], envelope);
    EXPECT_EQ(read["vault"], vault);
    // The target's finish finds nothing left to do and answers the same state, so a phone that
    // sends it anyway is not turned away.
    EXPECT_EQ(step(phone, "/pair/finish"), sealed);
    expect_error(send(desktop, "/pair/cancel", {{"id", pair_id}, {"side", "desktop"}}), 409,
                 "PAIR_ALREADY_FINISHED");
    // The same kind of request was PAIR_NOT_READY above. Once the pairing is over, that answer
    // takes precedence over whose turn it is.
    expect_error(send(phone, "/pair/key", {{"envelope", key_envelope()}, {"id", pair_id}, {"side", "phone"}}),
                 409, "PAIR_ALREADY_FINISHED");
}

// Follows a grant from the pairing to its revocation. The signed-out desktop has no bearer of the
// account, so what it does there goes through "/grant/data" with its token and its own signature.
TEST_F(PairingTest, ASignedOutDesktopGetsATemporaryGrantAndUsesIt) {
    Account account = sign_in(client, unique_email("pair-grant"));
    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    create(desktop);
    EXPECT_EQ(join(phone)["decision"]["kind"], "temporary");
    agree(desktop, phone);
    auto with_key = step(phone, "/pair/key", {{"envelope", key_envelope()}});
    EXPECT_EQ(with_key["state"], "pending") << "the desktop target finishes it";
    // Only the target may finish, and here the phone is the source.
    expect_error(send(phone, "/pair/finish", {{"id", pair_id}, {"side", "phone"}}), 409, "PAIR_NOT_READY");
    auto finished = step(desktop, "/pair/finish");
    EXPECT_EQ(finished["state"], "consumed");
    auto expires = finished["receipt"]["expiresAt"].get<std::int64_t>();
    // The grant runs for one day from the finish. A minute of tolerance covers the time between
    // the finish and this reading of the clock.
    EXPECT_NEAR(static_cast<double>(expires - service_now()), static_cast<double>(day_ms), 60'000.0);

    // The grant's data requests: the account's sync items, devices and metadata reads.
    auto head = grant_data(desktop, "sync", "head", nlohmann::json::object(), desktop.token);
    // Both cursors stand at "0" because the account is new and holds no items.
    EXPECT_EQ(ok(head), (nlohmann::json{{"cursor", "0"}, {"liveCursor", "0"}}));
    auto listed = ok(grant_data(desktop, "devices", "heartbeat",
                                {{"envelope", sample_envelope()}, {"id", desktop.device}}, desktop.token));
    // The heartbeat itself puts the device on the list; before it the account had none.
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["devices"][0]["temporaryExpiresAt"], expires);
    // A null profile asks for the list without reporting a device, so the account's own call does
    // not add an entry.
    auto devices = call(client, account, "clipboard_devices_v2", {{"p_profile", nullptr}}).json()["devices"];
    EXPECT_EQ(devices, listed["devices"]) << "the account lists the device with its expiry";
    EXPECT_EQ(ok(grant_data(desktop, "metadata", "pull", {{"after", "0"}}, desktop.token))["initialized"],
              false);

    // Requests a holder may not make. The first four have a valid token and signature and fail on
    // channel and action. The last two ask for "head", which is allowed, and differ in a single
    // point each: the phone's token, or a signature with the phone's key.
    struct Refused {
        const char* id;
        std::string channel, action;
        nlohmann::json data;
        std::string token;
        Tamper tamper;
        int status;
        const char* code;
    } refused[] = {
        {"the-vault",
         "sync",
         "vault",
         nlohmann::json::object(),
         desktop.token,
         {},
         403,
         "ACTION_NOT_ALLOWED"},
        {"a-metadata-put",
         "metadata",
         "put",
         nlohmann::json::object(),
         desktop.token,
         {},
         403,
         "ACTION_NOT_ALLOWED"},
        {"a-begin",
         "metadata",
         "begin",
         nlohmann::json::object(),
         desktop.token,
         {},
         403,
         "ACTION_NOT_ALLOWED"},
        {"another-channel",
         "pairing",
         "head",
         nlohmann::json::object(),
         desktop.token,
         {},
         403,
         "ACTION_NOT_ALLOWED"},
        {"another-token",
         "sync",
         "head",
         nlohmann::json::object(),
         phone.token,
         {},
         403,
         "GRANT_UNAVAILABLE"},
        {"the-phones-key", "sync", "head", nlohmann::json::object(), desktop.token,
         Tamper::signed_with(phone.rpc_key), 403, "INVALID_SIGNATURE"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.id);
        expect_error(grant_data(desktop, r.channel, r.action, r.data, r.token, r.tamper), r.status, r.code);
    }

    // Revoked, or past its day: the grant is over.
    client.hook("grants", {{"grant", pair_id}, {"end", "revoke"}});
    // The same request was answered at the start of this test, so the revocation is what ends it.
    // It comes last because nothing can be asked through this grant afterwards.
    expect_error(grant_data(desktop, "sync", "head", nlohmann::json::object(), desktop.token), 403,
                 "GRANT_EXPIRED_OR_REVOKED");
}

// A grant reports as the device it was made for: naming the owner's signed-in desktop (or any
// other device) is refused and changes nothing, during the grant and after it ended; nor may a
// grant made for a device id that a live login of the account reports as use that id.
TEST_F(PairingTest, AGrantReportsOnlyAsItsOwnDevice) {
    Account account = sign_in(client, unique_email("pair-own-device"));
    // The device id of the owner's signed-in desktop, which the grant's holder will try to use.
    const std::string owners = random_uuid();
    auto profile = sample_envelope(100);
    ASSERT_EQ(call(client, account, "clipboard_devices_v2",
                   {{"p_profile", {{"envelope", profile}, {"id", owners}}}})
                  .status,
              200);
    // Read with a null profile, so looking at the list does not change it and the comparisons
    // below stay meaningful.
    auto owner_list = [&] {
        return call(client, account, "clipboard_devices_v2", {{"p_profile", nullptr}}).json()["devices"];
    };
    auto before = owner_list();
    ASSERT_EQ(before.size(), 1u);

    // A heartbeat and a disconnect of the grant's holder naming the owner's desktop.
    auto refused_as_owners = [&](const Side& holder) {
        expect_error(grant_data(holder, "devices", "heartbeat",
                                {{"envelope", sample_envelope(100)}, {"id", owners}}, holder.token),
                     403, "NOT_THIS_DEVICE");
        expect_error(
            grant_data(holder, "devices", "heartbeat", {{"disconnect", true}, {"id", owners}}, holder.token),
            403, "NOT_THIS_DEVICE");
        // The complete list is compared, so a replaced envelope or an added expiry would be
        // noticed as much as a missing device.
        EXPECT_EQ(owner_list(), before);
    };

    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    grant_desktop(desktop, phone);
    refused_as_owners(desktop);
    auto own = ok(grant_data(desktop, "devices", "heartbeat",
                             {{"envelope", sample_envelope()}, {"id", desktop.device}}, desktop.token));
    // Two devices: the owner's desktop, untouched, and the holder under its own id.
    EXPECT_EQ(own["devices"].size(), 2u);

    client.hook("grants", {{"grant", pair_id}, {"end", "revoke"}});
    // Back to the one entry from before, so the revocation also took the grant's device off the
    // list.
    EXPECT_EQ(owner_list(), before) << "the owner's desktop stays listed as it was";

    // No grant is made for a device that claims the owner's desktop's id.
    pair_id = b64u(random_bytes(32));
    Side impostor{"desktop", std::nullopt, false};
    // The rest of this side is new: other keys, another token, another pairing. Only the device id
    // is the owner's.
    impostor.device = owners;
    expect_error(finish_grant(impostor, phone), 403, "NOT_THIS_DEVICE");
    // GRANT_UNAVAILABLE and not GRANT_EXPIRED_OR_REVOKED: the refused finish left no grant at all
    // for this pairing.
    expect_error(grant_data(impostor, "sync", "head", nlohmann::json::object(), impostor.token), 403,
                 "GRANT_UNAVAILABLE");
    EXPECT_EQ(owner_list(), before);
}

// A grant never takes over a device that a login of the account may still be: one signed in with
// sync turned off, or one whose row is from before devices named their session. Once that login's
// session has ended (signed out), a grant may take the device over, and a pairing for it makes one.
TEST_F(PairingTest, AGrantTakesADeviceOnlyFromALoginThatHasEnded) {
    Account account = sign_in(client, unique_email("pair-ended-login"));
    Side phone{"phone", account, true};
    // What happens to the login after it has reported as the device. In the first two cases its
    // session still exists or its end cannot be told; in the third it has ended.
    enum class Then { sync_off, row_from_before, signed_out };
    struct Case {
        const char* id;
        Then then;
        bool taken;
    } cases[] = {
        {"signed-in-with-sync-off", Then::sync_off, false},
        {"row-from-before-sessions", Then::row_from_before, false},
        {"signed-out", Then::signed_out, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The grant is made while the account knows nothing of the device; its login reports then.
        pair_id = b64u(random_bytes(32));
        Side desktop{"desktop", std::nullopt, false};
        grant_desktop(desktop, phone);
        // A second session of the same account. It can be signed out without ending the session
        // the phone uses for the next pairing.
        Account login = another_session(client, account);
        ASSERT_EQ(call(client, login, "clipboard_devices_v2",
                       {{"p_profile", {{"envelope", sample_envelope()}, {"id", desktop.device}}}})
                      .status,
                  200);
        if (c.then == Then::sync_off) {
            ASSERT_EQ(call(client, login, "clipboard_devices_v2",
                           {{"p_profile", {{"disconnect", true}, {"id", desktop.device}}}})
                          .status,
                      200);
        } else if (c.then == Then::row_from_before) {
            // Written straight into the table to make a row that names no session, since a login's
            // report through the function would name one.
            query_value(service(),
                        "UPDATE sync_data.devices SET session_id = NULL WHERE account_id = $1::uuid"
                        " AND device_id = $2::uuid",
                        {account.id, desktop.device});
        } else {
            ASSERT_EQ(client.post(auth("sign-out"), "{}", {{"Cookie", login.cookie}}).status, 200);
        }
        // The whole row as JSON text, so a change in any column shows in the comparison.
        auto row = [&] {
            return query_value(
                service(),
                "SELECT row_to_json(d)::text FROM sync_data.devices d WHERE account_id = $1::uuid"
                " AND device_id = $2::uuid",
                {account.id, desktop.device});
        };
        // Taken after the login's last action and before the grant's first, so what differs later
        // comes from the grant.
        std::string before = row();

        // Both replies are fetched before they are judged, because the next pairing replaces
        // pair_id and grant_data() always uses the current one.
        auto heartbeat = grant_data(desktop, "devices", "heartbeat",
                                    {{"envelope", sample_envelope()}, {"id", desktop.device}}, desktop.token);
        auto disconnect = grant_data(desktop, "devices", "heartbeat",
                                     {{"disconnect", true}, {"id", desktop.device}}, desktop.token);
        // A new Side has new keys and a new token; only the device id is carried over, so this is
        // a fresh pairing for the same device.
        Side again{"desktop", std::nullopt, false};
        again.device = desktop.device;
        pair_id = b64u(random_bytes(32));
        auto another_grant = finish_grant(again, phone);
        if (c.taken) {
            auto listed = ok(heartbeat)["devices"];
            auto found = std::find_if(listed.begin(), listed.end(),
                                      [&](const nlohmann::json& d) { return d["id"] == desktop.device; });
            ASSERT_NE(found, listed.end());
            // The expiry marks the entry as the grant's. A device that a login reports as would
            // not be taken over with one.
            EXPECT_TRUE((*found)["temporaryExpiresAt"].is_number_integer());
            ok(disconnect);
            ok(another_grant);
        } else {
            expect_error(heartbeat, 403, "NOT_THIS_DEVICE");
            expect_error(disconnect, 403, "NOT_THIS_DEVICE");
            expect_error(another_grant, 403, "NOT_THIS_DEVICE");
            // After three refused attempts the row is still what the login left.
            EXPECT_EQ(row(), before);
        }
    }
}

// A grant's uploads are its device's: an item, or its origin, that names another device of the
// account is refused and nothing is stored, and an upload another device staged is not the grant's
// to commit.
TEST_F(PairingTest, AGrantUploadsOnlyAsItsOwnDevice) {
    Account account = sign_in(client, unique_email("pair-uploads"));
    const std::string owners = random_uuid();
    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    grant_desktop(desktop, phone);
    // Builds an upload of one part. With `parts` of 1 it is complete and fit to publish; with 2 it
    // stays staged. The origin members are added only when an origin device is given.
    auto upload = [](const std::string& device, const std::string& origin_device, int parts) {
        nlohmann::json data = {
            {"data", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAAAA"})"},
            {"device", device},
            {"digest", random_digest()},
            {"historyOnly", false},
            {"id", random_uuid()},
            {"part", 0},
            {"parts", parts}};
        if (!origin_device.empty()) {
            data["origin"] = sample_envelope();
            data["originAt"] = 100;
            data["originDevice"] = origin_device;
        }
        return data;
    };
    // One part of two, staged by the account itself under the owner's device. It stays waiting, so
    // the grant has something of another device to try to commit.
    auto staged_by_owner = upload(owners, "", 2);
    ASSERT_EQ(call_sync(client, account, "stage", staged_by_owner).status, 200);
    // Three counts in one text, events, uploads and origins, so one comparison covers the places
    // where an upload could leave something.
    auto stored = [&] {
        return query_value(
            service(),
            "SELECT (SELECT count(*) FROM sync_data.events WHERE account_id = $1::uuid) || ' ' ||"
            " (SELECT count(*) FROM sync_data.uploads WHERE account_id = $1::uuid) || ' ' ||"
            " (SELECT count(*) FROM sync_data.origins WHERE account_id = $1::uuid)",
            {account.id});
    };
    // The device and the origin's device are tried separately: one case has the grant's own device
    // with the owner's origin, another the owner's device with its own origin. Either one is
    // enough for a refusal.
    struct Case {
        const char* id;
        const char* action;
        nlohmann::json data;
        bool own;
    } cases[] = {
        {"publish-as-the-owner", "publish", upload(owners, "", 1), false},
        {"publish-with-the-owners-origin", "publish", upload(desktop.device, owners, 1), false},
        {"stage-as-the-owner", "stage", upload(owners, desktop.device, 2), false},
        {"commit-of-the-owners-upload",
         "commit",
         {{"digest", staged_by_owner["digest"]}, {"historyOnly", false}, {"id", staged_by_owner["id"]}},
         false},
        {"publish-as-itself", "publish", upload(desktop.device, desktop.device, 1), true},
        {"stage-as-itself", "stage", upload(desktop.device, "", 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Read anew for each case, because the two accepted uploads at the end change the counts.
        std::string before = stored();
        auto reply = grant_data(desktop, "sync", c.action, c.data, desktop.token);
        if (c.own) {
            ok(reply);
            EXPECT_NE(stored(), before);
        } else {
            expect_error(reply, 403, "NOT_THIS_DEVICE");
            EXPECT_EQ(stored(), before);
        }
    }
}

TEST_F(PairingTest, AGrantEndsWithItsDay) {
    Account account = sign_in(client, unique_email("pair-day"));
    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    grant_desktop(desktop, phone);
    // The grant works before the clock moves, so the refusal below comes from the elapsed day.
    EXPECT_EQ(grant_data(desktop, "sync", "head", nlohmann::json::object(), desktop.token).status, 200);
    // One second past the grant's day.
    client.set_clock_offset(day_ms + 1000);
    // The desktop is signed out and sends this bearer, so it is fetched again at the new time.
    // Otherwise the request could fail on the bearer before the grant is looked at.
    anonymous = "Bearer " + client.get(auth("token/anonymous")).json()["token"].get<std::string>();
    expect_error(grant_data(desktop, "sync", "head", nlohmann::json::object(), desktop.token), 403,
                 "GRANT_EXPIRED_OR_REVOKED");
    // A phone that is the target gets a grant signed with its own key.
    pair_id = b64u(random_bytes(32));
    // Signed in after the shift, so its bearer belongs to the new time.
    Account other = sign_in(client, unique_email("pair-phone-target"));
    Side giver{"desktop", other, true};
    Side taker{"phone", std::nullopt, false};
    create(giver);
    join(taker);
    agree(giver, taker);
    auto done = step(giver, "/pair/key", {{"envelope", key_envelope()}});
    // With a phone as target the sealed key completes the pairing and makes the grant at once. The
    // desktop target of the first half had to send its own finish.
    EXPECT_EQ(done["state"], "consumed");
    EXPECT_TRUE(done["receipt"]["expiresAt"].is_number_integer());
    // Signed with the taker's own key, which its join registered, and shown with its own token.
    EXPECT_EQ(grant_data(taker, "sync", "head", nlohmann::json::object(), taker.token).status, 200);
}

TEST_F(PairingTest, ChoosingTheSourceMakesANewDecisionToConfirm) {
    Account x = sign_in(client, unique_email("pair-choose-x"));
    Account y = sign_in(client, unique_email("pair-choose-y"));
    Side desktop{"desktop", x, true};
    Side phone{"phone", y, true};
    create(desktop);
    join(phone);
    // The phone has vouched, but for a decision that still lacks a source. The desktop's confirm
    // is refused all the same.
    step(phone, "/pair/hello", {{"hello", b64u(random_bytes(32))}});
    expect_error(send(desktop, "/pair/confirm", {{"id", pair_id}, {"side", "desktop"}}), 409,
                 "PAIR_NOT_READY");
    // Two accounts with keys leave the choice open, and the desktop names the phone. The decision
    // turns from "choose-source" into a temporary grant of y's account for a device signed in as
    // x.
    auto chosen = step(desktop, "/pair/select", {{"source", "phone"}});
    EXPECT_EQ(chosen["decision"]["kind"], "temporary");
    EXPECT_EQ(chosen["decision"]["source"], "phone");
    EXPECT_EQ(chosen["decision"]["ownerId"], y.id);
    EXPECT_EQ(chosen["decision"]["targetOwnerId"], x.id);
    EXPECT_FALSE(chosen.contains("hello")) << "the phone vouches for the new decision again";
    expect_error(send(phone, "/pair/select", {{"id", pair_id}, {"side", "phone"}, {"source", "desktop"}}),
                 409, "PAIR_NOT_READY");
    // agree() sends a new hello first, without which the confirmations for the new decision would
    // be refused.
    EXPECT_EQ(agree(desktop, phone)["confirmations"]["desktop"], true);
}

TEST_F(PairingTest, ReplayedStaleOrAlteredRequestsChangeNothing) {
    Account account = sign_in(client, unique_email("pair-signed"));
    Side desktop{"desktop", account, true};
    Side phone{"phone", account, false};
    create(desktop);
    auto joined = join(phone);
    // The revision stands for the state of the pairing. That it stays the same after the refusals
    // is how the test sees that they changed nothing.
    auto revision = joined["revision"];

    auto hello = nlohmann::json{{"hello", b64u(random_bytes(32))}, {"id", pair_id}, {"side", "phone"}};
    // Each row differs from a valid hello in one respect. The two shifted requests are signed
    // correctly for their wrong time, so they reach the check of the time and are not caught as
    // bad signatures.
    struct Case {
        const char* id;
        Tamper tamper;
        const char* code;
    } cases[] = {
        {"six-minutes-old", Tamper::shifted(-360'000), "STALE_REQUEST"},
        {"six-minutes-ahead", Tamper::shifted(360'000), "STALE_REQUEST"},
        {"one-flipped-byte", Tamper::flipped(), "INVALID_SIGNATURE"},
        {"signed-by-the-desktop", Tamper::signed_with(desktop.rpc_key), "INVALID_SIGNATURE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_error(send(phone, "/pair/hello", hello, false, c.tamper), 403, c.code);
    }
    // Reading the state does not raise the revision, so it can be read between the steps without
    // disturbing the comparison.
    EXPECT_EQ(step(desktop, "/pair/state")["revision"], revision);
    EXPECT_FALSE(step(desktop, "/pair/state").contains("hello"));

    // The same request twice: the second is refused.
    ok(send(phone, "/pair/hello", hello));
    auto after = step(desktop, "/pair/state")["revision"];
    expect_error(send(phone, "/pair/hello", hello, false, Tamper::with_nonce(last_nonce)), 403,
                 "REPLAYED_REQUEST");
    EXPECT_EQ(step(desktop, "/pair/state")["revision"], after);

    // A phone that did not read the QR code cannot join, and a second phone neither.
    pair_id = b64u(random_bytes(32));
    create(desktop);
    Side stranger{"phone", account, false};
    // The wrong proof is refused without using up the pairing: the rightful phone joins right
    // after.
    expect_error(send(stranger, "/pair/join", join_body(stranger, random_bytes(32)), true), 403,
                 "INVALID_PROOF");
    join(phone);
    // Now the proof is right and the refusal is about the place, which the first phone has taken.
    expect_error(send(stranger, "/pair/join", join_body(stranger, proof), true), 409, "PAIR_ALREADY_JOINED");
}

TEST_F(PairingTest, AQrCodePastItsLifeCannotBeJoined) {
    Account account = sign_in(client, unique_email("pair-life"));
    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    create(desktop);
    // One second past the five minutes in which a phone may join.
    client.set_clock_offset(301'000);
    refresh_bearer(account);
    // The Side holds a copy of the account from before the shift, so the renewed bearer has to be
    // put into it.
    phone.login = account;
    anonymous = "Bearer " + client.get(auth("token/anonymous")).json()["token"].get<std::string>();
    expect_error(send(phone, "/pair/join", join_body(phone, proof), true), 410, "PAIR_EXPIRED");
    // Expiry is not a state of its own: the desktop still reads "pending" and can cancel.
    EXPECT_EQ(step(desktop, "/pair/state")["state"], "pending");
    EXPECT_EQ(step(desktop, "/pair/cancel")["state"], "cancelled");
    // The same join was answered with PAIR_EXPIRED before the cancel. A finished pairing is
    // reported as finished, even past its life.
    expect_error(send(phone, "/pair/join", join_body(phone, proof), true), 409, "PAIR_ALREADY_FINISHED");

    // A day later the host's housekeeping removes it, and its nonces.
    auto count = [&](const char* table) {
        return query_value(service(),
                           std::string("SELECT count(*) FROM sync_data.") + table + " WHERE pair_id = $1",
                           {pair_id});
    };
    // Some nonces must exist at this point, or the zero after the purge would prove nothing.
    EXPECT_NE(count("pairing_nonces"), "0");
    // The offset is the total and replaces the earlier 301 seconds. No bearer is renewed because
    // only database queries follow.
    client.set_clock_offset(2 * day_ms);
    query_value(service(), "SELECT sync_maintenance.purge()");
    EXPECT_EQ(count("pairings"), "0");
    EXPECT_EQ(count("pairing_nonces"), "0");
}

TEST_F(PairingTest, EachSideKeepsTheLoginItStartedWith) {
    Account account = sign_in(client, unique_email("pair-login"));
    Account other = sign_in(client, unique_email("pair-login-other"));
    Side impostor{"desktop", other, true};  // claims an account its login is not
    // Written out because create() takes the ownerId from the side's own login, and here the two
    // must differ.
    expect_error(send(impostor, "/pair/create",
                      {{"deviceId", impostor.device},
                       {"environment", environment},
                       {"hasKey", true},
                       {"ownerId", account.id},
                       {"id", pair_id},
                       {"publicKey", impostor.public_key},
                       {"signingKey", impostor.signing_key},
                       {"tokenHash", sha256_hex(impostor.token)},
                       {"joinHash", sha256_hex(proof)}},
                      true),
                 403, "INVALID_LOGIN");

    Side desktop{"desktop", account, true};
    create(desktop);
    // The copy keeps device and signing key, so the signature is valid and the missing login is
    // the one thing that changed since create.
    Side signed_out = desktop;
    signed_out.login.reset();
    expect_error(send(signed_out, "/pair/state", {{"id", pair_id}, {"side", "desktop"}}), 403,
                 "ACCOUNT_CHANGED");
    // A random id that was never created, asked for by a side with a valid login.
    expect_error(send(desktop, "/pair/state", {{"id", b64u(random_bytes(32))}, {"side", "desktop"}}), 404,
                 "PAIR_UNAVAILABLE");
    // Joining belongs to the phone; for the desktop the path does not exist, so the answer is
    // UNKNOWN_PATH and the missing join members do not matter.
    expect_error(send(desktop, "/pair/join", {{"id", pair_id}, {"side", "desktop"}}), 404, "UNKNOWN_PATH");

    // Refusals before any pairing is read come in the same form.
    auto unsigned_request = client.post(pairing_path, "{}", {{"Authorization", desktop.login->bearer}});
    EXPECT_EQ(unsigned_request.status, 400);
    EXPECT_EQ(unsigned_request.json().value("error", ""), "INVALID_REQUEST");
    auto no_bearer = client.post(pairing_path, "{}");
    EXPECT_EQ(no_bearer.status, 401);
    EXPECT_EQ(no_bearer.json().value("error", ""), "UNAUTHORIZED");
}

// The rule of AccountFilterTest, for the pairing function: each statement names the one pairing
// (or, for a grant's data, the one account) it works on.
TEST_F(PairingTest, EveryStatementNamesItsPairingOrAccount) {
    Account account = sign_in(client, unique_email("pair-filter"));
    // A stored vault gives the confirmed pairing one to return, so the statements on "vaults" take
    // part in the test.
    ASSERT_EQ(call_sync(client, account, "vault", {{"check", sample_envelope()}}).status, 200);
    // Clears the statistics after the setup, so that what is examined below was run by the pairing
    // steps that follow.
    query_value(service(), "SELECT pg_stat_statements_reset()");

    Side desktop{"desktop", std::nullopt, false};
    Side phone{"phone", account, true};
    create(desktop);
    join(phone);
    agree(desktop, phone);
    // From here the pairing goes through to a grant, so that the statements that make one and
    // those that use it are both recorded.
    step(phone, "/pair/key", {{"envelope", key_envelope()}});
    step(desktop, "/pair/state");
    step(desktop, "/pair/finish");
    for (const auto& [channel, action, data] :
         std::vector<std::tuple<std::string, std::string, nlohmann::json>>{
             {"sync", "head", nlohmann::json::object()},
             {"sync", "pull", {{"after", "0"}, {"originAfter", "0"}}},
             {"devices", "heartbeat", {{"envelope", sample_envelope()}, {"id", desktop.device}}},
             {"metadata", "pull", {{"after", "0"}}},
             {"sync", "vault", nlohmann::json::object()}}) {
        // The replies are not looked at: the statements behind them are what counts, and the last
        // request, for the vault, is one a grant is refused.
        grant_data(desktop, channel, action, data, desktop.token);
    }
    pair_id = b64u(random_bytes(32));
    Side other{"desktop", account, false};
    create(other);
    // A second pairing that ends in a cancel, a path the first one did not take.
    step(other, "/pair/cancel");

    // Statements that are not top level ran inside a function, which leaves out the queries the
    // test sends itself. The backslash makes the dot after sync_data literal.
    std::string ran =
        "SELECT query AS q FROM pg_stat_statements WHERE NOT toplevel AND query ~ 'sync_data\\.'";
    EXPECT_THAT(query_column(service(), breaches_of(ran)), ::testing::IsEmpty());
    // Lists the tables that the recorded statements name. The check for breaches would pass on
    // empty statistics too, so the loop below requires that the five tables were really reached.
    auto touched = query_column(service(), "SELECT DISTINCT m[1] FROM (" + ran +
                                               ") s, regexp_matches(s.q, 'sync_data\\.(\\w+)', 'g') AS m");
    for (const char* table : {"pairings", "pairing_nonces", "grants", "vaults", "devices"}) {
        EXPECT_THAT(touched, ::testing::Contains(table));
    }
}

}  // namespace
}  // namespace quorvel::sync::testing
