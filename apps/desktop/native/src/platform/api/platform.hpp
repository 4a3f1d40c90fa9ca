#pragma once
// Everything the core knows of the operating system, handed to it as one set of objects. Only the
// program's entry point (or a test) chooses the backend; the core never names one.
#include <ostream>

#include "platform/api/clipboard.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/data_protection.hpp"
#include "platform/api/files.hpp"
#include "platform/api/hot_keys.hpp"
#include "platform/api/ocr_engine.hpp"
#include "platform/api/shell.hpp"
#include "platform/api/single_instance.hpp"
#include "platform/api/start_at_login.hpp"
#include "platform/api/system.hpp"
#include "platform/api/threads.hpp"
#include "platform/api/tray.hpp"
#include "platform/api/url_opener.hpp"
#include "platform/api/window_system.hpp"

namespace quorvel::platform {

struct Platform {
    Shell& shell;
    Clipboard& clipboard;
    WindowSystem& windows;
    DataProtection& protection;
    StartAtLogin& start_at_login;
    OcrEngine& ocr;
    Tray& tray;
    HotKeys& hot_keys;
    SingleInstance& single_instance;
    UrlOpener& urls;
    System& system;
    Files& files;
    Threads& threads;
    Clock& clock;
    std::ostream& error_stream;  // the standard error stream; start-up writes its single lines here
};

}  // namespace quorvel::platform
