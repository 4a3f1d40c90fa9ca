#pragma once
// Start at login as an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<identifier>.desktop),
// which the desktop reads at login. The core sees the value in its Windows form (UTF-16LE with the
// terminating zero, "\"path\" --background"); this backend turns it into the entry's Exec line and
// back, and writes the entry through a temporary file and a rename, so a failed write leaves the
// old entry whole.
#include <filesystem>
#include <string>

#include "platform/api/start_at_login.hpp"

namespace quorvel::linux_desktop {

class XdgStartAtLogin final : public platform::StartAtLogin {
  public:
    explicit XdgStartAtLogin(std::string identifier) : identifier_(std::move(identifier)) {}
    Result<std::optional<std::uint32_t>> value_size() override;
    Result<Bytes> read_value(std::uint32_t size) override;
    Status open_for_writing() override;
    Status set_value(ByteView utf16_with_terminator) override;
    Result<bool> delete_value() override;
    Result<std::string> executable_path() override;

    Result<std::filesystem::path> entry_path() const;

  private:
    // The value as the core sees it, or nothing when no usable entry exists.
    Result<std::optional<Bytes>> current_value();
    std::string identifier_;
};

}  // namespace quorvel::linux_desktop
