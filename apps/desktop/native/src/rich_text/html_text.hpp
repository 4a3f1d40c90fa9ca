#pragma once
// Plain text of an HTML fragment, laid out for reading at a fixed width: paragraphs apart, lists
// with "-" or their numbers, tables in columns, quotes behind "> ", preformatted text as it is,
// links numbered with their addresses listed at the end, and the marks *em*, *dt*, **strong**,
// **b** and `code`.
#include <cstddef>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel {

inline constexpr std::size_t html_text_width = 120;
// Deeper documents are refused: the parser slows down with every open element.
inline constexpr std::size_t max_html_depth = 256;

inline constexpr std::string_view html_render_error = "无法提取 HTML 文字";

// Sets up the HTML parser's shared tables. libxml2 wants this done once before threads use it (the
// web view may use the same library): call it at start-up, before the capture worker starts.
void initialize_html_parser();

// Renders UTF-8 HTML. Stops early and fails with the rich-text length text once the visible text
// passes `limit` bytes; fails with html_render_error when the document nests deeper than
// max_html_depth or cannot be parsed. The result may end in white space.
Result<std::string> render_html_text(std::string_view html, std::size_t width, std::size_t limit);

}  // namespace quorvel
