#pragma once
// Facts about the system the program runs on.
//
// What a backend must do:
// - device_name(): the name of this computer as the system gives it, exactly (no trimming; an
//   empty name stays empty), or nothing when it is not set or is not valid text.
// - platform_name(): the name of the operating system as the runtime status shows it ("Linux").
// - storage_protection(): a short truthful description of how the history and its key are
//   protected on this system (for example the database encryption and the key store used).
// - app_data_folder(identifier): the per-user folder for the program's data, named after the
//   application identifier; not created here.
// - os_release(): the content of the system's os-release file (on Linux /etc/os-release, else
//   /usr/lib/os-release), or nothing where it cannot be read or the system keeps none.
// - start_chassis_query(): starts finding out the computer's chassis (SMBIOS system-enclosure)
//   types; fails when the query cannot be started. The query may take its time (on Windows a
//   child process answers), so the caller polls it without waiting and stops it at its deadline:
//   poll() says whether it is still running, has failed, or is done with its output (the types as
//   decimal numbers joined by ","); stop() ends a query that is still running (a child process is
//   killed and waited for) and is harmless after it ended. The handle may be dropped at any time.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class ChassisQuery {
  public:
    struct Poll {
        enum class State { running, failed, done };
        State state = State::running;
        std::string output;  // when done
    };
    virtual ~ChassisQuery() = default;
    virtual Poll poll() = 0;
    virtual void stop() = 0;
};

class System {
  public:
    virtual ~System() = default;
    virtual std::optional<std::string> device_name() = 0;
    virtual std::string platform_name() = 0;
    virtual std::string storage_protection() = 0;
    virtual Result<std::filesystem::path> app_data_folder(std::string_view identifier) = 0;
    virtual std::optional<std::string> os_release() = 0;
    virtual Result<std::unique_ptr<ChassisQuery>> start_chassis_query() = 0;
};

}  // namespace quorvel::platform
