#pragma once
// The device's text recognition engine. The core decodes, crops, scales and composites the image,
// assembles and normalises the text; the engine only lists its languages and recognises one
// prepared bitmap.
//
// What a backend must do:
// - begin(): prepares the engine for use on the calling thread (the core calls it on a short-lived
//   thread of its own and drops the session before that thread ends); fails when the engine cannot
//   start at all.
// - OcrSession::languages(): the installed recognition languages in the system's order; an empty
//   list is valid; fails when the engine is unavailable.
// - OcrSession::for_language(tag): an engine for that language tag; nullptr when the tag is valid
//   but no engine can be made for it; the system's text when the tag itself is refused. The tag is
//   not checked against languages().
// - OcrSession::for_user_profile(): an engine for the user's preferred languages, or nullptr.
// - OcrRecognizer::max_image_dimension(): the longest side in pixels the engine accepts.
// - OcrRecognizer::recognize(bitmap): the recognised lines in reading order with their words and
//   word boxes in pixels of the bitmap, or a failure; no time limit.
// - OcrRecognizer::language_tag(): the tag of the language the engine really uses.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

class OcrRecognizer {
  public:
    virtual ~OcrRecognizer() = default;
    virtual std::uint32_t max_image_dimension() = 0;
    virtual Result<std::vector<OcrLine>> recognize(const BgraBitmap& bitmap) = 0;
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
    virtual Result<std::unique_ptr<OcrSession>> begin() = 0;
};

}  // namespace quorvel::platform
