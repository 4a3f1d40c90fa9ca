/*
 * Does the measuring and pixel work around the engine's passes. The decoded picture becomes an
 * opaque BGRA bitmap; the words of a first pass then give a median height, a mean confidence and a
 * crop box, from which a scale is chosen. The scale is turned into a list of target sizes within
 * the engine's limits, and the resampler produces each of them. Words without a letter or digit
 * are left out of all these measures. Nothing is kept between calls.
 */
#include "ocr/ocr_image.hpp"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ocr/ocr_text.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::ocr {

namespace {

// 256 filter phases per pixel, as for the thumbnails.
constexpr int subsample_bits = 8;

// At least 1, so a long thin picture that is shrunk does not lose its short side: 10 pixels at
// 0.01 stay 1.
std::uint32_t side_of(double length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length)));
}

// A coordinate of the engine's box, below 0 counted as 0.
std::int64_t clamp_low(double value) {
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(value));
}

}  // namespace

bool is_small_image(std::uint32_t width, std::uint32_t height) {
    // Both sides must fit: 801 x 200 is not small, though its height is within bounds.
    return width <= small_image_width && height <= small_image_height;
}

int ocr_scale_factor(std::uint32_t width, std::uint32_t height) {
    if (is_small_image(width, height)) return 4;
    return std::max(width, height) <= enlarged_image_side ? 2 : 1;
}

// The median keeps a single large heading from setting the scale: heights 10, 10, 10 and 90 give
// 10, where the mean would be 30.
std::optional<double> median_word_height(const std::vector<platform::OcrLine>& lines) {
    std::vector<double> heights;
    for (const platform::OcrLine& line : lines)
        for (const platform::OcrWord& word : line.words)
            if (has_letter_or_digit(word.text)) heights.push_back(word.height);
    if (heights.empty()) return std::nullopt;
    // For an even count this is the upper of the two middle values: 8, 10, 12 and 20 give 12. The
    // list must not be empty, or the dereference below would read past its end.
    const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
    std::nth_element(heights.begin(), middle, heights.end());
    return *middle;
}

// Every counted word weighs the same, whatever its length. No counted word gives none rather than
// 0, so callers can tell "nothing read" from "read badly".
std::optional<double> mean_word_confidence(const std::vector<platform::OcrLine>& lines) {
    double sum = 0;
    std::size_t count = 0;
    for (const platform::OcrLine& line : lines)
        for (const platform::OcrWord& word : line.words)
            if (has_letter_or_digit(word.text)) {
                sum += word.confidence;
                ++count;
            }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

bool unsure_of_small_text(const std::vector<platform::OcrLine>& lines, const platform::OcrTextHeight& rule,
                          bool small) {
    // True only when a mean exists, which recognize_with_local_ocr relies on when it compares the
    // two passes. A confidence equal to the threshold is not unsure.
    const std::optional<double> confidence = mean_word_confidence(lines);
    return small && confidence && *confidence < rule.low_confidence;
}

double text_height_scale(const std::vector<platform::OcrLine>& lines, const platform::OcrTextHeight& rule,
                         bool small) {
    // The scale that text of exactly the least height would get: a target of 30 and a least height
    // of 10 give 3.
    const double as_least_height = std::min(max_text_enlargement, rule.target / rule.min);
    const std::optional<double> height = median_word_height(lines);
    // Without a usable height, a small picture is enlarged in case its text was missed, and a
    // larger one is left as it is.
    if (!height || *height <= 0) return small ? as_least_height : 1;
    double scale = 1;
    // Both ends of the band count as readable, so a height equal to min or max keeps scale 1.
    if (*height < rule.min || *height > rule.max)
        scale = std::min(max_text_enlargement, rule.target / *height);
    // Can only raise the scale: an unsure word 20 high goes from 1 to 3 with the numbers above.
    if (unsure_of_small_text(lines, rule, small)) scale = std::max(scale, as_least_height);
    return scale;
}

std::optional<PixelBox> text_crop_box(const std::vector<platform::OcrLine>& lines, std::uint32_t width,
                                      std::uint32_t height) {
    // Lines are counted even when they hold no words.
    if (lines.size() > 2) return std::nullopt;
    // Starts inside out, with left and top at the far edges, so that without any counted word
    // right <= left holds and no box comes back.
    std::int64_t left = width, top = height, right = 0, bottom = 0;
    std::size_t characters = 0;
    for (const platform::OcrLine& line : lines) {
        for (const platform::OcrWord& word : line.words) {
            if (!has_letter_or_digit(word.text)) continue;
            characters += code_point_count(word.text);
            // Rounded down here and up for the far edges, so a box with fractions never cuts into
            // its word.
            left = std::min(left, clamp_low(std::floor(word.x)));
            top = std::min(top, clamp_low(std::floor(word.y)));
            right = std::max(right, clamp_low(std::ceil(word.x + word.width)));
            bottom = std::max(bottom, clamp_low(std::ceil(word.y + word.height)));
        }
    }
    // Too few characters are weak evidence of where the text lies, so the whole picture is kept.
    if (characters < 3 || right <= left || bottom <= top) return std::nullopt;
    const auto margin = static_cast<std::int64_t>(crop_margin);
    // The margin stops at the picture's edges, which keeps the box valid for crop_bitmap: with a
    // width of 400 and a margin of 5, a right edge of 398 becomes 400.
    return PixelBox{static_cast<std::uint32_t>(std::max<std::int64_t>(left - margin, 0)),
                    static_cast<std::uint32_t>(std::max<std::int64_t>(top - margin, 0)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(right + margin, width)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(bottom + margin, height))};
}

// Gives the sizes to resize to, in order. An empty list means the bitmap already has its size,
// which the caller uses to skip a second pass.
std::vector<ImageSize> ocr_resize_steps(ImageSize size, double scale, std::uint32_t max_side) {
    std::vector<ImageSize> steps;
    const double longer = std::max(size.width, size.height);
    const double pixels = static_cast<double>(size.width) * size.height;
    // The engine's limit caps an enlargement and also forces a shrink: a longer side of 3000 with
    // a limit of 1000 gives 1/3 even at scale 1.
    double s = std::min(scale, max_side / longer);
    // Bounded by the pixel count too, rounded down so that the bound holds.
    const bool pixel_bound = s > 1 && pixels * s * s > max_enlarged_pixels;
    // Area grows with the square of the scale, hence the root. The bound limits enlarging only and
    // never shrinks below the original size.
    if (pixel_bound) s = std::max(1.0, std::sqrt(max_enlarged_pixels / pixels));
    if (std::abs(s - 1) > 0.001) {
        size = pixel_bound ? ImageSize{static_cast<std::uint32_t>(size.width * s),
                                       static_cast<std::uint32_t>(size.height * s)}
                           : ImageSize{side_of(size.width * s), side_of(size.height * s)};
        steps.push_back(size);
    }
    // Catches what the tolerance above let through: 10001 pixels with a limit of 10000 need a
    // scale of 0.9999, which counts as 1 there, yet the side is still too long.
    if (std::max(size.width, size.height) > max_side) {
        const double fit = static_cast<double>(max_side) / std::max(size.width, size.height);
        size = {std::min(max_side, side_of(size.width * fit)),
                std::min(max_side, side_of(size.height * fit))};
        steps.push_back(size);
    }
    return steps;
}

platform::BgraBitmap composite_over_white(const RgbaImage& image) {
    platform::BgraBitmap out{image.width, image.height, Bytes(image.pixels.size())};
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const unsigned a = image.pixels[i + 3];
        auto over = [a](unsigned c) {
            // Adding 127 rounds to the nearest value. Alpha 0 gives 255 and alpha 255 gives the
            // colour unchanged; black at alpha 128 gives 32512 / 255, so 127.
            return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
        };
        // Red and blue change places on the way from RGBA to BGRA.
        out.pixels[i] = over(image.pixels[i + 2]);
        out.pixels[i + 1] = over(image.pixels[i + 1]);
        out.pixels[i + 2] = over(image.pixels[i]);
        out.pixels[i + 3] = 255;
    }
    return out;
}

// The box must lie within the bitmap with x1 >= x0 and y1 >= y0, as the sides are unsigned
// differences and the copy checks nothing.
platform::BgraBitmap crop_bitmap(const platform::BgraBitmap& bitmap, PixelBox box) {
    platform::BgraBitmap out{box.x1 - box.x0, box.y1 - box.y0, {}};
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // Copied row by row, because the source rows are longer than the cropped ones.
        const std::uint8_t* from =
            bitmap.pixels.data() + (std::size_t{box.y0 + y} * bitmap.width + box.x0) * 4;
        std::memcpy(out.pixels.data() + std::size_t{y} * out.width * 4, from, std::size_t{out.width} * 4);
    }
    return out;
}

// pixman's separable convolution: when enlarging, the Lanczos3 kernel reconstructs between the
// input pixels and the output samples at a point; when shrinking, the input is sampled at points
// and the kernel spans the output pixel's footprint. The pixels are opaque, so no premultiplying.
Result<platform::BgraBitmap> resize_lanczos3(const platform::BgraBitmap& bitmap, ImageSize size) {
    platform::BgraBitmap out{size.width, size.height, Bytes(std::size_t{size.width} * size.height * 4)};
    // pixman reads through a non-const pointer but does not write the source.
    auto* source_bits = const_cast<std::uint8_t*>(bitmap.pixels.data());
    // Both pixman images work directly on these buffers without owning them, so the buffers have
    // to outlive the images.
    pixman_image_t* source = pixman_image_create_bits_no_clear(
        PIXMAN_x8r8g8b8, static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
        reinterpret_cast<std::uint32_t*>(source_bits), static_cast<int>(bitmap.width * 4));
    pixman_image_t* target = pixman_image_create_bits_no_clear(
        PIXMAN_x8r8g8b8, static_cast<int>(size.width), static_cast<int>(size.height),
        reinterpret_cast<std::uint32_t*>(out.pixels.data()), static_cast<int>(size.width * 4));
    // Either one may have been created alone, so each is released on its own.
    if (!source || !target) {
        if (source) pixman_image_unref(source);
        if (target) pixman_image_unref(target);
        return fail("pixman cannot resize an image of this size");
    }
    // pixman's transform leads from target to source, so the ratio is source over target: 400 to
    // 1600 pixels gives 0.25, and below 1 means enlarging.
    const double scale_x = static_cast<double>(bitmap.width) / size.width;
    const double scale_y = static_cast<double>(bitmap.height) / size.height;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y));
    pixman_image_set_transform(source, &transform);
    // Chosen per axis, since rounding can give the two sides slightly different ratios. Exactly 1
    // takes the shrinking branch.
    auto reconstruct = [](double scale) {
        return scale < 1 ? PIXMAN_KERNEL_LANCZOS3 : PIXMAN_KERNEL_IMPULSE;
    };
    auto sample = [](double scale) { return scale < 1 ? PIXMAN_KERNEL_IMPULSE : PIXMAN_KERNEL_LANCZOS3; };
    int count = 0;
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y), reconstruct(scale_x),
        reconstruct(scale_y), sample(scale_x), sample(scale_y), subsample_bits, subsample_bits);
    pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    // pixman_image_set_filter keeps a copy of its own, so the array can go at once.
    std::free(parameters);
    // Edge pixels repeat outwards, so the border does not fade.
    pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0,
                             static_cast<int>(size.width), static_cast<int>(size.height));
    pixman_image_unref(source);
    pixman_image_unref(target);
    // The fourth byte has no meaning in x8r8g8b8, so it is set to opaque here.
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
}

}  // namespace quorvel::desktop::ocr
