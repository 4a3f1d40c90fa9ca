/*
 * Encodes and decodes the standard and the url-safe base64 forms. Both decoders end in
 * `decode_digits`, which is given the lookup table of its alphabet; the standard one first checks
 * the length and strips the padding. Url-safe encoding uses the local `encode`, while standard
 * encoding is passed on to the support library.
 */
#include "cloud/crypto/base64.hpp"

#include <array>

#include "quorvel/support/crypto.hpp"

namespace quorvel::crypto {
namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in the digits for 62 and 63.
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real digits are 0 to 63, so this value cannot collide with one.
constexpr std::uint8_t not_a_digit = 0xff;

// Has an entry for each possible byte, so a lookup needs no range check once the character is cast
// to unsigned.
constexpr std::array<std::uint8_t, 256> digit_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_digit);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto standard_digits = digit_table(standard_alphabet);
constexpr auto url_digits = digit_table(url_alphabet);

std::unexpected<Error> refused(std::string text) {
    return fail(std::move(text), ErrorKind::invalid_input);
}

// Decodes unpadded digits; `text` holds no padding here. What was decoded before a failure is
// wiped: the text may be a secret (a recovery key) typed wrong.
Result<Bytes> decode_digits(std::string_view text, const std::array<std::uint8_t, 256>& digits) {
    // A remainder of one digit carries 6 bits, too few for a byte. Remainders of 2 and 3 give one
    // and two bytes.
    if (text.size() % 4 == 1) return refused("invalid base64 length " + std::to_string(text.size()));
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);  // never reallocates below, so no unwiped copy is left behind
    std::uint32_t acc = 0;
    int bits = 0;
    auto refuse_wiped = [&](std::string why) {
        secure_wipe(out.data(), out.size());
        secure_wipe(&acc, sizeof acc);
        return refused(std::move(why));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t d = digits[static_cast<unsigned char>(text[i])];
        if (d == not_a_digit) return refuse_wiped("invalid base64 character at offset " + std::to_string(i));
        acc = (acc << 6) | d;
        bits += 6;
        // `acc` keeps only the `bits` bits not yet written. For "Zm9v" the digits are 25, 38, 61
        // and 47: after two, 1638 >> 4 = 102 ("f") and 6 stays; then 445 >> 2 = 111 ("o") and 1
        // stays; then 111 ("o") and nothing stays.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // 2 or 4 bits may be left over from the last digit; they must be zero.
    if (acc != 0)
        return refuse_wiped("invalid base64 trailing bits at offset " + std::to_string(text.size() - 1));
    return out;
}

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters, even when the unpadded form needs
    // 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes are left, filling two or three digits; the missing low bits are zero, as
    // the decoder demands.
    std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    // One leftover byte gets two "=" and two get one.
    if (pad) out.append(3 - rest, '=');
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    // The qualified name is needed, since the plain one would call this function itself.
    return quorvel::base64_encode(bytes);
}

Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return refused("invalid base64 length " + std::to_string(text.size()));
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // "Zg==" leaves "Zg", which decodes to "f".
    std::string_view digits = text.substr(0, text.size() - padding);
    // A third "=" or one inside the digits is not padding and fails as a character below.
    return decode_digits(digits, standard_digits);
}

std::string base64url_encode(ByteView bytes) {
    return encode(bytes, url_alphabet, false);
}

Result<Bytes> base64url_decode(std::string_view text) {
    // "=" is not in this table, so padded text such as "Zg==" is refused at offset 2.
    return decode_digits(text, url_digits);
}

}  // namespace quorvel::crypto
