/*
 * Extracts text from RTF in one pass, without building a tree. Raw text bytes wait in pending_ and
 * are decoded together into the UTF-16 output_, since one character may be spread over several
 * escapes. They must be flushed before the encoding or the skipping state changes and before a
 * unit is appended directly, or text would be decoded wrongly or land out of order. Braces save
 * and restore the group state, and the brace that closes the outermost group ends the scan. The
 * final text is then converted to UTF-8, trimmed and measured again.
 */
#include "rich_text/rtf_text.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "rich_text/text_encoding.hpp"
#include "rich_text/text_limits.hpp"

namespace quorvel {
namespace {

constexpr std::string_view header_error = "RTF 剪贴板头不完整";
constexpr std::string_view nesting_error = "RTF 嵌套层级超过限制";
constexpr std::string_view unmatched_error = "RTF 分组不匹配";
constexpr std::string_view unclosed_error = "RTF 分组未结束";
constexpr std::string_view control_error = "RTF 控制序列不完整";
constexpr std::string_view escape_error = "RTF 转义字符不完整";
constexpr std::string_view hex_digit_error = "RTF 转义字符不是十六进制数字";
constexpr std::string_view negative_error = "RTF 数值不能为负数";
constexpr std::string_view bin_length_error = "RTF 二进制长度缺失";
constexpr std::string_view bin_data_error = "RTF 二进制数据不完整";
constexpr std::string_view code_page_error = "暂不支持这个 RTF 文字编码";
constexpr std::string_view unicode_error = "RTF Unicode 值缺失";
constexpr std::string_view scan_size_error = "RTF 文字超过大小限制";

// Destinations whose text is never shown: tables, metadata, pictures and embedded objects.
constexpr std::array<std::string_view, 19> ignored_destinations{
    "info",
    "pict",
    "object",
    "header",
    "footer",
    "fonttbl",
    "headerl",
    "headerr",
    "footerl",
    "footerr",
    "fldinst",
    "filetbl",
    "colortbl",
    "xmlnstbl",
    "listtable",
    "datastore",
    "themedata",
    "stylesheet",
    "listoverridetable",
};

// A control word that stands for one character, held as the UTF-16 unit that goes into output_.
struct SymbolWord {
    std::string_view word;
    char16_t unit;
};

constexpr std::array<SymbolWord, 10> symbol_words{{
    {"par", u'\n'},
    {"line", u'\n'},
    {"tab", u'\t'},
    {"bullet", u'\u2022'},
    {"emdash", u'\u2014'},
    {"endash", u'\u2013'},
    {"lquote", u'\u2018'},
    {"rquote", u'\u2019'},
    {"ldblquote", u'\u201C'},
    {"rdblquote", u'\u201D'},
}};

bool is_letter(std::uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
bool is_digit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

int hex_value(std::uint8_t b) {
    if (is_digit(b)) return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

std::unexpected<Error> refuse(std::string_view text) {
    return fail(std::string(text), ErrorKind::invalid_input);
}

// Works on bytes it does not own, which must outlive the scan. Its state is not reset, so each
// input needs a new scanner.
class RtfScanner {
  public:
    explicit RtfScanner(ByteView in) : in_(in) {}

    Result<std::optional<std::string>> run() {
        while (true) {
            // Tested before each byte with units and undecoded bytes added up, which bounds
            // memory. Nothing is trimmed yet, so white space at the end counts here.
            if (output_.size() + pending_.size() > max_rich_text_bytes) return refuse(scan_size_error);
            if (pos_ >= in_.size()) return refuse(unclosed_error);
            std::uint8_t b = in_[pos_++];
            if (b == '{') {
                flush();
                // Tested before the push: the 256th open group fits and the 257th is refused.
                if (stack_.size() >= max_rtf_groups) return refuse(nesting_error);
                stack_.push_back({encoding_, uc_, skipping_});
            } else if (b == '}') {
                // Pending bytes belong to the encoding of the group being closed, so they are
                // decoded before it is replaced. In {\ansicpg1251\'e0}\'e0 the two equal bytes
                // become different letters.
                flush();
                if (stack_.empty()) return refuse(unmatched_error);
                encoding_ = stack_.back().encoding;
                uc_ = stack_.back().uc;
                skipping_ = stack_.back().skipping;
                stack_.pop_back();
                // A fallback does not reach past the end of its group.
                skip_count_ = 0;
                if (stack_.empty()) return complete();
            } else if (b == '\\') {
                if (auto status = control(); !status) return std::unexpected(std::move(status.error()));
            } else if (b != 0 && b != '\n' && b != '\r') {
                // Zero bytes and raw line ends do not get here, so they do not use up the fallback
                // count either.
                text_byte(b);
            }
        }
    }

  private:
    // What a closing brace brings back. The fallback count and pending bytes are not saved: one is
    // cleared there, the other flushed.
    struct Saved {
        TextEncoding encoding;
        int uc;
        bool skipping;
    };

    void text_byte(std::uint8_t b) {
        if (skip_count_ > 0) {
            --skip_count_;
        } else if (!skipping_) {
            pending_.push_back(b);
        }
    }

    void flush() {
        // While skipping, pending_ is already empty: text_byte adds nothing, and both places that
        // turn skipping on flush first.
        if (!skipping_) decoder_.decode_append(encoding_, pending_, output_);
        pending_.clear();
    }

    // After a backslash.
    Status control() {
        if (pos_ >= in_.size()) return refuse(control_error);
        std::uint8_t next = in_[pos_];
        if (next == '\'') {
            ++pos_;
            // pos_ is at most the size, so this subtraction cannot wrap.
            if (in_.size() - pos_ < 2) return refuse(escape_error);
            int high = hex_value(in_[pos_]);
            int low = hex_value(in_[pos_ + 1]);
            if (high < 0 || low < 0) return refuse(hex_digit_error);
            pos_ += 2;
            text_byte(static_cast<std::uint8_t>(high * 16 + low));
        } else if (next == '\\' || next == '{' || next == '}') {
            ++pos_;
            text_byte(next);
        } else if (next == '*') {
            ++pos_;
            flush();
            // Stays on until the closing brace restores the saved state, so {\*\generator W;}y
            // gives "y".
            skipping_ = true;
        } else if (next == '~' || next == '-' || next == '_') {
            ++pos_;
            flush();
            if (skip_count_ > 0) {
                // Such a symbol also counts as one fallback character.
                --skip_count_;
            } else if (!skipping_) {
                output_.push_back(next == '~' ? u'\u00A0' : next == '-' ? u'\u00AD' : u'\u2011');
            }
        } else if (is_letter(next)) {
            return control_word();
        } else {
            ++pos_;  // an unknown control symbol, a backslash before a line break
        }
        return {};
    }

    Status control_word() {
        flush();
        std::size_t start = pos_;
        while (pos_ < in_.size() && is_letter(in_[pos_])) ++pos_;
        std::string_view word(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);

        std::optional<std::int32_t> parameter;
        bool negative = pos_ < in_.size() && in_[pos_] == '-';
        if (negative) ++pos_;
        std::size_t digits = pos_;
        std::int64_t value = 0;
        bool in_range = true;
        while (pos_ < in_.size() && is_digit(in_[pos_])) {
            if (in_range) {
                value = value * 10 + (in_[pos_] - '0');
                // Allows 2147483648, the magnitude of INT32_MIN. Past that, digits are still
                // consumed but no longer added, so the 64-bit value cannot overflow. 99999999999
                // leaves the range at its tenth digit and counts as no parameter.
                if (value > std::int64_t{INT32_MAX} + 1) in_range = false;
            }
            ++pos_;
        }
        if (pos_ > digits && in_range) {
            if (negative) value = -value;
            if (value >= INT32_MIN && value <= INT32_MAX) parameter = static_cast<std::int32_t>(value);
        }
        // One space belongs to the control word; a second one is text, so "\b0  two" yields "
        // two".
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;

        // Handled even while skipping: the raw bytes may contain braces or backslashes, which
        // would upset the group count if they were scanned.
        if (word == "bin") {
            if (!parameter) return refuse(bin_length_error);
            if (*parameter < 0) return refuse(negative_error);
            if (in_.size() - pos_ < static_cast<std::size_t>(*parameter)) return refuse(bin_data_error);
            pos_ += static_cast<std::size_t>(*parameter);
            return {};
        }
        for (auto destination : ignored_destinations) {
            if (word == destination) {
                skipping_ = true;
                return {};
            }
        }
        if (skipping_) return {};

        if (word == "u") {
            if (!parameter) return refuse(unicode_error);
            output_.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(*parameter) & 0xFFFF));
            skip_count_ = uc_;
        } else if (word == "uc") {
            if (parameter && *parameter < 0) return refuse(negative_error);
            // Without a number the count is 1, and anything above 16 is cut to 16.
            uc_ = !parameter ? 1 : *parameter > 16 ? 16 : *parameter;
        } else if (word == "ansicpg") {
            auto encoding = encoding_for_code_page(parameter ? static_cast<std::uint32_t>(*parameter) : 1252);
            if (!encoding) return refuse(code_page_error);
            encoding_ = *encoding;
        } else {
            // A word found nowhere in the table, such as \b or \fldrslt, is dropped while the text
            // around it stays.
            for (const auto& symbol : symbol_words) {
                if (word == symbol.word) {
                    output_.push_back(symbol.unit);
                    break;
                }
            }
        }
        return {};
    }

    Result<std::optional<std::string>> complete() {
        flush();
        std::string text = utf16_to_utf8_lossy(output_);
        text.resize(trim_white_space_end(text).size());
        // Needed besides the scan bound, because one UTF-16 unit can take three bytes in UTF-8:
        // 400,000 such units make 1,200,000 bytes.
        if (text.size() > max_rich_text_bytes) return refuse(rich_text_too_long_error);
        if (!has_visible_character(text)) return std::optional<std::string>();
        return std::optional<std::string>(std::move(text));
    }

    ByteView in_;
    std::size_t pos_ = 0;
    std::u16string output_;
    // Text bytes not decoded yet, all read under encoding_.
    Bytes pending_;
    TextEncoding encoding_ = TextEncoding::windows_1252;
    int uc_ = 1;
    int skip_count_ = 0;
    bool skipping_ = false;
    std::vector<Saved> stack_;
    TextDecoder decoder_;
};

}  // namespace

Result<std::optional<std::string>> extract_rtf_text(ByteView rtf) {
    // The length test comes first because first(5) needs five bytes. The version digit after the
    // header is not checked.
    if (rtf.size() < 5 || as_text(rtf.first(5)) != "{\\rtf") return refuse(header_error);
    return RtfScanner(rtf).run();
}

}  // namespace quorvel
