/*
 * Renders HTML as plain text while libxml2 parses it. The parser's callbacks hand element starts,
 * element ends and text to one HtmlRenderer, which drives a PlainTextWriter. Inside a table each
 * cell gets a nested HtmlRenderer; its finished text comes back as one line, and write_table()
 * lays the cells out when the table ends. The renderers share one list of links, so link numbers
 * run through the whole document. The callbacks stop the parser when nesting or output grows too
 * large, and the flags left in ParseState decide the result.
 */
#include "rich_text/html_text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rich_text/plain_text_writer.hpp"
#include "rich_text/text_limits.hpp"

namespace quorvel {
namespace {

// Tables inside tables are laid out in columns down to this level; deeper ones flow as text.
constexpr int max_table_levels = 8;
// Cells are laid out on one line each; their text is never wrapped.
constexpr std::size_t unwrapped = std::size_t{1} << 40;

// Names what an element does to the output, so many elements share a value. `other` adds nothing
// itself but keeps its content, while `skip` drops everything inside it.
enum class Tag {
    other,
    skip,
    block,
    paragraph,
    br,
    hr,
    pre,
    blockquote,
    unordered_list,
    ordered_list,
    list_item,
    definition_list,
    term,
    definition,
    strong,
    emphasis,
    code,
    link,
    image,
    table,
    row,
    cell,
    header_cell,
    caption,
};

// The lookup is exact and relies on libxml2's HTML parser giving names in lower case. An unlisted
// name, such as span, becomes `other`.
Tag tag_of(std::string_view name) {
    static const std::unordered_map<std::string_view, Tag> tags{
        {"head", Tag::skip},
        {"title", Tag::skip},
        {"script", Tag::skip},
        {"style", Tag::skip},
        {"template", Tag::skip},
        {"noscript", Tag::skip},
        {"iframe", Tag::skip},
        {"object", Tag::skip},
        {"embed", Tag::skip},
        {"applet", Tag::skip},
        {"svg", Tag::skip},
        {"math", Tag::skip},
        {"canvas", Tag::skip},
        {"audio", Tag::skip},
        {"video", Tag::skip},
        {"select", Tag::skip},
        {"datalist", Tag::skip},
        {"textarea", Tag::skip},
        {"noembed", Tag::skip},
        {"noframes", Tag::skip},
        {"frameset", Tag::skip},
        {"html", Tag::block},
        {"body", Tag::block},
        {"div", Tag::block},
        {"section", Tag::block},
        {"article", Tag::block},
        {"header", Tag::block},
        {"footer", Tag::block},
        {"nav", Tag::block},
        {"aside", Tag::block},
        {"main", Tag::block},
        {"form", Tag::block},
        {"summary", Tag::block},
        {"figcaption", Tag::block},
        {"legend", Tag::block},
        {"hgroup", Tag::block},
        {"dialog", Tag::block},
        {"center", Tag::block},
        {"search", Tag::block},
        {"p", Tag::paragraph},
        {"h1", Tag::paragraph},
        {"h2", Tag::paragraph},
        {"h3", Tag::paragraph},
        {"h4", Tag::paragraph},
        {"h5", Tag::paragraph},
        {"h6", Tag::paragraph},
        {"address", Tag::paragraph},
        {"figure", Tag::paragraph},
        {"fieldset", Tag::paragraph},
        {"details", Tag::paragraph},
        {"br", Tag::br},
        {"hr", Tag::hr},
        {"pre", Tag::pre},
        {"listing", Tag::pre},
        {"xmp", Tag::pre},
        {"plaintext", Tag::pre},
        {"blockquote", Tag::blockquote},
        {"ul", Tag::unordered_list},
        {"menu", Tag::unordered_list},
        {"dir", Tag::unordered_list},
        {"ol", Tag::ordered_list},
        {"li", Tag::list_item},
        {"dl", Tag::definition_list},
        {"dt", Tag::term},
        {"dd", Tag::definition},
        {"strong", Tag::strong},
        {"b", Tag::strong},
        {"em", Tag::emphasis},
        {"code", Tag::code},
        {"a", Tag::link},
        {"img", Tag::image},
        {"table", Tag::table},
        {"tr", Tag::row},
        {"td", Tag::cell},
        {"th", Tag::header_cell},
        {"caption", Tag::caption},
    };
    auto it = tags.find(name);
    return it == tags.end() ? Tag::other : it->second;
}

// The array alternates names and values and ends with a null name; it may itself be null. The view
// points into the parser's memory, so a value needed after the callback must be copied.
std::optional<std::string_view> attribute(const xmlChar** attributes, std::string_view name) {
    if (!attributes) return std::nullopt;
    for (std::size_t i = 0; attributes[i]; i += 2) {
        if (name == reinterpret_cast<const char*>(attributes[i])) {
            const xmlChar* value = attributes[i + 1];
            // An attribute without a value, as in <a href>, is present but empty, which differs
            // from a missing one.
            return value ? std::string_view(reinterpret_cast<const char*>(value)) : std::string_view();
        }
    }
    return std::nullopt;
}

// Only ASCII white space goes; a no-break space stays.
std::string_view trim_ascii(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Reads the leading number and ignores what follows: "3abc" gives 3, while "+3" gives nothing
// because from_chars takes no plus sign. 5000000000 is clamped to 1000000000, but a number too big
// for long long counts as missing.
std::optional<long long> integer_attribute(const xmlChar** attributes, std::string_view name) {
    auto value = attribute(attributes, name);
    if (!value) return std::nullopt;
    auto text = trim_ascii(*value);
    long long number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return std::clamp(number, -1'000'000'000LL, 1'000'000'000LL);
}

// Links worth listing: somewhere else than this page, and not a script.
bool is_listed_link(std::string_view href) {
    if (href.empty() || href.front() == '#') return false;
    constexpr std::string_view script = "javascript:";
    if (href.size() >= script.size()) {
        bool same = true;
        // Setting bit 0x20 turns capital ASCII letters into small ones and leaves the colon as it
        // is, so "JavaScript:" matches too.
        for (std::size_t i = 0; i < script.size(); ++i) same = same && (href[i] | 0x20) == script[i];
        if (same) return false;
    }
    return true;
}

// The bytes a text keeps once runs of white space are collapsed to one space: what it adds to the
// output at least, in columns and as flowing text alike.
std::size_t collapsed_size(std::string_view text) {
    std::size_t size = 0;
    bool in_space = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        // Only the first character of a run of white space counts: "a", space, newline, space, "b"
        // gives 3.
        if (!space || !in_space) ++size;
        in_space = space;
    }
    return size;
}

// A cell's lines as one line.
std::string flatten(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto line = trim_ascii(text.substr(0, newline));
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out.append(line);
        }
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return out;
}

// Handles one flow of text, either the document or a single table cell. Elements that are not
// routed into a table push one Frame in open() and pop it in close(), so the two calls must come
// in balanced pairs. The list of links is held by reference and must outlive the renderer.
class HtmlRenderer {
  public:
    // `line_width`: the width of the document's lines, also in cells, whose own text is not wrapped.
    HtmlRenderer(std::size_t width, std::size_t line_width, std::size_t limit,
                 std::vector<std::string>& links, int table_level)
        : writer_(width, limit),
          line_width_(line_width),
          limit_(limit),
          links_(links),
          table_level_(table_level) {}

    void open(std::string_view name, const xmlChar** attributes) {
        // An open table takes the event before anything else, so the switch below never sees the
        // rows and cells of a table that is being laid out.
        if (table_ && route_open(name, attributes)) return;
        Tag tag = tag_of(name);
        Frame frame;
        frame.tag = tag;
        if (skip_ > 0 || tag == Tag::skip) {
            // Every element inside a skipped one is counted, whatever its tag, so that close()
            // knows when the outermost ends: <svg><g></g></svg> counts 1, 2, 1, 0. The frame is
            // still pushed to keep the stack in step.
            ++skip_;
            frames_.push_back(frame);
            return;
        }
        switch (tag) {
            case Tag::block:
            case Tag::row:
            case Tag::caption:
                writer_.block(false);
                break;
            case Tag::paragraph:
                writer_.block(true);
                break;
            case Tag::br:
                writer_.line_break();
                break;
            case Tag::hr:
                writer_.block(true);
                writer_.line("---");
                writer_.block(true);
                break;
            case Tag::pre:
                writer_.block(true);
                ++pre_;
                // Arms text() to drop a newline that directly follows the tag.
                pre_start_ = true;
                break;
            case Tag::blockquote:
                writer_.block(true);
                writer_.push_indent("> ", "> ");
                break;
            case Tag::unordered_list:
            case Tag::ordered_list:
                // The flag is true only for an outermost list. It is read before the push here and
                // after the pop in close(), so both ends of a list are treated alike.
                writer_.block(lists_.empty());
                lists_.push_back(
                    {tag == Tag::ordered_list, integer_attribute(attributes, "start").value_or(1)});
                break;
            case Tag::list_item:
                open_list_item(attributes);
                break;
            case Tag::definition_list:
                writer_.block(true);
                break;
            case Tag::term:
                writer_.block(false);
                writer_.open_mark("*");
                break;
            case Tag::definition:
                writer_.block(false);
                writer_.push_indent("  ", "  ");
                break;
            case Tag::strong:
                writer_.open_mark("**");
                break;
            case Tag::emphasis:
                writer_.open_mark("*");
                break;
            case Tag::code:
                writer_.open_mark("`");
                break;
            case Tag::link:
                if (auto href = attribute(attributes, "href"); href && is_listed_link(trim_ascii(*href))) {
                    // The address is copied because the attribute dies with the callback. The
                    // position and the paragraph count let close_link() find the text shown for
                    // the link.
                    frame.link = std::string(trim_ascii(*href));
                    frame.link_start = writer_.paragraph().size();
                    frame.link_paragraph = writer_.paragraphs_ended();
                }
                break;
            case Tag::image:
                if (auto alt = attribute(attributes, "alt")) writer_.text(*alt);
                break;
            case Tag::table:
                writer_.block(true);
                // Levels 0 to 7 get a Table. Below that table_ stays null, so rows and cells reach
                // this switch and flow as blocks and spaces.
                if (table_level_ < max_table_levels) table_ = std::make_unique<Table>();
                break;
            case Tag::cell:
            case Tag::header_cell:
                writer_.space();
                break;
            default:
                break;
        }
        frames_.push_back(std::move(frame));
    }

    void close(std::string_view name) {
        // A false answer means that this is the table's own end: its content has been written, and
        // the frame pushed by <table> is popped below.
        if (table_ && route_close(name)) return;
        if (frames_.empty()) return;
        // The frame, not the name, decides what is undone, so the end always matches what open()
        // did.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (skip_ > 0) {
            --skip_;
            return;
        }
        switch (frame.tag) {
            case Tag::block:
            case Tag::row:
            case Tag::caption:
                writer_.block(false);
                break;
            case Tag::paragraph:
            case Tag::definition_list:
                writer_.block(true);
                break;
            case Tag::pre:
                writer_.block(true);
                --pre_;
                break;
            case Tag::blockquote:
                // block() comes before pop_indent() so that the pending text ends while its "> "
                // indent still applies.
                writer_.block(true);
                writer_.pop_indent();
                break;
            case Tag::unordered_list:
            case Tag::ordered_list:
                lists_.pop_back();
                writer_.block(lists_.empty());
                break;
            case Tag::list_item:
            case Tag::definition:
                writer_.block(false);
                writer_.pop_indent();
                break;
            case Tag::term:
                writer_.close_mark();
                writer_.block(false);
                break;
            case Tag::strong:
            case Tag::emphasis:
            case Tag::code:
                writer_.close_mark();
                break;
            case Tag::link:
                close_link(frame);
                break;
            case Tag::table:
                writer_.block(true);
                break;
            case Tag::cell:
            case Tag::header_cell:
                writer_.space();
                break;
            default:
                break;
        }
    }

    void text(std::string_view text) {
        if (table_) {
            if (table_->cell) table_->cell->text(text);
            return;  // text between cells is not part of any cell
        }
        if (skip_ > 0) return;
        if (pre_ > 0) {
            // HTML ignores one newline right after the opening tag, so "\na" shows only "a". Any
            // later newline is kept.
            if (pre_start_ && !text.empty() && text.front() == '\n') text.remove_prefix(1);
            pre_start_ = false;
            writer_.preformatted(text);
        } else {
            writer_.text(text);
        }
    }

    // Past the limit already, or certain to pass it: an open table counts what its finished cells
    // will add to the text.
    bool full() const {
        if (writer_.full()) return true;
        if (!table_) return false;
        // Counting finished cells ahead stops a huge table before it is laid out. With a limit of
        // 100, 60 bytes written and 50 counted already mean that the text cannot fit.
        if (writer_.visible_size() + table_->counted > limit_) return true;
        return table_->cell && table_->cell->full();
    }

    // Cells finish with false, since their links are in the shared list and are printed once, at
    // the document's end. The numbers start at 1 to match the marks set by close_link().
    std::string finish(bool with_links) {
        if (with_links && !links_.empty()) {
            writer_.block(true);
            for (std::size_t i = 0; i < links_.size(); ++i)
                writer_.line("[" + std::to_string(i + 1) + "]: " + links_[i]);
        }
        return writer_.finish();
    }

  private:
    struct Frame {
        Tag tag = Tag::other;
        // Set only for a link worth listing; the two positions below mean nothing without it.
        std::optional<std::string> link;
        std::size_t link_start = 0;
        std::size_t link_paragraph = 0;
    };
    struct List {
        bool ordered;
        // The number that the next item gets unless it brings its own value.
        long long next;
    };
    struct Row {
        std::vector<std::string> cells;
        // Stays true until a cell other than a header cell ends in this row.
        bool header = true;
    };
    struct Table {
        int depth = 0;  // elements open inside the table outside any cell
        std::vector<Row> rows;
        std::vector<std::string> captions;
        std::unique_ptr<HtmlRenderer> cell;
        // Elements open inside the current cell; at 0 the next end belongs to the cell itself.
        int cell_depth = 0;
        Tag cell_tag = Tag::cell;
        std::size_t counted = 0;  // the least the finished cells and captions add to the text
    };

    void open_list_item(const xmlChar** attributes) {
        writer_.block(false);
        std::string marker = "- ";
        if (!lists_.empty() && lists_.back().ordered) {
            auto& list = lists_.back();
            // An item's own value also moves the count: after value 10 the next item is 11. An
            // item in an unordered list, or in no list, keeps the dash.
            if (auto value = integer_attribute(attributes, "value")) list.next = *value;
            marker = std::to_string(list.next) + ". ";
            // Counting stops at the bound that integer_attribute() clamps to, so the number and
            // its marker cannot grow without end.
            if (list.next < 1'000'000'000LL) ++list.next;
        }
        // Later lines are indented by the marker's width, which is four spaces for "10. ".
        writer_.push_indent(marker, std::string(marker.size(), ' '));
    }

    void close_link(const Frame& frame) {
        if (!frame.link) return;
        // If a paragraph ended inside the link, its text is no longer at hand to compare, and the
        // link is listed without the tests below.
        if (writer_.paragraphs_ended() == frame.link_paragraph) {
            auto shown = trim_ascii(
                writer_.paragraph().substr(std::min(frame.link_start, writer_.paragraph().size())));
            // A link that shows nothing, such as one around an image without alt text, gets no
            // number.
            if (shown.empty()) return;
            // Text that already is the address needs no entry in the list.
            if (shown == *frame.link || "mailto:" + std::string(shown) == *frame.link) return;
        }
        links_.push_back(*frame.link);
        // The size after the push is the link's number, so the first one is [1]. An address that
        // occurs twice is listed twice.
        writer_.attach("[" + std::to_string(links_.size()) + "]");
    }

    // Events inside a table: cells go to their own renderer, the table's structure is counted.
    // Returns false for the table's own end, which the caller handles.
    bool route_open(std::string_view name, const xmlChar** attributes) {
        Table& table = *table_;
        // While a cell is open everything goes to its renderer, which builds any table nested in
        // it.
        if (table.cell) {
            ++table.cell_depth;
            table.cell->open(name, attributes);
            return true;
        }
        // The cell's own element is counted here as well; route_close() takes it off again when
        // the cell ends.
        ++table.depth;
        Tag tag = tag_of(name);
        if (tag == Tag::row) {
            table.rows.emplace_back();
        } else if (tag == Tag::cell || tag == Tag::header_cell || tag == Tag::caption) {
            // A cell outside any row gets one made for it, so route_close() can rely on
            // rows.back().
            if (tag != Tag::caption && table.rows.empty()) table.rows.emplace_back();
            table.cell =
                std::make_unique<HtmlRenderer>(unwrapped, line_width_, limit_, links_, table_level_ + 1);
            table.cell_depth = 0;
            table.cell_tag = tag;
        }
        return true;
    }

    // For <table><tr><td><b>x</b></td></tr></table>, depth is 2 once the cell is open and <b>
    // moves cell_depth to 1 and back. The cell's end stores "x" and leaves depth 1, the row's end
    // leaves 0, and the next end writes the table.
    bool route_close(std::string_view name) {
        Table& table = *table_;
        if (table.cell) {
            if (table.cell_depth > 0) {
                --table.cell_depth;
                table.cell->close(name);
                return true;
            }
            std::string text = flatten(table.cell->finish(false));
            table.cell.reset();
            --table.depth;
            // Only the collapsed size is counted because the flowing layout may shrink white
            // space; a larger figure could reject text that would have fitted.
            table.counted += collapsed_size(text);
            if (table.cell_tag == Tag::caption) {
                table.captions.push_back(std::move(text));
            } else {
                table.rows.back().cells.push_back(std::move(text));
                if (table.cell_tag != Tag::header_cell) table.rows.back().header = false;
            }
            return true;
        }
        if (table.depth > 0) {
            --table.depth;
            return true;
        }
        // The table is taken out of table_ first, so that from here on events reach this
        // renderer's own writer again.
        auto finished = std::move(table_);
        write_table(*finished);
        return false;
    }

    void write_table(Table& table) {
        // Captions are written above the rows wherever they stood in the table.
        for (const auto& caption : table.captions) {
            writer_.text(caption);
            writer_.block(false);
        }
        // Rows without cells go too, since all_of() is true for an empty range. Row 0 below is
        // thus the first one with something to show.
        std::erase_if(table.rows, [](const Row& row) {
            return std::all_of(row.cells.begin(), row.cells.end(),
                               [](const std::string& c) { return c.empty(); });
        });
        std::size_t columns = 0;
        for (const auto& row : table.rows) columns = std::max(columns, row.cells.size());
        // Nothing is left to lay out. Without this return, columns - 1 below would wrap around.
        if (columns == 0) return;
        std::vector<std::size_t> widths(columns, 0);
        for (const auto& row : table.rows)
            for (std::size_t c = 0; c < row.cells.size(); ++c)
                widths[c] = std::max(widths[c], display_width(row.cells[c]));
        // Each " | " between neighbours takes three columns: widths 4, 6 and 5 need 15 + 6 = 21.
        std::size_t total = 3 * (columns - 1);
        for (auto w : widths) total += w;

        // Too wide for columns, or a cell wider than a line (a table inside a cell, whose text is not
        // wrapped, would otherwise pad every row to that cell): each row is a paragraph of its cells,
        // its runs of white space collapsed.
        if (total > writer_.columns_available() ||
            *std::max_element(widths.begin(), widths.end()) > line_width_) {
            for (const auto& row : table.rows) {
                if (writer_.full()) return;
                std::string line;
                for (std::size_t c = 0; c < row.cells.size(); ++c) line += (c ? " | " : "") + row.cells[c];
                writer_.text(line);
                writer_.block(false);
            }
            return;
        }
        for (std::size_t r = 0; r < table.rows.size(); ++r) {
            if (writer_.full()) return;  // every later row would be dropped
            const Row& row = table.rows[r];
            std::string line;
            for (std::size_t c = 0; c < columns; ++c) {
                // A row with fewer cells is filled up with empty ones, so its separators still
                // line up.
                std::string_view cell =
                    c < row.cells.size() ? std::string_view(row.cells[c]) : std::string_view();
                if (c) line += " | ";
                line.append(cell);
                // No padding after the last column: the writer drops white space at a line's end.
                if (c + 1 < columns) line.append(widths[c] - display_width(cell), ' ');
                // Past the limit on its own: the writer is full with this line.
                if (line.size() > limit_) break;
            }
            writer_.line(line);
            // The rule is as long as the header's line: none once that filled the writer.
            if (r == 0 && row.header && table.rows.size() > 1 && !writer_.full()) {
                std::string rule;
                // "-+-" is as wide as " | ", so each plus sign stands under a bar: widths 2 and 3
                // give "---+----".
                for (std::size_t c = 0; c < columns; ++c)
                    rule += (c ? "-+-" : "") + std::string(widths[c], '-');
                writer_.line(rule);
            }
        }
    }

    PlainTextWriter writer_;
    std::size_t line_width_;
    std::size_t limit_;
    std::vector<std::string>& links_;
    int table_level_;
    // Open elements from the outermost skipped one inwards; text is kept only at 0.
    int skip_ = 0;
    // A count and not a flag, because <pre> elements can be nested.
    int pre_ = 0;
    bool pre_start_ = false;
    std::vector<Frame> frames_;
    std::vector<List> lists_;
    // Set while a table is being laid out. One is enough, as nested tables belong to their cell's
    // renderer.
    std::unique_ptr<Table> table_;
};

// Lives on the stack of render_html_text() during the parse. The callbacks only set the flags,
// which are read once the parser has returned.
struct ParseState {
    HtmlRenderer* renderer;
    std::size_t depth = 0;  // the body around the fragment included
    bool too_deep = false;
    bool too_long = false;
    bool broken = false;
};

// The context is the parser itself, whose _private field points to the state; both must be set
// before parsing starts.
ParseState& state_of(void* context) {
    auto* parser = static_cast<htmlParserCtxtPtr>(context);
    return *static_cast<ParseState*>(parser->_private);
}

// Runs after each event that can add text, so the parser stops soon after the limit is passed
// instead of reading the rest.
void check_progress(void* context) {
    auto& state = state_of(context);
    if (state.renderer->full()) {
        state.too_long = true;
        xmlStopParser(static_cast<htmlParserCtxtPtr>(context));
    }
}

void on_start(void* context, const xmlChar* name, const xmlChar** attributes) {
    auto& state = state_of(context);
    // The added <body> takes one level, hence the + 1: a fragment may nest max_html_depth
    // elements, and the next one stops the parse before the renderer sees it.
    if (++state.depth > max_html_depth + 1) {
        state.too_deep = true;
        xmlStopParser(static_cast<htmlParserCtxtPtr>(context));
        return;
    }
    state.renderer->open(reinterpret_cast<const char*>(name), attributes);
    check_progress(context);
}

void on_end(void* context, const xmlChar* name) {
    auto& state = state_of(context);
    // The depth is unsigned, so an end without a start must not take it below zero.
    if (state.depth > 0) --state.depth;
    state.renderer->close(reinterpret_cast<const char*>(name));
    check_progress(context);
}

void on_characters(void* context, const xmlChar* text, int length) {
    state_of(context).renderer->text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    check_progress(context);
}

void on_error(void* context, xmlErrorPtr error) {
    if (!context || !error) return;
    // Markup errors are normal in clipboard HTML; only a parser that gave up matters.
    if (error->code == XML_ERR_NO_MEMORY || error->code == XML_ERR_INTERNAL_ERROR) {
        auto* parser = static_cast<htmlParserCtxtPtr>(context);
        if (parser->_private) state_of(context).broken = true;
    }
}

}  // namespace

// libxml2 wants its global state set up once before several threads parse, so this belongs at
// start-up.
void initialize_html_parser() {
    xmlInitParser();
}

Result<std::string> render_html_text(std::string_view html, std::size_t width, std::size_t limit) {
    // A fragment is parsed as the content of a body: at the top level libxml2 would put every run
    // of text in a paragraph of its own, so "<b>a</b> b" would break after "a". (Its own body,
    // html and head tags in there are dropped as misplaced, and nothing else changes.)
    constexpr std::string_view body = "<body>";
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // Behind the added <body> the mark would no longer stand at the start of the input and would
    // count as text.
    if (html.starts_with(byte_order_mark)) html.remove_prefix(byte_order_mark.size());
    // The parser takes the length as an int. Subtracting on the constant side keeps the comparison
    // from overflowing.
    if (html.size() > static_cast<std::size_t>(INT_MAX) - body.size())
        return fail(std::string(html_render_error));
    std::string document;
    document.reserve(body.size() + html.size());
    document.append(body).append(html);
    std::vector<std::string> links;
    HtmlRenderer renderer(width, width, limit, links, 0);
    ParseState state{&renderer};

    htmlParserCtxtPtr parser = htmlNewParserCtxt();
    if (!parser) return fail(std::string(html_render_error));
    htmlSAXHandler handler{};
    handler.startElement = on_start;
    handler.endElement = on_end;
    handler.characters = on_characters;
    // White space that libxml2 calls ignorable can be the only gap between two words, so it is
    // treated as text.
    handler.ignorableWhitespace = on_characters;
    handler.serror = on_error;
    // libxml2 calls serror only on a handler that carries this mark; without it on_error() would
    // not run.
    handler.initialized = XML_SAX2_MAGIC;
    *parser->sax = handler;
    parser->_private = &state;
    parser->userData = parser;
    // No tree is built: the renderer takes the events as they come. The text is UTF-8 whatever its
    // <meta> says, and nothing is fetched.
    htmlDocPtr tree = htmlCtxtReadMemory(
        parser, document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
        HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | HTML_PARSE_NOIMPLIED | HTML_PARSE_COMPACT);
    if (tree) xmlFreeDoc(tree);
    parser->_private = nullptr;
    htmlFreeParserCtxt(parser);

    // Once the parser was stopped the text is incomplete, so an error is returned in its place.
    // Excess length is tested first because it has a message of its own.
    if (state.too_long) return fail(std::string(rich_text_too_long_error), ErrorKind::invalid_input);
    if (state.too_deep || state.broken) return fail(std::string(html_render_error), ErrorKind::invalid_input);
    return renderer.finish(true);
}

}  // namespace quorvel
