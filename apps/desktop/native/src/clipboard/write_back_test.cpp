// Writing to the clipboard on the fake world, with the program running (its listener owns what it
// writes): which formats go out in which order, the two bitmap blocks, the own-write sequence and
// every failure with what it leaves on the clipboard.
#include "clipboard/write_back.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "clipboard/bitmap_blocks.hpp"
#include "images/image_codec.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::clipboard {
namespace {

using desktop::testing::Desktop;
using platform::fake::FormatContents;
using namespace std::chrono_literals;
namespace format = platform::format;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes png_of(const RgbaImage& image) {
    return *encode_png_limited(image.pixels, image.width, image.height);
}

// Little-endian 32-bit words of a header.
std::vector<std::uint32_t> words(const Bytes& block, std::size_t count) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = block.data() + 4 * i;
        out.push_back(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24);
    }
    return out;
}

class WriteBackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        // The open attempts pause on the clock.
        desk.world().clock.set_auto_advance(true);
    }

    Result<OwnWrite> write(std::string_view text, const FormatMap& formats = {},
                           std::optional<ByteView> png = std::nullopt) {
        ClipboardPort port = clipboard_port(desk.app());
        return write_clipboard_item(port, text, formats, png);
    }

    // The formats of the last completed write, in the order they were set.
    std::vector<std::string> last_written_names() {
        std::vector<std::string> names;
        auto writes = board().writes();
        if (writes.empty()) return names;
        for (auto& [name, bytes] : writes.back()) names.push_back(name);
        return names;
    }

    platform::fake::FakeClipboard& board() { return desk.world().clipboard; }

    Desktop desk;
};

TEST_F(WriteBackTest, FormatsAndTheirOrder) {
    const Bytes png = png_of({1, 1, {1, 2, 3, 255}});
    const Bytes ten(10, 'x');
    struct Case {
        std::string id;
        std::string text;
        FormatMap formats;
        bool image;
        std::vector<std::string> names;
    } cases[] = {
        {"text alone", "a😀", {}, false, {"CF_UNICODETEXT"}},
        {"image with stored formats",
         "图片 1×1",
         {{"HTML Format", ten}, {"text/html", ten}, {"html format", ten}, {"Rich Text Format", {}}},
         true,
         {"PNG", "CF_DIBV5", "CF_DIB", "HTML Format"}},
        {"all three accepted names after the text",
         "t",
         {{"application/x-quorvel-event", ten},
          {"Rich Text Format", ten},
          {"HTML Format", ten},
          {"HTML FORMAT", ten},
          {"CF_UNICODETEXT", ten}},
         false,
         {"CF_UNICODETEXT", "HTML Format", "Rich Text Format", "application/x-quorvel-event"}},
        {"4 MiB of HTML",
         "t",
         {{"HTML Format", Bytes(4'194'304, 'h')}},
         false,
         {"CF_UNICODETEXT", "HTML Format"}},
        {"one byte more", "t", {{"HTML Format", Bytes(4'194'305, 'h')}}, false, {"CF_UNICODETEXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto written = write(c.text, c.formats, c.image ? std::optional<ByteView>(png) : std::nullopt);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(last_written_names(), c.names);
        // What is set is what the clipboard holds, the stored bytes unchanged.
        FormatContents now = board().contents();
        for (const auto& [name, bytes] : c.formats) {
            if (now.contains(name) && name != "CF_UNICODETEXT") {
                EXPECT_EQ(now.at(name), bytes) << name;
            }
        }
        if (c.image) {
            EXPECT_EQ(now.at("PNG"), png);
        }
    }
    // The text block of "a😀": UTF-16LE with a surrogate pair and one terminating zero unit.
    ASSERT_FALSE(board().writes().empty());
    EXPECT_EQ(board().writes().front().front().second,
              (Bytes{0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}));
}

TEST_F(WriteBackTest, BitmapBlocksKeepAlphaInTheV5AndGoOverWhiteInTheDib) {
    // (r, g, b, a) per pixel, 2 x 2: transparent, half-transparent black, opaque, half-white.
    const RgbaImage image{2, 2, {10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 50, 255, 255, 255, 255, 128}};
    auto written = write("ignored", {}, ByteView(png_of(image)));
    ASSERT_TRUE(written) << written.error().message;
    FormatContents now = board().contents();
    EXPECT_FALSE(now.contains("CF_UNICODETEXT"));

    const Bytes& v5 = now.at("CF_DIBV5");
    ASSERT_EQ(v5.size(), 124u + 16);
    std::vector<std::uint32_t> v5_header(31, 0);
    v5_header[0] = 124, v5_header[1] = 2, v5_header[2] = 0xFFFFFFFE, v5_header[3] = 1 | 32 << 16;
    v5_header[4] = 3, v5_header[5] = 16;
    v5_header[10] = 0x00FF0000, v5_header[11] = 0x0000FF00, v5_header[12] = 0x000000FF;
    v5_header[13] = 0xFF000000, v5_header[14] = 0x73524742;
    EXPECT_EQ(words(v5, 31), v5_header);
    EXPECT_EQ(Bytes(v5.begin() + 124, v5.end()),
              (Bytes{30, 20, 10, 0, 0, 0, 0, 128, 50, 100, 200, 255, 255, 255, 255, 128}));

    const Bytes& dib = now.at("CF_DIB");
    ASSERT_EQ(dib.size(), 40u + 16);
    EXPECT_EQ(words(dib, 10),
              (std::vector<std::uint32_t>{40, 2, 0xFFFFFFFE, 1 | 32 << 16, 0, 16, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(dib.begin() + 40, dib.end()),
              (Bytes{255, 255, 255, 0, 127, 127, 127, 0, 50, 100, 200, 0, 255, 255, 255, 0}));
}

TEST_F(WriteBackTest, TheOwnWriteSequenceOnlyWhileTheListenerOwnsTheClipboard) {
    auto written = write("mine");
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(*written);
    EXPECT_EQ(**written, board().sequence_number());
    EXPECT_EQ(board().owner().kind, platform::OwnerKind::listener);

    // Another program takes the clipboard over at once: the write is not the program's to skip.
    board().copy_after_next_write({{"CF_UNICODETEXT", {'x', 0, 0, 0}}}, 555);
    written = write("taken over");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(*written);
    EXPECT_EQ(board().owner().kind, platform::OwnerKind::foreign);
}

TEST_F(WriteBackTest, FailuresLeaveTheClipboardAsItWas) {
    // The listener hears of no change, so the capture worker never reads the copies below: only the
    // writes open the clipboard and use up its busy opens.
    board().hold_notifications(true);
    const Bytes png = png_of({1, 1, {1, 2, 3, 255}});
    PoisonableLock poisoned;
    try {
        auto held = poisoned.lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> no_listener{false};
    const std::vector<platform::Clock::Duration> pauses{0ms, 10ms, 25ms, 50ms, 100ms};

    const FormatMap formats{{"HTML Format", bytes_of("<b>x</b>")}};
    // A picture that does not decode never reaches the clipboard.
    const int opens_before = board().opens();
    auto broken = write("x", {}, ByteView(bytes_of("\x89PNG not really")));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "图片格式损坏或不受支持");
    EXPECT_EQ(board().opens(), opens_before);

    // Four busy opens still write, on the fifth attempt.
    board().hold_open(4);
    EXPECT_TRUE(write("fifth attempt"));
    EXPECT_EQ(board().opens(), opens_before + 5);

    // A set that fails leaves the clipboard emptied, holding what was set before it (nothing here).
    board().failures().fail("set", 1);
    auto unset = write("x", formats);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "fake set failed");
    EXPECT_EQ(board().owner().kind, platform::OwnerKind::listener);
    EXPECT_TRUE(board().contents().empty());

    struct Case {
        std::string id;
        std::function<ClipboardPort()> port;
        std::function<void()> arrange;
        bool image;
        std::string text;
        int opens;  // attempts made
    };
    auto program = [&] { return clipboard_port(desk.app()); };
    auto& world = desk.world();
    const Case cases[] = {
        {"lock unusable",
         [&] {
             ClipboardPort p = program();
             return ClipboardPort{p.clipboard, p.windows, p.clock, poisoned, p.listener_window};
         },
         [] {}, false, "Clipboard lock unavailable", 0},
        {"listener not running",
         [&] {
             ClipboardPort p = program();
             return ClipboardPort{p.clipboard, p.windows, p.clock, p.clipboard_lock, no_listener};
         },
         [] {}, false, "Clipboard is busy; nothing was copied", 0},
        {"busy five times", program, [&] { board().hold_open(5); }, false,
         "Clipboard is busy; nothing was copied", 5},
        {"empty fails", program, [&] { board().failures().fail("empty", 1); }, false, "fake empty failed", 1},
        {"close fails", program, [&] { board().failures().fail("close", 1); }, false, "fake close failed", 1},
        // Refused names stay refused: these come last.
        {"PNG refused", program, [&] { board().refuse_format_name("PNG"); }, true,
         "Cannot register PNG clipboard format", 1},
        {"stored format refused", program, [&] { board().refuse_format_name("HTML Format"); }, false,
         "Cannot register clipboard format", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        board().copy({{"CF_UNICODETEXT", {'o', 0, 0, 0}}}, 555);
        const auto sequence = board().sequence_number();
        const int opens = board().opens();
        world.clock.clear_sleeps();
        c.arrange();
        ClipboardPort port = c.port();
        auto written =
            write_clipboard_item(port, "new", formats, c.image ? std::optional<ByteView>(png) : std::nullopt);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.text);
        EXPECT_EQ(board().opens() - opens, c.opens);
        EXPECT_EQ(board().sequence_number(), sequence);
        EXPECT_EQ(board().owner().window, 555u);
        if (c.id == "busy five times") {
            EXPECT_EQ(world.clock.sleeps(), pauses);
        }
    }
}

}  // namespace
}  // namespace quorvel::desktop::clipboard
