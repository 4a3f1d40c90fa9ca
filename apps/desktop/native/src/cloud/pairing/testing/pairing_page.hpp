#pragma once
// The desktop half of a QR pairing as the pairing page does it, for whole-program tests: its keys,
// its signed requests through "cloud_pair_request", the transcript and the channel key, the hello
// check, sealing the key from "cloud_pair_key" for a phone, opening a phone's key against the
// vault, and "cloud_pair_install". It drives a running program, whose commands it calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/crypto/p256.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud::testing {

// The answer of one command: its JSON value, or its error text.
struct PageAnswer {
    std::optional<JsonValue> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
};

// The arguments of "cloud_pair_request" as signed, so that a test may send them again or alter them.
struct PageRequest {
    std::string path;
    std::string raw;
    std::int64_t time = 0;
    std::string nonce;
    std::string signature;
    std::optional<std::string> request_key;
    std::string arguments() const;
};

class PairingPage {
  public:
    explicit PairingPage(desktop::testing::Desktop& desk) : desk_(desk) {}

    // "cloud_pair_context", then "/pair/create"; the create's error, or empty.
    std::string create();
    std::string qr() const;

    // Signs a body for a path (at the program's clock unless a time is given), without sending.
    PageRequest sign(const std::string& path, const JsonValue& body,
                     std::optional<std::int64_t> time = std::nullopt) const;
    // Sends a signed request; an answer with a newer or equal revision becomes the state.
    PageAnswer send(const PageRequest& request);
    PageAnswer send(const std::string& path, JsonValue extra = JsonValue::object());

    PageAnswer refresh() { return send("/pair/state"); }
    // The phone's hello holds for the transcript.
    bool hello_holds() const;
    // As the source: "cloud_pair_key", sealed under the channel key, sent with "/pair/key".
    PageAnswer send_key();
    // As the target: the received key, when the envelope opens and the key opens the vault.
    std::optional<std::string> receive();
    PageAnswer install(const std::string& key);

    const JsonValue& state() const { return state_; }
    const JsonValue& context() const { return context_; }
    const std::string& id() const { return id_; }
    const std::string& token() const { return token_; }
    std::string signing_secret() const;

  private:
    std::string transcript() const;
    std::optional<crypto::SecretBytes> channel_key() const;
    PageAnswer call(std::string_view command, const std::string& arguments);

    desktop::testing::Desktop& desk_;
    JsonValue context_;
    JsonValue state_ = JsonValue::object();
    std::string id_;
    std::string token_;
    Bytes bootstrap_;
    crypto::P256KeyPair exchange_;
    crypto::P256KeyPair signing_;
};

// Polls "/pair/state" as the panel does, handing each state to `step` until it says the pairing is
// done (true) or `limit` passes (false); a refused poll fails the test and ends the polling.
bool poll(PairingPage& page, std::chrono::seconds limit, const std::function<bool(const JsonValue&)>& step);

// The state has the member `key`, and it is not null.
bool has(const JsonValue& state, std::string_view key);
// That side ("desktop" or "phone") has confirmed the decision.
bool confirmed(const JsonValue& state, std::string_view side);

// The phone stand-in (services/sync/testing/phone/phone.mjs) run as a program for one pairing,
// on a thread of its own; its lines as they come.
class PhoneProgram {
  public:
    // `arguments` after "pair --qr QR".
    PhoneProgram(const std::string& qr, const std::vector<std::string>& arguments);
    ~PhoneProgram();
    // Waits for the program's end (at most `limit`); its last JSON line.
    std::optional<JsonValue> result(std::chrono::seconds limit = std::chrono::seconds(120));
    std::string output();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace quorvel::desktop::cloud::testing
