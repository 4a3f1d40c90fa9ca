#pragma once
// Putting content on the system clipboard: a text, or an image as "PNG", CF_DIBV5 and CF_DIB,
// plus those stored formats that other programs paste from ("HTML Format", "Rich Text Format")
// and the marker of an item received from another device. The clipboard is opened on behalf of
// the listener, so a write that still has it as owner afterwards is recognised by the capture side
// as the program's own (by its sequence number) and never recorded again.
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "clipboard/clipboard_read.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::clipboard {

namespace write_text {
inline constexpr std::string_view busy = "Clipboard is busy; nothing was copied";
inline constexpr std::string_view png_format = "Cannot register PNG clipboard format";
inline constexpr std::string_view format = "Cannot register clipboard format";
}  // namespace write_text

// The largest stored format that is written back; larger or empty ones are left out.
inline constexpr std::size_t max_written_format_bytes = 4'194'304;

// The sequence number right after the write, present only when the listener still owned the
// clipboard then. Callers store it, present or absent, as AppRuntime.own_clipboard_write before
// they release the AppRuntime lock.
using OwnWrite = std::optional<platform::ClipboardSequence>;

// The clipboard access of the running program.
ClipboardPort clipboard_port(App& app);

// Replaces the clipboard's content, clipboard_lock held throughout (take the AppRuntime lock
// first, never after). With `png` the image is decoded (under the decoder's limits; its refusal
// text is returned) and written as "PNG", CF_DIBV5 and CF_DIB, and no text; without it `text` as
// CF_UNICODETEXT. Then, in name order, each of `formats` named exactly "HTML Format",
// "Rich Text Format", "application/x-quorvel-event" or the exclusion format (a secret that
// clipboard managers should not record) that holds 1 byte to 4 MiB. The clipboard
// is opened in up to 5 attempts after 0, 10, 25, 50 and 100 ms (an attempt before the listener
// runs fails too). Every failure before the clipboard is emptied leaves its content as it was; a
// failed set leaves the formats set before it. Blocking: never on the main thread.
Result<OwnWrite> write_clipboard_item(ClipboardPort& port, std::string_view text, const FormatMap& formats,
                                      std::optional<ByteView> png);

}  // namespace quorvel::desktop::clipboard
