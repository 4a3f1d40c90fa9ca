#pragma once
// Lays out inline text as wrapped plain-text lines: collapsed white space, line prefixes for lists
// and quotes, emphasis marks that never straddle a paragraph, and a stop once the visible text
// passes a limit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

namespace quorvel {

class PlainTextWriter {
  public:
    // `width`: wrap column, counted in terminal columns (wide East Asian characters count two).
    // `limit`: the writer stops adding lines once its text, without trailing white space, is longer.
    PlainTextWriter(std::size_t width, std::size_t limit);
    ~PlainTextWriter();
    PlainTextWriter(const PlainTextWriter&) = delete;
    PlainTextWriter& operator=(const PlainTextWriter&) = delete;

    // Inline text whose HTML white space collapses to single spaces.
    void text(std::string_view utf8);
    // Text kept as it is (preformatted): spaces and line feeds stay, lines are not wrapped.
    void preformatted(std::string_view utf8);
    // Appends to the text just written, before any pending space (a link's reference number).
    void attach(std::string_view utf8);
    void space();
    void line_break();
    // Ends the paragraph; `blank` asks for an empty line before the next content.
    void block(bool blank);
    // A finished line at the current indentation (table rows, rules, references).
    void line(std::string_view utf8);

    // Lines in the indentation's scope start with `first` once, then with `rest`.
    void push_indent(std::string first, std::string rest);
    void pop_indent();

    void open_mark(std::string_view mark);
    void close_mark();

    // The current paragraph, and how many paragraphs were ended, for comparing a link's text.
    std::string_view paragraph() const { return paragraph_; }
    std::size_t paragraphs_ended() const { return paragraphs_ended_; }

    // Columns left for text on the next line after the indentation.
    std::size_t columns_available() const;

    // Bytes of the text up to its last visible character.
    std::size_t visible_size() const { return visible_end_; }
    bool full() const { return visible_end_ > limit_; }
    std::string finish();

  private:
    struct Indent {
        std::string first;
        std::string rest;
        bool used = false;
    };
    struct Mark {
        std::string text;
        bool written = false;
    };

    void write_pending_marks();
    void end_paragraph();
    void begin_content();
    void emit_line(std::string_view text);
    void emit_wrapped(std::string_view segment);

    std::size_t width_;
    std::size_t limit_;
    std::string out_;
    std::size_t visible_end_ = 0;
    std::string paragraph_;
    bool paragraph_preformatted_ = false;
    bool pending_space_ = false;
    bool started_ = false;
    bool blank_pending_ = false;
    std::size_t paragraphs_ended_ = 0;
    std::vector<Indent> indents_;
    std::vector<Mark> marks_;
    std::unique_ptr<icu::BreakIterator> breaker_;
};

// Display columns of a UTF-8 text.
std::size_t display_width(std::string_view utf8);

}  // namespace quorvel
