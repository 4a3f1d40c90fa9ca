#pragma once
// Where the engine runs: recognitions on one thread of its own, "local-ocr", which opens an engine
// session for the first one and keeps it (with its loaded language data) while more follow; once
// no recognition has come for a minute the session is dropped and the thread ends, so an idle
// program carries neither. Callers block until their recognition is done; recognitions are taken
// in the order they come (the recognition lock lets only one be asked at a time anyway).
//
// Language probes do not wait behind a recognition: each runs on a short thread of the same name
// with a session of its own.
#include <chrono>
#include <memory>
#include <vector>

#include "ocr/local_ocr.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/ocr_engine.hpp"
#include "platform/api/threads.hpp"

namespace quorvel::desktop::ocr {

inline constexpr std::chrono::seconds engine_idle_release{60};
inline constexpr const char* engine_thread_name = "local-ocr";

class OcrEngineHost {
  public:
    OcrEngineHost(platform::OcrEngine& engine, platform::Threads& threads, platform::Clock& clock);
    ~OcrEngineHost();
    OcrEngineHost(const OcrEngineHost&) = delete;
    OcrEngineHost& operator=(const OcrEngineHost&) = delete;

    // The recognition's outcome; the system's text when the thread cannot be started, the engine's
    // task-ended text when the engine broke down (its session is then dropped) or the host was shut
    // down.
    Result<OcrText> recognize(OcrRequest request);

    // The installed languages, on a thread of their own.
    Result<std::vector<OcrLanguage>> list_languages();

    // The process ends: the thread drops its session and ends at once, and every recognition
    // waiting or asked later fails.
    void shut_down();

    struct State;  // shared with the engine's thread

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::desktop::ocr
