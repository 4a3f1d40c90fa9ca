/*
 * Plays the two partners of a pairing for tests: the desktop's page, which makes the keys, signs
 * its requests and sends them through the program's commands, and a phone, which is a node script
 * run in a shell. PairingPage::create comes first, since it makes the id, token, bootstrap and key
 * pairs that the other methods use. Each accepted answer updates the kept state, and the
 * transcript and the channel key are computed from that state each time they are needed.
 * PhoneProgram collects the script's output on a thread of its own.
 */
#include "cloud/pairing/testing/pairing_page.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cloud/crypto/aes_gcm.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/digests.hpp"
#include "cloud/crypto/random_source.hpp"
#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

using Ordered = nlohmann::ordered_json;

Bytes random_of(std::size_t n) {
    Bytes bytes(n);
    crypto::random_fill(bytes);
    return bytes;
}

std::string b64u(ByteView bytes) {
    return crypto::base64url_encode(bytes);
}

std::string hex_sha256(ByteView bytes) {
    return to_hex(crypto::sha256({bytes}));
}

// Gives nullptr for a missing key and for a value that is no object; a member that is present but
// null is still found.
const JsonValue* find(const JsonValue& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A missing member becomes null instead of being left out, so the transcript keeps its number of
// places and their order.
JsonValue or_null(const JsonValue& object, std::string_view key) {
    const JsonValue* found = find(object, key);
    return found ? *found : JsonValue();
}

// A state without an integer revision counts as 0.
std::int64_t revision_of(const JsonValue& state) {
    const JsonValue* revision = find(state, "revision");
    return revision && revision->is_number_integer() ? revision->get<std::int64_t>() : 0;
}

}  // namespace

std::string PageRequest::arguments() const {
    Ordered args{{"path", path}, {"raw", raw}, {"time", time}, {"nonce", nonce}, {"signature", signature}};
    // requestKey is always written, as null when the request has none.
    args["requestKey"] = request_key ? Ordered(*request_key) : Ordered();
    return args.dump();
}

PageAnswer PairingPage::call(std::string_view command, const std::string& arguments) {
    platform::fake::Answer answer = desk_.call(command, arguments);
    PageAnswer out;
    if (answer.kind == platform::fake::Answer::Kind::json) {
        out.value = parse_json(answer.text);
        // A reply that does not parse becomes an error too, so callers need to test only the
        // answer itself.
        if (!out.value) out.error = "not JSON: " + answer.text;
    } else {
        out.error = answer.text;
    }
    return out;
}

// The private scalar of the signing pair doubles as the signing secret, in the base64url form that
// derive_rpc_key decodes.
std::string PairingPage::signing_secret() const {
    return b64u(signing_.private_scalar.view());
}

// Builds the canonical text and the key itself instead of calling canonical_request_text and
// derive_rpc_key, so a change of the signed format has to be made here as well.
PageRequest PairingPage::sign(const std::string& path, const JsonValue& body,
                              std::optional<std::int64_t> time) const {
    PageRequest request;
    request.path = path;
    // A string body is already finished text and is signed as it stands; any other value is
    // written as compact JSON first.
    request.raw = body.is_string() ? body.get<std::string>() : compact_json(body);
    request.time = time ? *time : desk_.world().clock.now_ms();
    request.nonce = b64u(random_of(32));
    JsonValue canonical = JsonValue::array({std::string(cloud_constants::request_label),
                                            std::string(cloud_constants::environment), path, request.time,
                                            request.nonce, hex_sha256(as_bytes(request.raw))});
    const std::array<std::uint8_t, 1> zero{0};
    Sha256Digest key =
        crypto::sha256({as_bytes(cloud_constants::rpc_key_label), zero, signing_.private_scalar.view()});
    request.signature = b64u(crypto::hmac_sha256(key, {as_bytes(compact_json(canonical))}));
    // Only the creating request carries the key, which registers it; later requests are just
    // signed with it.
    if (path == "/pair/create") request.request_key = b64u(key);
    return request;
}

PageAnswer PairingPage::send(const PageRequest& request) {
    PageAnswer answer = call("cloud_pair_request", request.arguments());
    // An answer that arrives late must not turn the state back: with revision 5 kept, an answer of
    // revision 4 is returned but not stored, while another 5 replaces it.
    if (answer && revision_of(*answer.value) >= revision_of(state_)) state_ = *answer.value;
    return answer;
}

PageAnswer PairingPage::send(const std::string& path, JsonValue extra) {
    // {id, side, ...}: nlohmann's objects keep their members in byte order, which these bodies are in.
    JsonValue body = std::move(extra);
    // Set after the caller's members, so id and side win over members of the same name in extra.
    body["id"] = id_;
    body["side"] = "desktop";
    return send(sign(path, body));
}

// Returns an empty text on success, else the error of the step that failed. Every call draws new
// keys, id, token and bootstrap.
std::string PairingPage::create() {
    PageAnswer context = call("cloud_pair_context", "{}");
    if (!context) return context.error;
    context_ = *context.value;
    exchange_ = crypto::p256_generate();
    signing_ = crypto::p256_generate();
    id_ = b64u(random_of(32));
    token_ = b64u(random_of(32));
    bootstrap_ = random_of(32);
    // The token and the join value leave here only as SHA-256 hashes; the bootstrap behind the
    // join value is given out by qr() alone.
    Sha256Digest join = crypto::hmac_sha256(bootstrap_, {as_bytes(cloud_constants::join_label)});
    Ordered body{{"deviceId", context_["deviceId"]},
                 {"environment", context_["environment"]},
                 {"hasKey", context_["hasKey"]},
                 {"ownerId", context_["ownerId"]},
                 {"id", id_},
                 {"publicKey", b64u(exchange_.public_key)},
                 {"signingKey", b64u(signing_.public_key)},
                 {"tokenHash", hex_sha256(as_bytes(token_))},
                 {"joinHash", hex_sha256(join)}};
    // Passed on as finished text, because a JsonValue object would sort the members and put id
    // before ownerId.
    PageAnswer created = send(sign("/pair/create", JsonValue(body.dump())));
    return created ? std::string() : created.error;
}

// Needs a successful create(), as expiresAt comes from the service's state and would be null
// before it.
std::string PairingPage::qr() const {
    Ordered qr{{"v", 2},
               {"environment", std::string(cloud_constants::environment)},
               {"pairId", id_},
               {"desktopPublicKey", b64u(exchange_.public_key)},
               {"bootstrap", b64u(bootstrap_)},
               {"expiresAt", or_null(state_, "expiresAt")}};
    return qr.dump();
}

// Ties the keys and messages to one phone and one decision. It goes into the channel key, the
// hello check and both ends of the envelope, so a difference in any member makes all of them fail.
// Until the phone and the decision are in the state, their places are null and the text is not yet
// the final one.
std::string PairingPage::transcript() const {
    JsonValue decision = or_null(state_, "decision");
    JsonValue phone = or_null(state_, "phone");
    JsonValue text = JsonValue::array(
        {std::string(cloud_constants::pairing_transcript_label), std::string(cloud_constants::environment),
         id_, or_null(state_, "expiresAt"), b64u(exchange_.public_key), or_null(phone, "publicKey"),
         or_null(decision, "kind"), or_null(decision, "source"), or_null(decision, "ownerId"),
         or_null(decision, "sourceDeviceId"), or_null(decision, "targetDeviceId"),
         or_null(decision, "targetOwnerId")});
    return compact_json(text);
}

// Gives nullopt while the state has no phone key, or when that key does not decode or is refused
// by the key agreement.
std::optional<crypto::SecretBytes> PairingPage::channel_key() const {
    const JsonValue* phone = find(state_, "phone");
    const std::string* peer = phone ? string_member(*phone, "publicKey") : nullptr;
    if (!peer) return std::nullopt;
    auto peer_bytes = crypto::base64url_decode(*peer);
    if (!peer_bytes) return std::nullopt;
    auto shared = crypto::p256_ecdh(exchange_.private_scalar.view(), *peer_bytes);
    if (!shared) return std::nullopt;
    // The shared secret, the bootstrap and the transcript all enter the key, so knowing the two
    // public keys and the state is not enough to compute it.
    auto key = crypto::hkdf_sha256(shared->view(), bootstrap_, as_bytes(transcript()), 32);
    if (!key) return std::nullopt;
    return std::move(*key);
}

// The hello is an HMAC under the bootstrap, so a match shows that the phone had the code's content
// and saw the same transcript.
bool PairingPage::hello_holds() const {
    const std::string* hello = string_member(state_, "hello");
    if (!hello) return false;
    return *hello == b64u(crypto::hmac_sha256(bootstrap_, {as_bytes(transcript())}));
}

PageAnswer PairingPage::send_key() {
    PageAnswer key = call("cloud_pair_key", "{}");
    if (!key) return key;
    auto key_bytes = crypto::base64url_decode(key.value->get<std::string>());
    auto channel = channel_key();
    if (!key_bytes || !channel) return PageAnswer{std::nullopt, "no key or channel"};
    // AES-GCM must not use a nonce twice under one key, so each envelope gets 12 new random bytes.
    Bytes iv = random_of(12);
    auto sealed = crypto::aes256_gcm_seal(channel->view(), iv, *key_bytes, as_bytes(transcript()));
    if (!sealed) return PageAnswer{std::nullopt, "seal failed"};
    return send(
        "/pair/key",
        JsonValue{{"envelope", JsonValue{{"v", 1}, {"nonce", b64u(iv)}, {"ciphertext", b64u(*sealed)}}}});
}

// Opens the envelope with the channel key, then proves the key inside it by opening the account's
// vault check with it. The key is returned only if that yields the expected label.
std::optional<std::string> PairingPage::receive() {
    const JsonValue* envelope = find(state_, "envelope");
    const JsonValue* vault = find(state_, "vault");
    auto channel = channel_key();
    if (!envelope || !vault || !channel) return std::nullopt;
    auto nonce = crypto::base64url_decode(envelope->value("nonce", ""));
    auto ciphertext = crypto::base64url_decode(envelope->value("ciphertext", ""));
    if (!nonce || !ciphertext) return std::nullopt;
    auto key = crypto::aes256_gcm_open(channel->view(), *nonce, *ciphertext, as_bytes(transcript()));
    if (!key) return std::nullopt;
    // The vault check is in padded standard base64, as every sealed value of the account.
    auto vault_nonce = crypto::base64_decode(vault->value("nonce", ""));
    auto vault_text = crypto::base64_decode(vault->value("ciphertext", ""));
    if (!vault_nonce || !vault_text) return std::nullopt;
    const std::string owner = state_["decision"].value("ownerId", "");
    // The associated data has the form environment:owner:label, so a vault check of another owner
    // or environment does not open even with the right key.
    const std::string context = std::string(cloud_constants::environment) + ":" + owner + ":" +
                                std::string(cloud_constants::vault_check_label);
    auto plain = crypto::aes256_gcm_open(key->view(), *vault_nonce, *vault_text, as_bytes(context));
    if (!plain || as_text(plain->view()) != cloud_constants::vault_label) return std::nullopt;
    return b64u(key->view());
}

// Hands the desktop the token and the signing secret themselves, of which create() sent only the
// hash and the public key. The key is base64url, as receive() returns it.
PageAnswer PairingPage::install(const std::string& key) {
    JsonValue args{{"id", id_}, {"key", key}, {"token", token_}, {"signingSecret", signing_secret()}};
    return call("cloud_pair_install", compact_json(args));
}

// Runs on real time and not on the desk's clock. A refused state request fails the test at once,
// but a passed limit only returns false, so the caller has to check the result.
bool poll(PairingPage& page, std::chrono::seconds limit, const std::function<bool(const JsonValue&)>& step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        PageAnswer state = page.refresh();
        if (!state) {
            ADD_FAILURE() << "/pair/state: " << state.error;
            return false;
        }
        if (step(page.state())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the panel's poll interval
    }
    return false;
}

bool has(const JsonValue& state, std::string_view key) {
    // contains must come before the subscript, because reading a missing key of a const nlohmann
    // object is undefined. A null member counts as missing.
    return state.is_object() && state.contains(key) && !state[std::string(key)].is_null();
}

bool confirmed(const JsonValue& state, std::string_view side) {
    return has(state, "confirmations") && state["confirmations"].value(std::string(side), false);
}

// Owned jointly by the program object and its thread; the mutex guards output and done.
struct PhoneProgram::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    bool done = false;
};

namespace {

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote added and the text opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

PhoneProgram::PhoneProgram(const std::string& qr, const std::vector<std::string>& arguments)
    : shared_(std::make_shared<Shared>()) {
    std::string command = "node " + shell_quoted(QUORVEL_PHONE_SCRIPT) + " pair --qr " + shell_quoted(qr);
    for (const std::string& a : arguments) command += " " + shell_quoted(a);
    // Error output is joined to the normal output, so a failure of node itself can be read through
    // output().
    command += " 2>&1";
    thread_ = std::thread([shared = shared_, command] {
        FILE* pipe = popen(command.c_str(), "r");
        std::array<char, 4096> buffer{};
        // The lock is taken for each piece and not while waiting in fgets, so output() can be read
        // while the script runs. If popen fails, the loop is skipped and done is still set, so
        // result() does not wait in vain.
        while (pipe && fgets(buffer.data(), buffer.size(), pipe)) {
            std::lock_guard lock(shared->mutex);
            shared->output += buffer.data();
        }
        if (pipe) pclose(pipe);
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_all();
    });
}

PhoneProgram::~PhoneProgram() {
    // Waits until the script has ended, however long that takes; destroying a thread that is still
    // joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
}

// The script's result is the last line of its output. From "log\n{}\n" the final line break is
// dropped and the text after the remaining one, {}, is parsed. An empty result means that the
// limit passed or that this line is not JSON.
std::optional<JsonValue> PhoneProgram::result(std::chrono::seconds limit) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, limit, [&] { return shared_->done; })) return std::nullopt;
    std::string_view text = shared_->output;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t last = text.rfind('\n');
    return parse_json(last == std::string_view::npos ? text : text.substr(last + 1));
}

std::string PhoneProgram::output() {
    // The thread may still be adding text, so the copy is made under the lock.
    std::lock_guard lock(shared_->mutex);
    return shared_->output;
}

}  // namespace quorvel::desktop::cloud::testing
