// The cloud client's constructions against fixed vectors that another implementation wrote
// (vectors/make_vectors.py on Python's cryptography package): the recovery key text, envelopes with
// the associated data our builders make, HKDF, the dedup fingerprint, the pairing channel, proofs
// and requests, signed requests and ECDSA. Our own tests compute their expectations with our own
// functions; these do not, so a fault shared by a function and its test still shows here, as it
// would against another device or the phone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/aes_gcm.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/digests.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/p256.hpp"
#include "cloud/crypto/random_source.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/metadata/metadata_entity.hpp"
#include "cloud/pairing/signed_request.hpp"
#include "cloud/sync/item_context.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/model/dedup_fingerprint.hpp"

namespace quorvel::desktop::cloud {
namespace {

// Loaded once, on first use, and shared by the tests below. If the text does not parse, the test
// that asked first records the failure, and an empty object is kept for the rest of the run.
const JsonValue& vectors() {
    static const JsonValue loaded = [] {
        // Binary mode keeps line endings from being translated before the parser sees them.
        std::ifstream file(QUORVEL_CRYPTO_VECTORS, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        auto parsed = parse_json(text.str());
        if (!parsed) ADD_FAILURE() << QUORVEL_CRYPTO_VECTORS << " does not read as JSON";
        return parsed ? *parsed : JsonValue::object();
    }();
    return loaded;
}

std::string text_of(const JsonValue& value) {
    return value.get<std::string>();
}

// Reads two digits for each byte, so "0a1f" gives 0x0a, 0x1f and empty text gives no bytes. A lone
// last digit is dropped, and std::stoi throws on a pair such as "zz".
Bytes hex(const JsonValue& value) {
    const std::string text = text_of(value);
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives a view's bytes as an owned container that EXPECT_EQ can compare by content with what hex
// returns.
Bytes bytes_of(ByteView view) {
    return Bytes(view.begin(), view.end());
}

Bytes b64u(const JsonValue& value) {
    auto decoded = crypto::base64url_decode(text_of(value));
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
    // The test goes on with empty bytes after the failure is recorded.
    EXPECT_TRUE(decoded) << text_of(value);
    return decoded ? *decoded : Bytes{};
}

// Hands out the bytes a vector names as a run's random bytes, then refuses to go on.
class FixedSource final : public crypto::RandomSource {
  public:
    explicit FixedSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    void fill(std::span<std::uint8_t> out) override {
        // used_ never passes the size, so the subtraction cannot wrap. On failure ASSERT returns
        // from fill with the output untouched and used_ unchanged; the calling test still runs on,
        // but is marked as failed.
        ASSERT_LE(out.size(), bytes_.size() - used_) << "more random bytes asked for than the vector has";
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
        used_ += out.size();
    }

  private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

// The file is written from config/cloud-constants.json; after a change there without a new run,
// this names the cause where the other tests would only show other bytes.
TEST(OutsideVectors, AreForThisBuildsEnvironmentAndLabels) {
    const char* stale = "config/cloud-constants.json changed: run make_vectors.py again";
    EXPECT_EQ(text_of(vectors().at("environment")), cloud_constants::environment) << stale;
    const JsonValue& labels = vectors().at("labels");
    const std::pair<const char*, std::string_view> expected[] = {
        {"dedup", cloud_constants::dedup_label},
        {"request", cloud_constants::request_label},
        {"rpcKey", cloud_constants::rpc_key_label},
        {"pairingTranscript", cloud_constants::pairing_transcript_label},
        {"join", cloud_constants::join_label},
        {"vault", cloud_constants::vault_label},
        {"vaultCheck", cloud_constants::vault_check_label},
    };
    // The loop below looks up only the names listed here, so the count is what catches a label
    // that the file has and this list lacks.
    EXPECT_EQ(labels.size(), std::size(expected)) << stale;
    for (const auto& [name, value] : expected)
        EXPECT_EQ(text_of(labels.at(name)), value) << name << ": " << stale;
}

TEST(OutsideVectors, RecoveryKeyText) {
    const JsonValue& v = vectors().at("recoveryKey");
    // A failed ASSERT inside the loop ends the whole test, so later cases are not tried; the trace
    // names the case that stopped it.
    for (const JsonValue& c : v["accepted"]) {
        SCOPED_TRACE(text_of(c["id"]));
        auto key = crypto::parse_recovery_key(text_of(c["text"]));
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(bytes_of(key->view()), hex(c["key"]));
    }
    for (const JsonValue& c : v["refused"]) {
        SCOPED_TRACE(text_of(c["id"]));
        auto key = crypto::parse_recovery_key(text_of(c["text"]));
        ASSERT_FALSE(key);
        // The exact message is compared, so the file also fixes which rule refuses each text.
        EXPECT_EQ(key.error().message, text_of(c["error"]));
    }
    // With its random bytes fixed, new_recovery_key has one right answer and its text can be
    // compared.
    FixedSource source(hex(v["new"]["random"]));
    crypto::ScopedRandomSource installed(source);
    EXPECT_EQ(crypto::new_recovery_key(), text_of(v["new"]["text"]));
}

// The associated data is built by our own builders from what the value is, and must be the text
// the generator wrote from the layout every device uses; only then is it used to open and seal.
std::string associated_data(const CloudRuntime& runtime, const JsonValue& c) {
    const std::string kind = text_of(c["kind"]);
    // Each kind reads only its own members of the case, so a case need not carry those of the
    // other kinds.
    if (kind == "item") return item_context(runtime, text_of(c["eventId"]));
    if (kind == "device") return device_context(runtime, text_of(c["deviceId"]));
    if (kind == "origin") return origin_context(runtime, text_of(c["digest"]));
    if (kind == "metadata")
        return metadata_associated_data(runtime, text_of(c["entity"]), text_of(c["operation"]));
    if (kind == "vault") return vault_check_context(runtime.session.owner);
    // A kind that is not known here counts as a failure instead of being skipped. The empty text
    // returned is then compared with the vector by the caller.
    ADD_FAILURE() << "no builder for the kind " << kind;
    return {};
}

TEST(OutsideVectors, EnvelopesSealAndOpenByteForByte) {
    testing::CloudFixture fixture;
    Secrets session;
    // The owner has to be set before the runtime is made from the session, because the vault
    // context reads runtime.session.owner.
    session.owner = text_of(vectors().at("owner"));
    const CloudRuntime runtime = fixture.make_runtime(session);
    const JsonValue& v = vectors().at("envelope");
    const std::string key = text_of(v["key"]);
    for (const JsonValue& c : v["cases"]) {
        SCOPED_TRACE(text_of(c["id"]));
        const std::string aad = associated_data(runtime, c);
        // Stops here on a mismatch, since a wrong binding would otherwise show only as a tag that
        // does not match.
        ASSERT_EQ(aad, text_of(c["associatedData"]));
        const std::string envelope = text_of(c["envelope"]);
        auto opened = crypto::open_envelope(key, envelope, as_bytes(aad));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(bytes_of(opened->view()), hex(c["plaintext"]));

        // seal_envelope draws nothing but its nonce, so handing out the vector's nonce settles the
        // whole output. Each case makes a new source, which starts again at the first byte.
        FixedSource source(hex(c["nonce"]));
        crypto::ScopedRandomSource installed(source);
        auto sealed = crypto::seal_envelope(key, hex(c["plaintext"]), as_bytes(aad));
        ASSERT_TRUE(sealed) << sealed.error().message;
        // Comparing the whole text pins the member order, the spacing and the base64 form as well
        // as the cipher.
        EXPECT_EQ(*sealed, envelope);

        // Bound to its associated data.
        auto elsewhere = crypto::open_envelope(key, envelope, as_bytes(aad + "x"));
        ASSERT_FALSE(elsewhere);
        // The message is spelled out rather than taken from envelope_text, so a change to that
        // constant fails here.
        EXPECT_EQ(elsewhere.error().message, "恢复密钥不匹配或内容已损坏");
    }
}

TEST(OutsideVectors, Hkdf) {
    for (const JsonValue& c : vectors().at("hkdf")) {
        SCOPED_TRACE(text_of(c["id"]));
        const Bytes okm = hex(c["okm"]);
        // The expected output sets the length asked for, so a vector with 42 bytes asks for 42.
        // The temporaries made by hex live until the call has returned, which keeps the views into
        // them valid.
        auto derived = crypto::hkdf_sha256(hex(c["ikm"]), hex(c["salt"]), hex(c["info"]), okm.size());
        ASSERT_TRUE(derived) << derived.error().message;
        EXPECT_EQ(bytes_of(derived->view()), okm);
    }
}

TEST(OutsideVectors, DedupFingerprint) {
    const JsonValue& v = vectors().at("dedup");
    const Bytes key = hex(v["key"]);
    for (const JsonValue& c : v["cases"]) {
        SCOPED_TRACE(text_of(c["id"]));
        // Environment and owner come from the case and not from this build's constants, so a case
        // may use values that differ from them.
        EXPECT_EQ(
            dedup_fingerprint(key, text_of(c["environment"]), text_of(c["owner"]), text_of(c["fingerprint"])),
            text_of(c["digest"]));
    }
}

// What the desktop and the phone each compute of one pairing: the same channel key from either
// side's ECDH, the key envelope opened under it, both proofs under the bootstrap, for either
// direction; the account's vault check that a received key must open; and the desktop's requests.
TEST(OutsideVectors, PairingChannelAndProofs) {
    const JsonValue& v = vectors().at("pairing");
    const Bytes desktop = hex(v["desktopScalar"]);
    const Bytes phone = hex(v["phoneScalar"]);
    auto desktop_public = crypto::p256_public_key(desktop);
    auto phone_public = crypto::p256_public_key(phone);
    ASSERT_TRUE(desktop_public && phone_public);
    EXPECT_EQ(Bytes(desktop_public->begin(), desktop_public->end()), hex(v["desktopPublicKey"]));
    EXPECT_EQ(Bytes(phone_public->begin(), phone_public->end()), hex(v["phonePublicKey"]));

    // Each side multiplies its own scalar with the other's public point, and both orders must give
    // the same secret. The rest of the test goes on with the desktop's result alone.
    auto shared = crypto::p256_ecdh(desktop, *phone_public);
    auto shared_back = crypto::p256_ecdh(phone, *desktop_public);
    ASSERT_TRUE(shared && shared_back);
    EXPECT_EQ(bytes_of(shared->view()), hex(v["sharedSecret"]));
    EXPECT_EQ(bytes_of(shared_back->view()), hex(v["sharedSecret"]));

    const Bytes bootstrap = hex(v["bootstrap"]);
    // The vector itself describes one direction and its phoneAsSource member the other, with the
    // same member names in both. They share the ECDH secret, the bootstrap and the recovery key;
    // what is read anew for each is the transcript and the values that follow from it.
    for (const JsonValue* direction : {&v, &v["phoneAsSource"]}) {
        SCOPED_TRACE(text_of((*direction)["decision"]["source"]) + " as the source");
        const std::string transcript = text_of((*direction)["transcript"]);
        // The shared secret is the input key, the bootstrap the salt and the transcript the info,
        // so a change in any of the three gives another channel key. 32 bytes is the key size of
        // AES-256.
        auto channel = crypto::hkdf_sha256(shared->view(), bootstrap, as_bytes(transcript), 32);
        ASSERT_TRUE(channel);
        EXPECT_EQ(bytes_of(channel->view()), hex((*direction)["channelKey"]));

        const JsonValue& envelope = (*direction)["keyEnvelope"];
        // The transcript is used a second time as associated data, so the envelope opens only for
        // the pairing it describes. Its members are base64url, unlike those of an Envelope, which
        // are plain base64.
        auto key = crypto::aes256_gcm_open(channel->view(), b64u(envelope["nonce"]),
                                           b64u(envelope["ciphertext"]), as_bytes(transcript));
        ASSERT_TRUE(key);
        EXPECT_EQ(bytes_of(key->view()), hex(v["recoveryKey"]));
        EXPECT_EQ(crypto::base64url_encode(crypto::hmac_sha256(bootstrap, {as_bytes(transcript)})),
                  text_of((*direction)["hello"]));
    }

    // The join value is an HMAC of a fixed label under the bootstrap; the vector holds the hex
    // SHA-256 of that value and not the value itself.
    const Sha256Digest join = crypto::hmac_sha256(bootstrap, {as_bytes(cloud_constants::join_label)});
    EXPECT_EQ(to_hex(crypto::sha256({join})), text_of(v["joinHash"]));

    // The file keeps the key as hex, while open_envelope takes the recovery key text, which is the
    // base64url form of the same bytes.
    const std::string recovery_key = crypto::base64url_encode(hex(v["recoveryKey"]));
    auto vault = crypto::open_envelope(recovery_key, compact_json(v["phoneAsSource"]["vault"]),
                                       as_bytes(vault_check_context(text_of(v["decision"]["ownerId"]))));
    ASSERT_TRUE(vault) << vault.error().message;
    // The plaintext of the vault check is the vault label itself, so opening it shows that the key
    // and the owner belong together.
    EXPECT_EQ(as_text(vault->view()), cloud_constants::vault_label);

    // derive_rpc_key and sign_request take the signing secret as base64url text, so the scalar is
    // encoded once for both.
    const std::string secret = crypto::base64url_encode(hex(v["signingScalar"]));
    auto rpc_key = derive_rpc_key(secret);
    ASSERT_TRUE(rpc_key);
    EXPECT_EQ(bytes_of(rpc_key->view()), hex(v["rpcKey"]));
    for (const JsonValue& c : v["requests"]) {
        SCOPED_TRACE(text_of(c["path"]));
        // The time is passed in and the random bytes are fixed, so the nonce and the signature can
        // be compared exactly.
        FixedSource source(hex(c["nonceRandom"]));
        crypto::ScopedRandomSource installed(source);
        auto request =
            sign_request(secret, text_of(c["path"]), text_of(c["raw"]), c["timeMs"].get<std::int64_t>());
        ASSERT_TRUE(request) << request.error().message;
        EXPECT_EQ(request->nonce, text_of(c["nonce"]));
        EXPECT_EQ(request->signature, text_of(c["signature"]));
    }
}

TEST(OutsideVectors, SignedRequests) {
    for (const JsonValue& c : vectors().at("signedRequests")) {
        SCOPED_TRACE(text_of(c["id"]));
        const std::string secret = text_of(c["signingSecret"]);
        auto rpc_key = derive_rpc_key(secret);
        ASSERT_TRUE(rpc_key) << rpc_key.error().message;
        EXPECT_EQ(bytes_of(rpc_key->view()), hex(c["rpcKey"]));
        const std::int64_t time_ms = c["timeMs"].get<std::int64_t>();
        // Checked with the vector's own nonce and body hash, before anything is signed: if this
        // passes and the signature below differs, the fault lies after the canonical text or in
        // the nonce or hash that sign_request makes.
        EXPECT_EQ(
            canonical_request_text(text_of(c["path"]), time_ms, text_of(c["nonce"]), text_of(c["bodyHash"])),
            text_of(c["canonical"]));

        FixedSource source(hex(c["nonceRandom"]));
        crypto::ScopedRandomSource installed(source);
        auto signed_request = sign_request(secret, text_of(c["path"]), text_of(c["raw"]), time_ms);
        ASSERT_TRUE(signed_request) << signed_request.error().message;
        EXPECT_EQ(signed_request->nonce, text_of(c["nonce"]));
        // The body must come back unchanged, because the signature has to match the bytes that are
        // sent.
        EXPECT_EQ(signed_request->raw, text_of(c["raw"]));
        EXPECT_EQ(signed_request->signature, text_of(c["signature"]));
    }
}

TEST(OutsideVectors, EcdsaSignaturesVerify) {
    const JsonValue& v = vectors().at("ecdsa");
    auto public_key = crypto::p256_public_key(hex(v["scalar"]));
    ASSERT_TRUE(public_key);
    EXPECT_EQ(Bytes(public_key->begin(), public_key->end()), hex(v["publicKey"]));
    for (const JsonValue& c : v["cases"]) {
        const Bytes message = hex(c["message"]);
        Bytes signature = hex(c["signature"]);
        EXPECT_TRUE(crypto::p256_ecdsa_verify(*public_key, message, signature));
        // One flipped bit keeps the length, so a size check cannot be what refuses the signature.
        // It also shows that the acceptance just above depends on the signature's bytes.
        signature[10] ^= 1;
        EXPECT_FALSE(crypto::p256_ecdsa_verify(*public_key, message, signature));
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
