#pragma once
// Text recognition on Linux with Tesseract 5 through its C++ API, on the language data installed
// as traineddata files (Debian's tesseract-ocr-* packages).
//
// - Languages: the traineddata files of the data folder as BCP 47 tags with ICU display names in
//   the user's locale (see tessdata_languages.hpp). A tag asks for the installed language of the
//   same language and script; the user's languages come from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
// - A session loads one language's data at a time, when an engine for it is asked for, and keeps
//   it for the recognitions that follow; dropping the session frees it and hands the memory back
//   to the system.
// - Border: every picture is read inside a white border of 10 px. Tesseract misses or misreads
//   text that touches the picture's edge, as in a picture cropped to its text ("三点" dropped).
// - Largest side: 32,747 pixels with the border. Tesseract keeps coordinates in 16 bits and refuses
//   anything wider or taller ("Image too large").
// - Scale: Tesseract reads sharp text best near its own size and misreads it enlarged ("三点" as
//   "三扣" in a small picture enlarged four times). A picture is read as it is, and again scaled
//   only when the median height of the word boxes found is below 10 px (letters missed or
//   misread) or above 64 px (Chinese misread), to 32 px: in the middle of the 20–30 px capital
//   height Tesseract reads best, as its Chinese word boxes are a third taller than the glyphs.
//   A small picture with no word found is read again enlarged 3.2 times, as text too small to
//   be found may be there; so is one whose words' mean confidence is below 0.6, as Tesseract puts
//   8 px text it misreads into boxes three times too tall, and the more confident reading counts.
//   (Measured on drawn English and Chinese text of 8–128 px.)
// - Time limit: Tesseract's cancel monitor, asked after every word, stops a recognition once the
//   recognising thread has worked for longer than the limit (its CPU time: a busy machine does not
//   cut a long recognition short, while an engine that spins is stopped all the same). The page
//   layout analysis before the words is not covered by the monitor.
// - One thread: Tesseract's OpenMP teams are switched off on the recognising thread. Recognition
//   runs in the background beside everything else, and on a busy machine the teams' spinning
//   threads made it many times slower than one thread.
#include <filesystem>

#include "platform/api/ocr_engine.hpp"

namespace quorvel::linux_desktop {

inline constexpr std::uint32_t tesseract_max_side = 32'767;
inline constexpr std::uint32_t tesseract_border = 10;
inline constexpr platform::OcrTextHeight tesseract_text_height{
    .min = 10, .max = 64, .target = 32, .low_confidence = 0.6};

// $TESSDATA_PREFIX (the folder of the traineddata files, as Tesseract reads it) when set, else
// Debian's folder of Tesseract 5.
std::filesystem::path default_tessdata_folder();

class TesseractOcrEngine final : public platform::OcrEngine {
  public:
    explicit TesseractOcrEngine(std::filesystem::path tessdata = default_tessdata_folder());

    platform::OcrEngineTexts texts() const override;
    Result<std::unique_ptr<platform::OcrSession>> begin() override;

  private:
    std::filesystem::path tessdata_;
};

}  // namespace quorvel::linux_desktop
