#pragma once
// Making a stored image ready for the engine: the scale by the engine's rule (a factor by the
// image's size, or the height of the text a first pass found), the crop of a small image to that
// text, the fit to the engine's largest side, Lanczos3 resizing, and compositing over white into
// the engine's opaque BGRA.
#include <cstdint>
#include <optional>
#include <vector>

#include "images/captured_image.hpp"
#include "images/image_limits.hpp"
#include "images/rgba_image.hpp"
#include "platform/api/ocr_engine.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::desktop::ocr {

// Small images (at most 800 × 200) are cropped to their text first; enlarged four times where the
// engine asks for enlarging.
inline constexpr std::uint32_t small_image_width = 800;
inline constexpr std::uint32_t small_image_height = 200;
// Images whose longer side is at most this are enlarged twice; larger ones keep their size.
inline constexpr std::uint32_t enlarged_image_side = 1200;
// Pixels of margin around the text of a cropped small image.
inline constexpr std::uint32_t crop_margin = 5;

bool is_small_image(std::uint32_t width, std::uint32_t height);
// Where the engine enlarges by size: 4 for a small image, 2 when the longer side is at most 1200,
// else 1.
int ocr_scale_factor(std::uint32_t width, std::uint32_t height);

// Where the engine reads text best at a height: never enlarged more than this.
inline constexpr double max_text_enlargement = 4;

// The median height of the boxes of the words that hold a letter or digit; nothing without such
// a word.
std::optional<double> median_word_height(const std::vector<platform::OcrLine>& lines);

// The mean confidence of the words that hold a letter or digit; nothing without such a word.
std::optional<double> mean_word_confidence(const std::vector<platform::OcrLine>& lines);

// Whether a small image's first pass found only words the engine is unsure of (their mean
// confidence below the rule's `low_confidence`): its text may be too small for the boxes to be
// right.
bool unsure_of_small_text(const std::vector<platform::OcrLine>& lines, const platform::OcrTextHeight& rule,
                          bool small);

// The scale from a first pass at the image's own size: 1 when the words' median height is within
// [min, max], else the scale that makes it `target`, at most max_text_enlargement. Without a word,
// or with only unsure ones, a small image may hold text too small to be found: it is enlarged at
// least as text `min` pixels tall would be; a larger one is read as it is.
double text_height_scale(const std::vector<platform::OcrLine>& lines, const platform::OcrTextHeight& rule,
                         bool small);

// A rectangle of pixels: columns [x0, x1), rows [y0, y1).
struct PixelBox {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Where a small image is cropped to after its first pass: the box of every word that holds a
// letter or digit, widened by 5 pixels and clamped to the image; nothing when the pass found more
// than 2 lines, fewer than 3 such characters in all, or an empty box.
std::optional<PixelBox> text_crop_box(const std::vector<platform::OcrLine>& lines, std::uint32_t width,
                                      std::uint32_t height);

// No image is enlarged past this many pixels, the most a decoded image may have: a large picture of
// small text would otherwise be enlarged to gigabytes, more than the engine can read in its time.
inline constexpr double max_enlarged_pixels = static_cast<double>(max_image_pixels);

// The sizes the image is resized to, in order (none, one or two): first by
// s = min(scale, max_side / longer side), for an enlargement at most the s that keeps it within
// max_enlarged_pixels (and then each side rounded down), unless s is within 0.001 of 1, each side
// rounded and at least 1; then, if the longer side still exceeds max_side, to the largest size within
// max_side × max_side of the same aspect ratio.
std::vector<ImageSize> ocr_resize_steps(ImageSize size, double scale, std::uint32_t max_side);

// Each pixel over opaque white, c' = (c·a + 255·(255 − a) + 127) / 255, as blue, green, red, 255.
platform::BgraBitmap composite_over_white(const RgbaImage& image);

platform::BgraBitmap crop_bitmap(const platform::BgraBitmap& bitmap, PixelBox box);

// Resampled with the Lanczos kernel of radius 3 (widened to the output's pixel footprint when
// shrinking), colour values clamped to 0–255.
Result<platform::BgraBitmap> resize_lanczos3(const platform::BgraBitmap& bitmap, ImageSize size);

}  // namespace quorvel::desktop::ocr
