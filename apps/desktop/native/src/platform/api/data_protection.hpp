#pragma once
// Data protection bound to the current user of the desktop: what one user protects, only that
// user can unprotect, on this device. The database key and the cloud session are kept this way.
//
// What a backend must do:
// - protect(data, description): an opaque blob that holds `data` in a form that is useless without
//   the current user's secret; `description` travels with the blob (and is bound to it where the
//   system can). No user interface is ever shown; nothing is retried.
// - unprotect(blob): the original bytes, only for the user who protected them; a blob of another
//   user, a damaged blob or bytes that are no blob fail with the system's text. Every buffer of the
//   backend that held the plaintext is overwritten with zeros before it is released, so the returned
//   buffer is the only plaintext copy (wiping it is the caller's duty).
// - Neither call keeps state; both may run on any thread at any time.
// - A failure of kind `busy` means the user's key store itself cannot be reached now (locked, not
//   running); its text says what to do, and the core shows it as it stands.
// - unlock_failure_text(cause): what start-up says when the key file does not unlock for this user,
//   given the failure of unprotect() (never of kind `busy`, which start-up passes on as it is);
//   it names the kind of account the system binds the blob to, and may tell the causes apart.
// The core refuses inputs of 2^32 bytes or more before calling either.
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class DataProtection {
  public:
    virtual ~DataProtection() = default;
    virtual Result<Bytes> protect(ByteView data, std::string_view description) = 0;
    virtual Result<Bytes> unprotect(ByteView blob) = 0;
    virtual std::string unlock_failure_text(const Error& cause) const {
        (void)cause;
        return "Unable to unlock the database with this Windows account";
    }
};

}  // namespace quorvel::platform
