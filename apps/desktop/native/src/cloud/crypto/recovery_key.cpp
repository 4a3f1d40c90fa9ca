/*
 * Converts recovery keys between text and bytes, keeping the raw bytes in SecretBytes so that they
 * are wiped.
 */
#include "cloud/crypto/recovery_key.hpp"

#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/random_source.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::crypto {

Result<SecretBytes> parse_recovery_key(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    // The length counts bytes after trimming. 32 bytes are 256 bits, and 43 characters of 6 bits
    // carry 258, while 42 would carry only 252.
    if (trimmed.size() != recovery_key_characters)
        return fail(std::string(recovery_key_text::wrong_length), ErrorKind::invalid_input);
    auto decoded = base64url_decode(trimmed);
    if (!decoded) return fail(std::string(recovery_key_text::malformed), ErrorKind::invalid_input);
    SecretBytes key(std::move(*decoded));
    if (key.size() != recovery_key_bytes)
        return fail(std::string(recovery_key_text::wrong_size), ErrorKind::invalid_input);
    return key;
}

std::string new_recovery_key() {
    SecretBytes key(recovery_key_bytes);
    random_fill(key.span());
    return base64url_encode(key.view());
}

}  // namespace quorvel::crypto
