#include "rich_text/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <array>

namespace quorvel {
namespace {

struct EncodingInfo {
    std::string_view name;      // the web's name of the encoding
    const char* icu_converter;  // the ICU table closest to the web's
};

// The web decodes "gbk" with the GB18030 decoder (four-byte sequences included) and Shift_JIS with
// Microsoft's table; ICU's single-byte windows tables already carry the C1 controls the web puts in
// the holes of 0x80-0x9F.
constexpr std::array<EncodingInfo, 15> encodings{{
    {"utf-8", "UTF-8"},
    {"shift_jis", "windows-31j"},
    {"gbk", "GB18030"},
    {"euc-kr", "windows-949"},
    {"big5", "windows-950"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
}};

const EncodingInfo& info_of(TextEncoding encoding) {
    return encodings[static_cast<std::size_t>(encoding)];
}

// The unit for a sequence ICU refuses. Single bytes that the web maps but ICU does not are given the
// web's value; everything else is U+FFFD (ICU itself would write U+001A for some tables).
char16_t replacement_for(TextEncoding encoding, const char* units, std::int32_t length) {
    if (length == 1) {
        auto byte = static_cast<std::uint8_t>(units[0]);
        if (encoding == TextEncoding::gbk && byte == 0x80) return u'\u20AC';
        if (encoding == TextEncoding::shift_jis && byte == 0x80) return u'\u0080';
        if (encoding == TextEncoding::windows_1255 && byte == 0xCA) return u'\u05BA';
    }
    return u'\uFFFD';
}

void replace_refused(const void* context, UConverterToUnicodeArgs* args, const char* units,
                     std::int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    auto encoding = *static_cast<const TextEncoding*>(context);
    UChar unit = replacement_for(encoding, units, length);
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &unit, 1, 0, error);
}

// ICU maps the holes of windows-874 to private-use characters; the web leaves them undefined.
bool is_private_use(char16_t unit) {
    return unit >= 0xE000 && unit <= 0xF8FF;
}

}  // namespace

struct TextDecoder::Converters {
    std::array<UConverter*, encodings.size()> open{};
    std::array<TextEncoding, encodings.size()> contexts{};
    ~Converters() {
        for (auto* converter : open)
            if (converter) ucnv_close(converter);
    }
};

TextDecoder::TextDecoder() : converters_(std::make_unique<Converters>()) {}
TextDecoder::~TextDecoder() = default;

std::optional<TextEncoding> encoding_for_code_page(std::uint32_t code_page) {
    switch (code_page) {
        case 932:
            return TextEncoding::shift_jis;
        case 936:
            return TextEncoding::gbk;
        case 949:
            return TextEncoding::euc_kr;
        case 950:
            return TextEncoding::big5;
        case 65001:
            return TextEncoding::utf_8;
        case 874:
            return TextEncoding::windows_874;
        default:
            break;
    }
    // "windows-n" is a known label only for these; "windows-949" was handled above.
    if (code_page >= 1250 && code_page <= 1258)
        return static_cast<TextEncoding>(static_cast<int>(TextEncoding::windows_1250) + (code_page - 1250));
    return std::nullopt;
}

std::string_view encoding_name(TextEncoding encoding) {
    return info_of(encoding).name;
}

void TextDecoder::decode_append(TextEncoding encoding, ByteView bytes, std::u16string& out) {
    if (bytes.empty()) return;
    auto index = static_cast<std::size_t>(encoding);
    UConverter*& converter = converters_->open[index];
    if (!converter) {
        UErrorCode error = U_ZERO_ERROR;
        converter = ucnv_open(info_of(encoding).icu_converter, &error);
        if (U_FAILURE(error)) {
            converter = nullptr;
        } else {
            converters_->contexts[index] = encoding;
            ucnv_setToUCallBack(converter, replace_refused, &converters_->contexts[index], nullptr, nullptr,
                                &error);
        }
    }
    std::size_t start = out.size();
    if (!converter) {  // ICU without its data: keep ASCII, mark the rest
        for (auto byte : bytes) out.push_back(byte < 0x80 ? char16_t(byte) : u'\uFFFD');
        return;
    }
    // No decoder gives more UTF-16 units than it reads bytes.
    out.resize(start + bytes.size());
    UErrorCode error = U_ZERO_ERROR;
    auto* target = reinterpret_cast<UChar*>(out.data() + start);
    auto* target_begin = target;
    const char* source = reinterpret_cast<const char*>(bytes.data());
    ucnv_toUnicode(converter, &target, target_begin + bytes.size(), &source, source + bytes.size(), nullptr,
                   true, &error);
    if (U_FAILURE(error)) ucnv_reset(converter);
    out.resize(start + static_cast<std::size_t>(target - target_begin));
    if (encoding == TextEncoding::windows_874)
        for (std::size_t i = start; i < out.size(); ++i)
            if (is_private_use(out[i])) out[i] = u'\uFFFD';
}

std::u16string decode_text(TextEncoding encoding, ByteView bytes) {
    TextDecoder decoder;
    std::u16string out;
    decoder.decode_append(encoding, bytes, out);
    return out;
}

}  // namespace quorvel
