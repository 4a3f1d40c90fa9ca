/*
 * Turns a captured PNG or device-independent bitmap into a fingerprint, a full PNG and a PNG
 * thumbnail. A bitmap block gets a BMP file header built in front of it and goes through the BMP
 * decoder; other input is decoded as PNG. The pixels are normalised first, then hashed and
 * encoded, and last handed to the thumbnail step, which overwrites them while it scales. The first
 * step that fails ends the work with its error.
 */
#include "images/captured_image.hpp"

#include <pixman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "images/image_codec.hpp"
#include "images/image_limits.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel {
namespace {

constexpr std::string_view dib_header_short_error = "图片头不完整";
constexpr std::string_view dib_header_error = "暂不支持这种 DIB 图片头";
constexpr std::string_view dib_encoding_error = "暂不支持这种 DIB 图片编码";
constexpr std::string_view dib_palette_error = "DIB 调色板超出限制";
constexpr std::string_view dib_data_error = "DIB 图片数据不完整";

constexpr std::uint32_t bi_rgb = 0, bi_bitfields = 3, bi_alphabitfields = 6;

// 256 filter phases per pixel: fewer bias the weights of footprints that end between phases.
constexpr int subsample_bits = 8;

std::unexpected<Error> refuse(std::string_view text) {
    return fail(std::string(text), ErrorKind::invalid_input);
}

// Does not check the range: the caller must know that four bytes follow `at`.
std::uint32_t read_u32(ByteView b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t read_u16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void write_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bitmap block checked and read as the BMP file it would be behind a 14-byte file header. Only
// the headers are copied (with a BI_ALPHABITFIELDS header rewritten as the equivalent bit-field
// header the BMP format knows); the pixels are read where they are.
Result<RgbaImage> decode_bitmap_block(ByteView dib) {
    // The size field alone is needed to tell how much header must follow.
    if (dib.size() < 4) return refuse(dib_header_short_error);
    std::uint32_t header_size = read_u32(dib, 0);
    if ((header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 &&
         header_size != 124) ||
        dib.size() < header_size)
        return refuse(dib_header_error);
    // The check above guarantees at least 40 bytes, which covers this and the reads that follow,
    // up to offset 36.
    std::uint16_t planes = read_u16(dib, 12);
    std::uint16_t bit_count = read_u16(dib, 14);
    std::uint32_t compression = read_u32(dib, 16);
    bool known_bits = bit_count == 1 || bit_count == 4 || bit_count == 8 || bit_count == 16 ||
                      bit_count == 24 || bit_count == 32;
    if (planes != 1 || !known_bits ||
        (compression != bi_rgb && compression != bi_bitfields && compression != bi_alphabitfields))
        return refuse(dib_encoding_error);
    std::uint32_t colours_used = read_u32(dib, 32);
    if (colours_used > 256) return refuse(dib_palette_error);
    // A colour table may also precede pixels of more than 8 bits. It is not used for them but has
    // to be skipped; when no count is given, such bitmaps have none.
    std::uint64_t palette_entries = colours_used ? colours_used : bit_count <= 8 ? 1u << bit_count : 0;
    // Longer headers hold their masks inside, so extra bytes follow only a 40-byte header: three
    // masks or four, 4 bytes each.
    std::uint64_t mask_bytes = header_size == 40 && compression == bi_bitfields        ? 12
                               : header_size == 40 && compression == bi_alphabitfields ? 16
                                                                                       : 0;
    // A 40-byte header with 8 bits per pixel and no count gives 14 + 40 + 0 + 1024 = 1078.
    std::uint64_t pixel_offset = 14 + header_size + mask_bytes + 4 * palette_entries;
    std::uint64_t file_size = std::uint64_t{dib.size()} + 14;
    // At least one byte of pixels must remain; the decoder checks the full amount later. The size
    // must also fit the 32-bit field written below.
    if (pixel_offset >= file_size || file_size > UINT32_MAX) return refuse(dib_data_error);

    // Room for the file header and the longest accepted header; the bytes not written stay 0.
    std::array<std::uint8_t, 14 + 124> head{'B', 'M'};
    write_u32(head.data() + 2, static_cast<std::uint32_t>(file_size));
    write_u32(head.data() + 6, 0);
    write_u32(head.data() + 10, static_cast<std::uint32_t>(pixel_offset));
    std::memcpy(head.data() + 14, dib.data(), header_size);
    if (compression == bi_alphabitfields) {
        // The four masks after a 40-byte header are where a 56-byte header keeps them.
        if (header_size == 40) write_u32(head.data() + 14, 56);
        // The decoder accepts compression 0 and 3 only, so the value is changed for longer headers
        // too, which already hold their alpha mask.
        write_u32(head.data() + 14 + 16, bi_bitfields);
    }
    // The head ends at the original header size even where the size field now says 56. The body
    // then starts with the four masks, which fall on file offsets 54 to 69, just where the decoder
    // looks for them, and the pixel offset already counts them.
    return decode_bmp_pieces(ByteView(head.data(), 14 + header_size), dib.subspan(header_size));
}

// RGBA to premultiplied BGRA (pixman's a8r8g8b8 on a little-endian machine, the order its fast
// paths are written for), in place.
void premultiply_to_bgra(Bytes& pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        unsigned a = pixels[i + 3];
        std::swap(pixels[i], pixels[i + 2]);
        // Opaque pixels need just the swap, since multiplying by 255 / 255 changes nothing.
        if (a == 255) continue;
        // Divides with rounding: 200 at alpha 128 becomes (25600 + 127) / 255 = 100.
        for (int c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * a + 127) / 255);
    }
}

// Undoes the step above up to rounding: 100 at alpha 128 returns as (25500 + 64) / 128 = 199, not
// 200. Alpha 0 is handled apart to avoid a division by zero, and min keeps a channel larger than
// its alpha from overflowing the byte.
void unpremultiply_to_rgba(Bytes& pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        unsigned a = pixels[i + 3];
        std::swap(pixels[i], pixels[i + 2]);
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c)
            pixels[i + c] =
                a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (pixels[i + c] * 255 + a / 2) / a));
    }
}

}  // namespace

void clear_transparent_pixels(RgbaImage& image) {
    // Colour under alpha 0 cannot be seen. Setting it to 0 gives images that look the same there
    // the same bytes, and so the same fingerprint.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
        if (image.pixels[i + 3] == 0) std::memset(image.pixels.data() + i, 0, 4);
}

std::string image_fingerprint(const RgbaImage& image) {
    constexpr std::string_view tag = "image/rgba/v1";
    // A zero byte after the tag, then width and height in little-endian order. With the sizes
    // hashed, a 2 by 8 and a 4 by 4 image with equal bytes differ. Changing the tag or this layout
    // changes every fingerprint.
    std::array<std::uint8_t, 9> sizes{0};
    write_u32(sizes.data() + 1, image.width);
    write_u32(sizes.data() + 5, image.height);
    auto digest = sha256({as_bytes(tag), sizes, image.pixels});
    return to_hex(digest);
}

ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
    // The smaller ratio makes both sides fit and keeps the proportions. It is not capped at 1, so
    // a small image is enlarged. Neither side may be 0.
    double factor = std::min(double(thumbnail_max_width) / width, double(thumbnail_max_height) / height);
    auto side = [factor](std::uint32_t length) {
        // A very long, thin image could round to 0 on its short side; it keeps one pixel.
        return static_cast<std::uint32_t>(std::max(1.0, std::round(length * factor)));
    };
    return {side(width), side(height)};
}

// pixman's separable convolution with a box reconstruction and a box sample as wide as one output
// pixel's footprint integrates the input over that footprint: area averaging. It works on
// premultiplied pixels, which keeps transparent areas from darkening their neighbours.
Result<RgbaImage> scale_area_average(RgbaImage image, ImageSize size) {
    // Works on this function's own copy, which is why the image is taken by value and can be moved
    // in.
    premultiply_to_bgra(image.pixels);
    RgbaImage out{size.width, size.height, Bytes(std::size_t{size.width} * size.height * 4)};
    // pixman uses the given memory without owning it, so both pixel buffers must outlive the two
    // pixman images.
    pixman_image_t* source = pixman_image_create_bits_no_clear(
        PIXMAN_a8r8g8b8, static_cast<int>(image.width), static_cast<int>(image.height),
        reinterpret_cast<std::uint32_t*>(image.pixels.data()), static_cast<int>(image.width * 4));
    pixman_image_t* target = pixman_image_create_bits_no_clear(
        PIXMAN_a8r8g8b8, static_cast<int>(size.width), static_cast<int>(size.height),
        reinterpret_cast<std::uint32_t*>(out.pixels.data()), static_cast<int>(size.width * 4));
    if (!source || !target) {
        // One of the two may have been created, so each is released on its own.
        if (source) pixman_image_unref(source);
        if (target) pixman_image_unref(target);
        return fail("pixman cannot scale an image of this size");
    }
    // Input pixels per output pixel, as pixman's transform maps from target to source: 800 pixels
    // reduced to 200 give 4.0.
    double scale_x = double(image.width) / size.width;
    double scale_y = double(image.height) / size.height;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y));
    pixman_image_set_transform(source, &transform);
    int count = 0;
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y), PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, subsample_bits, subsample_bits);
    pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    // pixman keeps its own copy of the filter values, so the array can go before the scaling runs.
    std::free(parameters);
    // Edge pixels repeat outwards instead of fading into transparency.
    pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
    // SRC replaces the target pixels, alpha included, so nothing that was in the buffer before
    // shows through.
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0,
                             static_cast<int>(size.width), static_cast<int>(size.height));
    pixman_image_unref(source);
    pixman_image_unref(target);
    // The PNG encoder is given plain RGBA here, as it is for the full image.
    unpremultiply_to_rgba(out.pixels);
    return out;
}

Result<Bytes> encode_thumbnail(RgbaImage image) {
    ImageSize size = thumbnail_size(image.width, image.height);
    auto thumbnail = scale_area_average(std::move(image), size);
    if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
    return encode_png_limited(thumbnail->pixels, thumbnail->width, thumbnail->height);
}

Result<CapturedImage> decode_dib(ByteView bytes, bool is_dib) {
    // Without the DIB flag the bytes are decoded as PNG; BMP files with their own file header are
    // not expected here.
    auto decoded = is_dib ? decode_bitmap_block(bytes) : decode_image_limited(bytes, ImageFormat::png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    RgbaImage image = std::move(*decoded);
    // Must come before the fingerprint and the encoding, so that both see the same normalised
    // pixels.
    clear_transparent_pixels(image);
    CapturedImage captured;
    // The fingerprint and the sizes are taken while `image` is intact; it is moved from further
    // down.
    captured.fingerprint = image_fingerprint(image);
    captured.info.width = image.width;
    captured.info.height = image.height;
    // The full PNG first: the thumbnail then takes over the pixels instead of copying them.
    auto png = encode_png_limited(image.pixels, image.width, image.height);
    if (!png) return std::unexpected(std::move(png.error()));
    auto thumbnail = encode_thumbnail(std::move(image));
    if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
    captured.png = std::move(*png);
    captured.thumbnail = std::move(*thumbnail);
    // The length of the newly encoded PNG, not of the captured input.
    captured.info.byte_length = captured.png.size();
    return captured;
}

}  // namespace quorvel
