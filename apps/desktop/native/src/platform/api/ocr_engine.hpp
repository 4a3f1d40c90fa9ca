#pragma once
// The device's text recognition engine. The core decodes, crops, scales and composites the image,
// assembles and normalises the text; the engine only lists its languages and recognises one
// prepared bitmap.
//
// What a backend must do:
// - texts(): how the user's texts name the engine, and what they tell a user who has no
//   recognition language installed (truthfully for this system: which packages or settings).
// - begin(): prepares the engine for use on the calling thread and returns a session; fails when
//   the engine cannot start at all. The core calls it on a thread of its own, keeps the session
//   while recognitions follow each other and drops it on that same thread once the engine has been
//   idle for a while. Whatever the session loaded (language data) is released when it is dropped.
// - OcrSession::languages(): the installed recognition languages in the system's order, each with
//   its BCP 47 tag and display name; an empty list is valid; fails when the engine is unavailable.
// - OcrSession::for_language(tag): an engine for that language tag; nullptr when the tag is valid
//   but no engine can be made for it; the system's text when the tag itself is refused. The tag is
//   not checked against languages(): the engine decides.
// - OcrSession::for_user_profile(): an engine for the user's preferred languages, or nullptr.
// - A recognizer is used only while its session lives, one at a time.
// - OcrRecognizer::max_image_dimension(): the longest side in pixels the engine accepts.
// - OcrRecognizer::scale_rule(): at what size the engine reads a picture best (see OcrScaleRule).
// - OcrRecognizer::recognize(bitmap, time_limit): the recognised lines in reading order with their
//   words and word boxes in pixels of the bitmap, or a failure. A recognition that has worked for
//   longer than `time_limit` is cancelled and fails, so a hung engine cannot hold its caller for
//   ever. (A backend may count the time its recognising thread has run rather than the time on the
//   wall, so that a busy machine does not cut a long recognition short.)
// - OcrRecognizer::language_tag(): the tag of the language the engine really uses.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

struct OcrLanguageInfo {
    std::string tag;
    std::string name;
    friend bool operator==(const OcrLanguageInfo&, const OcrLanguageInfo&) = default;
};

struct OcrWord {
    std::string text;
    double x = 0, y = 0, width = 0, height = 0;
    // How sure the engine is of the word, from 0 to 1; 1 from an engine that does not say.
    double confidence = 1;
};

struct OcrLine {
    std::string text;
    std::vector<OcrWord> words;
};

// Opaque 8-bit pixels in the order blue, green, red, 255; rows from the top, no padding.
struct BgraBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;
};

struct OcrEngineTexts {
    // The engine's name as the user's texts give it, e.g. in "无法启动 {name} 离线文字识别".
    std::string engine_name;
    // The whole text shown when no recognition language is installed.
    std::string no_languages;
};

// How the core sizes a picture before the engine reads it. Either way a small picture (at most
// 800 × 200) is read once at its own size first and cropped to the text found, and no picture is
// made larger than the engine's largest side.
// - OcrEnlargeSmallPictures: for an engine that reads small pictures best enlarged: a small
//   picture four times, one whose longer side is at most 1200 px twice, a larger one as it is.
// - OcrTextHeight: for an engine that reads sharp text best near its own size: every picture is
//   read at its own size first, and read again only when the words found are (by the median height
//   of their boxes) shorter than `min` or taller than `max` pixels, scaled so that they become
//   `target` pixels tall (enlarged at most four times), or when a small picture was cropped. A
//   small picture in which no word was found, or whose words' mean confidence is below
//   `low_confidence`, is read again enlarged at least as if its text were `min` pixels tall; of
//   a picture read again for its low confidence the more confident reading counts.
struct OcrEnlargeSmallPictures {
    friend bool operator==(const OcrEnlargeSmallPictures&, const OcrEnlargeSmallPictures&) = default;
};
struct OcrTextHeight {
    double min = 0, max = 0, target = 0;
    double low_confidence = 0;
    friend bool operator==(const OcrTextHeight&, const OcrTextHeight&) = default;
};
using OcrScaleRule = std::variant<OcrEnlargeSmallPictures, OcrTextHeight>;

class OcrRecognizer {
  public:
    virtual ~OcrRecognizer() = default;
    virtual std::uint32_t max_image_dimension() = 0;
    virtual OcrScaleRule scale_rule() = 0;
    virtual Result<std::vector<OcrLine>> recognize(const BgraBitmap& bitmap,
                                                   std::chrono::nanoseconds time_limit) = 0;
    virtual Result<std::string> language_tag() = 0;
};

class OcrSession {
  public:
    virtual ~OcrSession() = default;
    virtual Result<std::vector<OcrLanguageInfo>> languages() = 0;
    virtual Result<std::unique_ptr<OcrRecognizer>> for_language(std::string_view tag) = 0;
    virtual std::unique_ptr<OcrRecognizer> for_user_profile() = 0;
};

class OcrEngine {
  public:
    virtual ~OcrEngine() = default;
    virtual OcrEngineTexts texts() const = 0;
    virtual Result<std::unique_ptr<OcrSession>> begin() = 0;
};

}  // namespace quorvel::platform
