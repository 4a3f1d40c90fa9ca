#pragma once
// Data protection for the current user: one random 32-byte wrapping key, kept in the user's Secret
// Service (GNOME Keyring, KWallet's Secret Service) and never in a file, seals each value with
// AES-256-GCM, the description bound to the blob as associated data. The key is looked up anew
// for every call and wiped after it; no prompt is ever shown: a locked keyring or a missing Secret
// Service fails with a text that says what to do (kind `busy`: the key store, not the blob, is the
// problem).
#include <string>

#include "platform/api/data_protection.hpp"

namespace quorvel::linux_desktop {

class SecretServiceProtection final : public platform::DataProtection {
  public:
    // `application` names the key's owner in the keyring (the application identifier).
    explicit SecretServiceProtection(std::string application) : application_(std::move(application)) {}
    Result<Bytes> protect(ByteView data, std::string_view description) override;
    Result<Bytes> unprotect(ByteView blob) override;
    // Tells apart a key missing from the keyring, a damaged key and a key file that does not open
    // with the key.
    std::string unlock_failure_text(const Error& cause) const override;

  private:
    std::string application_;
};

}  // namespace quorvel::linux_desktop
