#pragma once
// One in-memory desktop with virtual time, on which the whole program runs in tests. It owns a
// scratch folder (the user's home, holding the data folder), every fake backend, and a captured
// standard error stream. Dropping the world ends the listener, releases every sleeper and joins
// every thread that the program started through it.
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/api/platform.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/virtual_clock.hpp"

namespace quorvel::platform::fake {

class FakeWorld {
  public:
    FakeWorld();
    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

    Platform platform();
    // The folder the program's data goes to ("<home>/data/<identifier>").
    std::filesystem::path data_folder(std::string_view identifier = "com.quorvel.desktop") const;
    std::string error_output() const;

    // Ends the program's threads: stops the listener, releases the clock and joins every thread.
    void stop_threads();

    const std::filesystem::path home;
    VirtualClock clock;
    FakeShell shell;
    FakeClipboard clipboard;
    FakeWindowSystem windows{clock};
    FakeDataProtection protection;
    FakeStartAtLogin start_at_login;
    FakeOcrEngine ocr{clock};
    FakeTray tray;
    FakeHotKeys hot_keys;
    FakeSingleInstance single_instance{shell};
    FakeUrlOpener urls;
    FakeSystem system{home};
    FakeFiles files;
    FakeThreads threads;

  private:
    std::ostringstream errors_;
};

}  // namespace quorvel::platform::fake
