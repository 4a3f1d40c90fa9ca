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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class System {
  public:
    virtual ~System() = default;
    virtual std::optional<std::string> device_name() = 0;
    virtual std::string platform_name() = 0;
    virtual std::string storage_protection() = 0;
    virtual Result<std::filesystem::path> app_data_folder(std::string_view identifier) = 0;
};

}  // namespace quorvel::platform
