#pragma once
// The one value that makes the system start the program when the user logs in. Its content is
// the Windows form: UTF-16LE text with a terminating zero unit, holding the quoted executable path
// and, as the program writes it, " --background". A backend that keeps it elsewhere (an XDG
// autostart entry's Exec line) converts at its edge, so the rules about sizes and forms stay in
// the core.
//
// What a backend must do:
// - value_size(): the stored size in bytes including the terminating zero, nothing when there is
//   no value, or the system's text when the value cannot be read as text.
// - read_value(size): the stored bytes into a buffer of `size` bytes; fails when the value is
//   gone or no longer fits.
// - open_for_writing(): makes sure the place of the value exists and may be written (creating it
//   when missing); fails with the system's text.
// - set_value(bytes): replaces the value with these bytes (UTF-16LE with the terminating zero);
//   a failed write leaves the old value.
// - delete_value(): removes the value; true when one was removed, false when there was none.
// - executable_path(): the full path of the running program file.
#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class StartAtLogin {
  public:
    virtual ~StartAtLogin() = default;
    virtual Result<std::optional<std::uint32_t>> value_size() = 0;
    virtual Result<Bytes> read_value(std::uint32_t size) = 0;
    virtual Status open_for_writing() = 0;
    virtual Status set_value(ByteView utf16_with_terminator) = 0;
    virtual Result<bool> delete_value() = 0;
    virtual Result<std::string> executable_path() = 0;
};

}  // namespace quorvel::platform
