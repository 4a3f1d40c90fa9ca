#pragma once
// Legacy text encodings of rich clipboard data, named and decoded as web browsers do (the WHATWG
// Encoding Standard), so that RTF from any Windows code page reads the same on every device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"

namespace quorvel {

enum class TextEncoding {
    utf_8,
    shift_jis,
    gbk,
    euc_kr,
    big5,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
};

// The encoding of a Windows code page: 932, 936, 949, 950 and 65001 by name, any other n through the
// label "windows-n"; none when that label is unknown.
std::optional<TextEncoding> encoding_for_code_page(std::uint32_t code_page);

// The encoding's name ("gbk", "windows-1252", ...).
std::string_view encoding_name(TextEncoding encoding);

// Decodes through ICU converters kept open between calls (one per encoding met). Malformed or
// unmapped sequences become U+FFFD; where ICU's tables differ from the web's, the web's values win.
// One decoder per thread.
class TextDecoder {
  public:
    TextDecoder();
    ~TextDecoder();
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    // Appends the UTF-16 code units of `bytes`; never more units than bytes.
    void decode_append(TextEncoding encoding, ByteView bytes, std::u16string& out);

  private:
    struct Converters;
    std::unique_ptr<Converters> converters_;
};

// One-off decoding, for tests and small inputs.
std::u16string decode_text(TextEncoding encoding, ByteView bytes);

}  // namespace quorvel
