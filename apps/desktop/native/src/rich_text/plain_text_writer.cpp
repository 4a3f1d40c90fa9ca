/*
 * Turns a stream of inline pieces into wrapped plain text. Text, marks and line breaks gather in
 * paragraph_; block(), line() and finish() end that paragraph, which is then split at its line
 * feeds, wrapped to the columns the indentation leaves, and added to out_. Collapsed spaces and
 * opening marks are held back until text follows them, so an empty element leaves nothing behind.
 * Once visible_end_ passes limit_, further lines are dropped while calls stay harmless. finish()
 * comes last, because it moves the output away.
 */
#include "rich_text/plain_text_writer.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "rich_text/text_limits.hpp"

namespace quorvel {
namespace {

// Prefixes never squeeze the text into fewer columns than this; deep nesting makes longer lines.
constexpr std::size_t min_text_columns = 20;

bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Controls, tabs among them, take no column. Below U+0300 the rest counts as one without a
// property lookup. East Asian characters of ambiguous width also count as one.
std::size_t column_width(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c < 0x300) return 1;
    auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    auto length = static_cast<std::int32_t>(utf8.size());
    std::size_t width = 0;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT makes c negative for an ill-formed sequence, which counts as one column.
        width += c < 0 ? 1 : column_width(c);
    }
    return width;
}

PlainTextWriter::PlainTextWriter(std::size_t width, std::size_t limit) : width_(width), limit_(limit) {}
PlainTextWriter::~PlainTextWriter() = default;

void PlainTextWriter::text(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (is_html_space(utf8[i])) {
            pending_space_ = true;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < utf8.size() && !is_html_space(utf8[end])) ++end;
        // The space goes in before the pending marks, so an opening mark touches its word: "a ", a
        // "**" mark, then "b" gives "a **b". None is written at the start of a paragraph or after
        // a line feed.
        if (pending_space_ && !paragraph_.empty() && paragraph_.back() != '\n') paragraph_ += ' ';
        pending_space_ = false;
        write_pending_marks();
        paragraph_.append(utf8.substr(i, end - i));
        i = end;
    }
}

void PlainTextWriter::preformatted(std::string_view utf8) {
    if (utf8.empty()) return;
    write_pending_marks();
    // The flag holds for the whole paragraph, so inline text already in it is not wrapped either.
    paragraph_preformatted_ = true;
    for (char c : utf8)
        if (c != '\r') paragraph_ += c;
}

void PlainTextWriter::attach(std::string_view utf8) {
    // pending_space_ stays set, so a space seen earlier still lands after the attached text. With
    // an empty paragraph the text is dropped.
    if (!paragraph_.empty()) paragraph_.append(utf8);
}

void PlainTextWriter::space() {
    pending_space_ = true;
}

void PlainTextWriter::line_break() {
    paragraph_ += '\n';
    pending_space_ = false;
}

void PlainTextWriter::block(bool blank) {
    end_paragraph();
    // A flag rather than a line: several requests in a row give one empty line, and a request
    // before the first content gives none.
    if (blank && started_) blank_pending_ = true;
}

void PlainTextWriter::line(std::string_view utf8) {
    end_paragraph();
    begin_content();
    emit_line(utf8);
}

// Prefixes are read when lines are emitted, not when text arrives. Text still in paragraph_ gets
// the indentation in force when its paragraph ends, so end it before pushing or popping.
void PlainTextWriter::push_indent(std::string first, std::string rest) {
    indents_.push_back({std::move(first), std::move(rest), false});
}

void PlainTextWriter::pop_indent() {
    if (!indents_.empty()) indents_.pop_back();
}

void PlainTextWriter::open_mark(std::string_view mark) {
    marks_.push_back({std::string(mark), false});
}

void PlainTextWriter::close_mark() {
    if (marks_.empty()) return;
    // A mark that got no text, or that the paragraph's end already closed, is removed without
    // writing anything.
    if (marks_.back().written) paragraph_ += marks_.back().text;
    marks_.pop_back();
}

void PlainTextWriter::write_pending_marks() {
    // Unwritten marks are always the newest ones: the text that follows writes them all.
    auto first_unwritten =
        std::find_if(marks_.begin(), marks_.end(), [](const Mark& m) { return !m.written; });
    for (auto it = first_unwritten; it != marks_.end(); ++it) {
        paragraph_ += it->text;
        it->written = true;
    }
}

std::string PlainTextWriter::finish() {
    end_paragraph();
    return std::move(out_);
}

void PlainTextWriter::end_paragraph() {
    pending_space_ = false;
    if (paragraph_.empty()) return;
    // Marks written in this paragraph are closed here and written again before the next text.
    for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
        if (!it->written) continue;
        // Newest first, so nested marks close inside out, as in "**`x`**".
        paragraph_ += it->text;
        it->written = false;
    }
    // A final line break ends the last line rather than starting an empty one.
    if (paragraph_.back() == '\n') paragraph_.pop_back();
    begin_content();
    // This view points into paragraph_, which must not change until the loop is done.
    std::string_view rest = paragraph_;
    while (true) {
        auto newline = rest.find('\n');
        auto segment = rest.substr(0, newline);
        if (paragraph_preformatted_) {
            emit_line(segment);
        } else {
            emit_wrapped(segment);
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    paragraph_.clear();
    paragraph_preformatted_ = false;
    ++paragraphs_ended_;
}

void PlainTextWriter::begin_content() {
    if (started_ && blank_pending_ && !full()) {
        std::string prefix;
        // The blank line takes `rest` even from an unused indentation, leaving `first` for the
        // content's own line. A quote prefix "> " is trimmed to ">".
        for (const auto& indent : indents_) prefix += indent.rest;
        out_.append(trim_white_space_end(prefix));
        if (!trim_white_space_end(prefix).empty()) visible_end_ = out_.size();
        out_ += '\n';
    }
    started_ = true;
    blank_pending_ = false;
}

void PlainTextWriter::emit_line(std::string_view text) {
    // Checked before the line is added: the line that crosses the limit is kept whole, so the
    // result can be longer than limit_ and a caller can tell.
    if (full()) return;
    std::string line;
    for (auto& indent : indents_) {
        line += indent.used ? indent.rest : indent.first;
        indent.used = true;
    }
    line.append(text);
    auto kept = trim_white_space_end(line);
    out_.append(kept);
    // Empty lines leave visible_end_ alone, so trailing blank lines do not count towards the
    // limit.
    if (!kept.empty()) visible_end_ = out_.size();
    out_ += '\n';
}

std::size_t PlainTextWriter::columns_available() const {
    std::size_t prefix = 0;
    for (const auto& indent : indents_) prefix += display_width(indent.used ? indent.rest : indent.first);
    // The comparison keeps the unsigned subtraction from wrapping. With width 78 and a prefix of
    // 70, the 8 columns left are raised to 20.
    return std::max(width_ > prefix ? width_ - prefix : 0, min_text_columns);
}

void PlainTextWriter::emit_wrapped(std::string_view segment) {
    // Asked again for each piece, because emit_line switches the prefixes from `first` to `rest`
    // and their widths may differ.
    auto available = [this] { return columns_available(); };
    if (display_width(segment) <= available()) return emit_line(segment);

    UErrorCode status = U_ZERO_ERROR;
    if (!breaker_) {
        breaker_.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) breaker_.reset();
    }
    UText* text = utext_openUTF8(nullptr, segment.data(), static_cast<std::int64_t>(segment.size()), &status);
    if (!breaker_ || U_FAILURE(status)) {
        utext_close(text);
        // Without a usable break iterator the segment is written unwrapped, so no text is lost.
        return emit_line(segment);
    }
    breaker_->setText(text, status);
    std::size_t line_start = 0;
    std::size_t line_width = 0;
    auto previous = static_cast<std::size_t>(breaker_->first());
    for (auto pos = breaker_->next(); pos != icu::BreakIterator::DONE; pos = breaker_->next()) {
        // Over UTF-8 the UText positions are byte offsets, so they can index the segment directly.
        auto piece = segment.substr(previous, static_cast<std::size_t>(pos) - previous);
        // White space at a line's end is trimmed on output and must not force a break: after 15 of
        // 20 columns, "words " still fits.
        std::size_t visible = display_width(trim_white_space_end(piece));
        // The first test keeps a piece wider than the line whole on its own line instead of
        // emitting an empty one before it.
        if (previous > line_start && line_width + visible > available()) {
            emit_line(segment.substr(line_start, previous - line_start));
            line_start = previous;
            line_width = 0;
        }
        line_width += display_width(piece);
        previous = static_cast<std::size_t>(pos);
    }
    emit_line(segment.substr(line_start));
    utext_close(text);
}

}  // namespace quorvel
