/*
 * Turns a BMP, given as one or two byte ranges, into top-down RGBA pixels with 8 bits per channel.
 * The headers are read through a view that hides the seam between the ranges; then the channel
 * masks or the palette are settled, and the declared size is checked against the limits and the
 * data present. Only after that is the image allocated and filled row by row, with a shorter path
 * for a common 32-bit layout. A second entry point chooses between this decoder and the PNG
 * decoder.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "images/image_codec.hpp"
#include "images/image_limits.hpp"

namespace quorvel {
namespace {

constexpr std::string_view bmp_truncated_error = "BMP 像素数据不完整";

std::unexpected<Error> refuse(std::string_view text) {
    return fail(std::string(text), ErrorKind::invalid_input);
}

// The file as one sequence of bytes over its two pieces.
class Pieces {
  public:
    Pieces(ByteView head, ByteView body) : head_(head), body_(body) {}
    std::size_t size() const { return head_.size() + body_.size(); }
    // Written with a subtraction because offset + length could wrap around. With 100 bytes, offset
    // 90 and length 20, it compares 20 with 10 and refuses.
    bool has(std::size_t offset, std::size_t length) const {
        return offset <= size() && length <= size() - offset;
    }

    // Copies `out.size()` bytes from `offset`; the range must be inside the file.
    void copy(std::size_t offset, std::span<std::uint8_t> out) const {
        // `done` counts the bytes taken from the head; the rest comes from the body. With a
        // 54-byte head, offset 52 and 4 bytes wanted, two come from the head and two from body
        // offset 0.
        std::size_t done = 0;
        if (offset < head_.size()) {
            done = std::min(out.size(), head_.size() - offset);
            std::memcpy(out.data(), head_.data() + offset, done);
        }
        if (done < out.size())
            std::memcpy(out.data() + done, body_.data() + (offset + done - head_.size()), out.size() - done);
    }
    // A view when the range lies in one piece, else a copy into `scratch`.
    ByteView view(std::size_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const {
        // The range must have been checked with has(). A result that points into `scratch` is
        // valid until the next call that uses the same buffer.
        if (offset >= head_.size()) return body_.subspan(offset - head_.size(), length);
        if (offset + length <= head_.size()) return head_.subspan(offset, length);
        scratch.resize(length);
        copy(offset, scratch);
        return scratch;
    }
    std::uint32_t u32(std::size_t offset) const {
        std::array<std::uint8_t, 4> b{};
        copy(offset, b);
        // Little-endian, put together byte by byte, so the offset needs no alignment. The top byte
        // is widened first because shifting it as an int could reach the sign bit.
        return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
    }
    std::uint16_t u16(std::size_t offset) const {
        std::array<std::uint8_t, 2> b{};
        copy(offset, b);
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }

  private:
    ByteView head_;
    ByteView body_;
};

// One colour channel under a bit mask, scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m = 0) : mask(m) {
        // An empty mask keeps max at 0, which read() takes as "no such channel". Going on would
        // shift by 32, which is undefined for a 32-bit value.
        if (mask == 0) return;
        shift = std::countr_zero(mask);
        // The mask 0x03E0 gives shift 5 and max 31. The set bits must be adjacent for max to be
        // the largest channel value.
        max = mask >> shift;
    }
    std::uint8_t read(std::uint32_t value, std::uint8_t absent) const {
        if (max == 0) return absent;
        auto v = (value & mask) >> shift;
        // Scales with rounding: 16 of 31 becomes (16 * 255 + 15) / 31 = 132. The product is 64
        // bits wide because a mask may cover all 32 bits.
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
    }
};

}  // namespace

// BMP files with a BITMAPINFOHEADER or one of its longer successors (52, 56, 108, 124 bytes),
// uncompressed or with bit fields, 1 to 32 bits per pixel. An alpha mask is honoured where the
// header has one; a bitmap whose alpha is 0 everywhere is taken as opaque, as programs that leave
// the fourth byte empty write it.
Result<RgbaImage> decode_bmp_pieces(ByteView head, ByteView body) {
    Pieces file(head, body);
    // 14 bytes of file header and the 4-byte header size behind it, enough for the reads up to the
    // next check.
    if (!file.has(0, 18)) return refuse(image_unreadable_error);
    std::array<std::uint8_t, 2> magic{};
    file.copy(0, magic);
    if (magic[0] != 'B' || magic[1] != 'M') return refuse(image_unreadable_error);
    std::uint32_t pixel_offset = file.u32(10);
    std::uint32_t header_size = file.u32(14);
    if (header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 &&
        header_size != 124)
        return refuse(image_unreadable_error);
    // The smallest accepted header has 40 bytes, so this one check covers the fixed fields read
    // below, the last of which ends at offset 50.
    if (!file.has(14, header_size)) return refuse(image_unreadable_error);

    auto width = static_cast<std::int32_t>(file.u32(18));
    auto raw_height = static_cast<std::int32_t>(file.u32(22));
    std::uint16_t bit_count = file.u16(28);
    std::uint32_t compression = file.u32(30);
    std::uint32_t colours_used = file.u32(46);
    // A negative height means that the rows are stored top down. INT32_MIN is refused first
    // because it has no positive counterpart to negate to.
    if (width < 0 || raw_height == INT32_MIN) return refuse(image_unreadable_error);
    bool top_down = raw_height < 0;
    auto height = static_cast<std::uint32_t>(top_down ? -raw_height : raw_height);
    if (static_cast<std::uint32_t>(width) > max_image_side || height > max_image_side)
        return refuse(image_unreadable_error);

    bool paletted = bit_count == 1 || bit_count == 4 || bit_count == 8;
    bool masked = bit_count == 16 || bit_count == 32;
    if (!paletted && !masked && bit_count != 24) return refuse(image_unreadable_error);
    if (compression != 0 && !(compression == 3 && masked)) return refuse(image_unreadable_error);

    Channel red, green, blue, alpha;
    std::size_t after_header = 14 + header_size;
    if (compression == 3) {
        // Behind a 40-byte header the masks are extra data and push the palette and the end of the
        // headers 12 bytes further; longer headers contain them.
        std::size_t masks_at = header_size == 40 ? after_header : 14 + 40;
        if (!file.has(masks_at, 12)) return refuse(image_unreadable_error);
        red = Channel(file.u32(masks_at));
        green = Channel(file.u32(masks_at + 4));
        blue = Channel(file.u32(masks_at + 8));
        if (header_size == 40) after_header += 12;
    } else if (bit_count == 16) {
        // Without bit fields, 16-bit pixels have five bits per colour and the top bit is ignored.
        red = Channel(0x7C00), green = Channel(0x03E0), blue = Channel(0x001F);
    } else if (bit_count == 32) {
        red = Channel(0x00FF0000), green = Channel(0x0000FF00), blue = Channel(0x000000FF);
    }
    // The alpha mask sits at offset 52 of the header, so a 52-byte header ends just before it. It
    // is read without bit fields too.
    if (masked && header_size >= 56) alpha = Channel(file.u32(14 + 52));

    std::vector<std::array<std::uint8_t, 4>> palette;
    if (paletted) {
        // Zero stands for the full palette: 2, 16 or 256 entries for 1, 4 or 8 bits.
        std::uint32_t entries = colours_used ? colours_used : 1u << bit_count;
        if (entries > 256 || !file.has(after_header, std::size_t{entries} * 4))
            return refuse(image_unreadable_error);
        palette.resize(entries);
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::array<std::uint8_t, 4> bgr{};
            file.copy(after_header + std::size_t{i} * 4, bgr);
            // Entries are stored blue first. Their fourth byte is not used as alpha, so paletted
            // images are opaque.
            palette[i] = {bgr[2], bgr[1], bgr[0], 255};
        }
    }

    // Multiplied in 64 bits so that the product cannot wrap before it is compared. Refusing a zero
    // height here also keeps height - 1 below from wrapping.
    if (width == 0 || height == 0 || std::uint64_t(width) * height > max_image_pixels)
        return refuse(image_too_many_pixels_error);

    auto w = static_cast<std::uint32_t>(width);
    // Rows are padded to 4 bytes: three 24-bit pixels are 72 bits, which gives a stride of 12 and
    // 9 bytes of real data.
    std::size_t stride = (std::size_t{w} * bit_count + 31) / 32 * 4;
    std::size_t row_bytes = (std::size_t{w} * bit_count + 7) / 8;
    // The last row may come without its padding.
    if (!file.has(pixel_offset, stride * (height - 1) + row_bytes)) return refuse(bmp_truncated_error);

    // Allocated after the length check, so a short file that declares a large image is refused
    // before this memory is needed.
    RgbaImage image{w, height, Bytes(std::size_t{w} * height * 4)};
    std::vector<std::uint8_t> scratch;
    bool any_alpha = false;
    // Most screenshots: blue, green, red and an unused or alpha byte.
    bool plain_32 = bit_count == 32 && red.mask == 0x00FF0000 && green.mask == 0x0000FF00 &&
                    blue.mask == 0x000000FF && (alpha.mask == 0 || alpha.mask == 0xFF000000);
    for (std::uint32_t r = 0; r < height; ++r) {
        ByteView row = file.view(pixel_offset + stride * r, row_bytes, scratch);
        // The output is always top down: in a bottom-up file of height 3, the first stored row
        // goes to row 2.
        std::uint8_t* out = image.pixels.data() + std::size_t{top_down ? r : height - 1 - r} * w * 4;
        if (plain_32) {
            bool with_alpha = alpha.mask != 0;
            for (std::uint32_t x = 0; x < w; ++x, out += 4) {
                const std::uint8_t* in = row.data() + std::size_t{x} * 4;
                out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = with_alpha ? in[3] : 255;
                // Remembers whether any pixel is visible; the decision after the loop needs this
                // for the whole image.
                any_alpha = any_alpha || out[3] != 0;
            }
            continue;
        }
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            if (paletted) {
                unsigned bit = x * bit_count;
                // Leftmost pixels sit in the highest bits. At 4 bits, pixel 2 starts at bit 8 and
                // takes byte 1 shifted by 4; pixel 3 starts at bit 12 and takes the same byte
                // unshifted.
                unsigned index = (row[bit / 8] >> (8 - bit_count - bit % 8)) & ((1u << bit_count) - 1);
                static constexpr std::array<std::uint8_t, 4> black{0, 0, 0, 255};
                // A shortened palette can have fewer entries than the index can reach; such pixels
                // become opaque black.
                const auto& colour = index < palette.size() ? palette[index] : black;
                std::memcpy(out, colour.data(), 4);
            } else if (bit_count == 24) {
                out[0] = row[x * 3 + 2], out[1] = row[x * 3 + 1], out[2] = row[x * 3], out[3] = 255;
            } else {
                std::uint32_t v = bit_count == 16
                                      ? std::uint32_t{row[x * 2]} | std::uint32_t{row[x * 2 + 1]} << 8
                                      : std::uint32_t{row[x * 4]} | std::uint32_t{row[x * 4 + 1]} << 8 |
                                            std::uint32_t{row[x * 4 + 2]} << 16 |
                                            std::uint32_t{row[x * 4 + 3]} << 24;
                // A colour without a mask reads as 0, while a missing alpha reads as 255, so the
                // pixel stays visible.
                out[0] = red.read(v, 0), out[1] = green.read(v, 0), out[2] = blue.read(v, 0);
                out[3] = alpha.read(v, 255);
                any_alpha = any_alpha || out[3] != 0;
            }
        }
    }
    // Has to wait for the last row: a single pixel with alpha above 0 means that the channel is
    // real and the transparent pixels are kept.
    if (alpha.max != 0 && !any_alpha)
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

Result<RgbaImage> decode_png(ByteView bytes);

Result<RgbaImage> decode_image_limited(ByteView bytes, ImageFormat format) {
    // A BMP held in one piece passes an empty body, so the head covers the whole file.
    return format == ImageFormat::png ? decode_png(bytes) : decode_bmp_pieces(bytes, {});
}

}  // namespace quorvel
