// The clipboard contents the capture benchmarks run on: a 1 MiB text, a 4 MiB "HTML Format" copy
// and a 4K screenshot, as the clipboard hands them over.
#include "capture_corpus.hpp"

#include <cstdio>
#include <string>

namespace quorvel::bench {

namespace {

std::uint32_t next_random(std::uint32_t& state) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    return state;
}

}  // namespace

// 1 MiB of UTF-8 (mixed Chinese and ASCII lines) as the CF_UNICODETEXT block it arrives in.

const Bytes& text_block() {
    static const Bytes block = [] {
        std::u16string units;
        const std::u16string line = u"剪贴板历史记录 clipboard history line with some words 0123456789\r\n";
        while (units.size() * 2 < 1'000'000) units += line;
        Bytes out;
        for (char16_t unit : units) {
            out.push_back(static_cast<std::uint8_t>(unit));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        out.push_back(0), out.push_back(0);
        return out;
    }();
    return block;
}

// A copy of about 4 MiB from an office program or a styled page: markup and inline styles around
// about 0.7 MiB of text in headings, paragraphs with marks and links, lists and tables.
const Bytes& html_block() {
    static const Bytes block = [] {
        const std::string style =
            " style=\"font-family:Calibri,sans-serif;font-size:11pt;color:#1f1f1f;margin:0 0 8px 0\"";
        const std::string cell =
            " style=\"border:1px solid #c8c8c8;padding:2px 6px;mso-number-format:General\"";
        std::string fragment;
        for (int section = 0; fragment.size() < 4'100'000; ++section) {
            fragment += "<h2" + style + ">Section " + std::to_string(section) + "</h2>\n<p" + style +
                        ">Some <b>bold</b> and ";
            fragment +=
                "<em>emphasised</em> text with <a href=\"https://example.com/page/" + std::to_string(section);
            fragment += "\">a link</a>, <code>code()</code> and <span" + style +
                        ">中文的段落内容，用来测试换行与宽字符。</span> ";
            fragment += "Lorem ipsum dolor sit amet.</p>\n";
            fragment += "<ul" + style +
                        "><li>first item</li><li>second <i>item</i><ol><li>nested</li></ol></li></ul>\n";
            fragment += "<table><tr><th" + cell + ">Name</th><th" + cell + ">Value</th></tr><tr><td" + cell +
                        ">alpha</td><td" + cell + ">1</td></tr><tr><td" + cell + ">beta</td><td" + cell +
                        ">22</td></tr></table>\n";
        }
        const std::string before = "<html><body>\r\n<!--StartFragment-->";
        const std::string after = "<!--EndFragment-->\r\n</body>\r\n</html>";
        char header[160];
        const int header_length = 105;
        std::size_t start = header_length + before.size();
        std::size_t end = start + fragment.size();
        std::snprintf(header, sizeof header,
                      "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010zu\r\nStartFragment:%"
                      "010zu\r\nEndFragment:%010zu\r\n",
                      header_length, end + after.size(), start, end);
        std::string all = header + before + fragment + after;
        return Bytes(all.begin(), all.end());
    }();
    return block;
}

// A 3840 x 2160 screen as CF_DIB: 32-bit, bottom-up, flat window areas with lines of "text".
const Bytes& screenshot_dib() {
    static const Bytes block = [] {
        const std::uint32_t width = 3840, height = 2160;
        Bytes dib(40 + std::size_t{width} * height * 4, 0);
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, 40), put(4, width), put(8, height);
        dib[12] = 1, dib[14] = 32;
        std::uint32_t state = 7;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* p = dib.data() + 40 + (std::size_t{y} * width + x) * 4;
                std::uint8_t base = static_cast<std::uint8_t>(0xF0 - ((x / 960 + y / 540) % 3) * 0x20);
                bool text =
                    (y % 24) < 12 && (x % 960) > 40 && (x % 960) < 900 && (next_random(state) & 3) == 0;
                p[0] = p[1] = p[2] = text ? 0x20 : base;
                p[0] = static_cast<std::uint8_t>(p[0] + (y * 255 / height) / 16);  // a faint gradient
            }
        }
        return dib;
    }();
    return block;
}

}  // namespace quorvel::bench
