#pragma once
// The base64 forms the cloud client reads and writes (RFC 4648), decoded strictly: one spelling per
// byte sequence, so that a text compared or hashed elsewhere cannot stand for the same bytes in a
// second form.
// - standard: alphabet with "+" and "/", "=" padding to a multiple of 4 characters;
// - url-safe: alphabet with "-" and "_", no padding.
// Decoding refuses any other character (white space and line breaks too), a length no encoding
// has, padding in the wrong place or form, and non-zero bits left over in the last character.
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::crypto {

std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace quorvel::crypto
