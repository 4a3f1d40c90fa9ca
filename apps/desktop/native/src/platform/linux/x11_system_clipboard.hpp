#pragma once
// The platform's clipboard on X11: the CLIPBOARD selection through the XCB layer (its own
// connection and thread), with the stored formats mapped to X targets at this edge.
//
// How the interface's notions are kept here:
// - The change counter advances on every change of CLIPBOARD's owner, ours too, except when a
//   clipboard manager takes our last write over with the same content (see own_write_echo.hpp):
//   the clipboard still holds our write, so that is no change and the owner stays `listener`.
//   Whether an owner change is such an echo is found out on the listener's thread, by reading
//   the new owner; until then the change is not counted and the owner is still ours.
// - open() never waits: X has no lock on the clipboard. A session reads from the owner of the
//   moment it opened; once the owner has changed, every format is absent (a newer change follows).
//   Each read is one conversion under the waits and byte caps below, so a slow, huge or broken
//   owner costs a read a few seconds at most and never hangs the program.
// - Writes are collected by the session and offered when it closes, all targets at once, so no
//   other program sees half a write.
// The X connection is made on first use, so a second launch of the program, which ends before it
// builds anything, never makes one.
#include <chrono>
#include <memory>
#include <string>

#include "platform/api/clipboard.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::linux_desktop {

// Why a read failed on the X side. Like a system's error texts, capture shows them as they are.
namespace x11_read_text {
inline constexpr std::string_view no_answer = "The program that owns the clipboard did not answer";
inline constexpr std::string_view refused =
    "The program that owns the clipboard refused to hand over the copy";
inline constexpr std::string_view stalled = "The program that owns the clipboard stopped sending the copy";
inline constexpr std::string_view too_slow =
    "The program that owns the clipboard took too long to send the copy";
inline constexpr std::string_view malformed =
    "The program that owns the clipboard sent an answer that cannot be read";
inline constexpr std::string_view invalid_text = "The copied text is not valid UTF-8";
inline constexpr std::string_view damaged = "The copied data is damaged";
inline constexpr std::string_view connection_gone = "The clipboard's connection to the X server is gone";
inline constexpr std::string_view unreadable = "The clipboard could not be read";
std::string_view of(x11::X11ErrorCode code);
}  // namespace x11_read_text

struct X11ClipboardWaits {
    // How long another program may take to answer a conversion request, between two chunks of a
    // chunked transfer (INCR), and for a whole conversion. Generous for a busy program that
    // renders a large picture on request, short enough that a broken one cannot stall capture
    // and write-back for long.
    std::chrono::milliseconds answer{2000};
    std::chrono::milliseconds chunk{2000};
    std::chrono::milliseconds conversion{10000};
    // How long a program pasting from us may take to take one chunk of a large write.
    std::chrono::milliseconds serve_chunk{2000};
};

struct X11SystemClipboardOptions {
    std::string display;  // empty: $DISPLAY
    X11ClipboardWaits waits;
};

class X11SystemClipboard final : public platform::Clipboard {
  public:
    explicit X11SystemClipboard(X11SystemClipboardOptions options = {});
    // Ends a running listen() and waits for it to return.
    ~X11SystemClipboard() override;
    X11SystemClipboard(const X11SystemClipboard&) = delete;
    X11SystemClipboard& operator=(const X11SystemClipboard&) = delete;

    platform::ClipboardSequence sequence_number() override;
    platform::ClipboardOwner owner() override;
    void listen(platform::ClipboardListenerHooks& hooks) override;
    Result<std::unique_ptr<platform::ClipboardSession>> open() override;
    // True for the formats that X targets carry (see x11/format_map.hpp).
    bool register_format(std::string_view name) override;
    // Takes PRIMARY with the targets of our write, which the clipboard still holds (also after a
    // clipboard manager took it over); PRIMARY's changes are never counted.
    bool offer_as_primary(platform::ClipboardSequence own_write) override;

  private:
    struct Impl;
    class Session;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::linux_desktop
