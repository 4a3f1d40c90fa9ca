#pragma once
// The keyed fingerprint that the hosted service sees in place of a content fingerprint: uploads,
// origins and the shared entities of items are named by it, so the service never learns which
// contents two accounts share, while every device of one account computes the same value.
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"

namespace quorvel {

// HMAC-SHA-256 under `key` over the cloud-wide dedup label, the environment identifier, the
// account id and the content fingerprint, each part after the first preceded by one zero byte, as
// 64 lowercase hexadecimal digits. Empty parts still bring their separators.
std::string dedup_fingerprint(ByteView key, std::string_view environment, std::string_view owner,
                              std::string_view fingerprint);

}  // namespace quorvel
