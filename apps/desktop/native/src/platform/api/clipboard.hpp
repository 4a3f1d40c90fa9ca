#pragma once
// The system clipboard as the capture and write-back code sees it: a change counter, an owner,
// sessions in which formats are read or replaced, and change notifications delivered to one
// listener. Formats are named as on Windows ("CF_UNICODETEXT", "HTML Format", "PNG" ...) and carry
// the Windows bytes (UTF-16 text with its terminating zero, "HTML Format" with its header, DIBs);
// a backend on another system converts at its edge, so stored and synced data are the same
// everywhere.
//
// What a backend must do:
// - sequence_number(): a counter that changes with every change of the clipboard's content (ours
//   too) and never goes back; it wraps around at 2^32.
// - owner(): `listener` when the clipboard was last written through a session of ours (while our
//   listener runs), `foreign` with the owner's window when another program owns it, `none` when no
//   window owns it.
// - listen(hooks): runs on the calling thread for as long as the backend lives. It first sets up
//   change notifications and the listener window on whose behalf sessions are opened, then calls
//   hooks.ready() exactly once with the outcome (on failure it returns right after). After success
//   it calls hooks.changed() on this same thread for every change of the clipboard, as soon as it
//   is noticed; changed() never blocks. It returns when the backend shuts down. At most one
//   listener runs per process.
// - open(): opens the clipboard on behalf of the listener window, without waiting. It fails at once
//   (with the system's text) while another program holds the clipboard open or while no listener
//   runs. Dropping the session closes the clipboard; a failing close is ignored.
// - register_format(name): whether the system has (or can make) a format of that name; false only
//   when it cannot.
// - ClipboardSession::has_format(name): whether the clipboard offers that format.
// - ClipboardSession::read(name, max_bytes): `absent` when the format is not offered or holds 0
//   bytes; `too_large` when it holds more than max_bytes (found out without receiving or allocating
//   more than max_bytes); `memory_unavailable` when the data exists but cannot be mapped for
//   reading; `failed` with the system's text for any other failure; else `data` with every byte the
//   clipboard holds for it (a block may be longer than its content: callers trim).
// - ClipboardSession::empty() takes ownership for the listener window and removes every format;
//   set(name, bytes) adds one format with a copy of the bytes. After the session closes the
//   clipboard holds exactly the formats set since empty(), the sequence number has moved on, and
//   the owner is `listener`. A failed set() keeps what was set before it.
// - offer_as_primary(own_write): where the system has a second selection that some programs paste
//   from (X11's PRIMARY, which terminals paste with Shift+Insert), makes the content of our write
//   that left the counter at own_write that selection's content too, without changing the counter
//   or the owner. False when the clipboard no longer holds that write, or the system has no such
//   selection or refuses it.
// - ClipboardSession::close() closes the clipboard and says whether the formats set since empty()
//   reached it; on failure the clipboard keeps what it held before the session. Dropping a session
//   that was not closed closes it and ignores a failure.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/api/types.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

// Names of the clipboard formats the program reads or writes.
namespace format {
inline constexpr std::string_view unicode_text = "CF_UNICODETEXT";
inline constexpr std::string_view dib = "CF_DIB";
inline constexpr std::string_view dib_v5 = "CF_DIBV5";
inline constexpr std::string_view png = "PNG";
inline constexpr std::string_view html = "HTML Format";
inline constexpr std::string_view rich_text = "Rich Text Format";
inline constexpr std::string_view event_marker = "application/x-quorvel-event";
inline constexpr std::string_view exclude_from_monitoring = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view can_include_in_history = "CanIncludeInClipboardHistory";
}  // namespace format

enum class OwnerKind { none, listener, foreign };

struct ClipboardOwner {
    OwnerKind kind = OwnerKind::none;
    WindowId window = no_window;  // the foreign owner's window
    friend bool operator==(const ClipboardOwner&, const ClipboardOwner&) = default;
};

struct FormatRead {
    enum class Outcome { absent, data, too_large, memory_unavailable, failed };
    Outcome outcome = Outcome::absent;
    Bytes data;         // for `data`
    std::string error;  // for `failed`: the system's text
};

class ClipboardSession {
  public:
    virtual ~ClipboardSession() = default;  // closes the clipboard
    virtual bool has_format(std::string_view name) = 0;
    virtual FormatRead read(std::string_view name, std::size_t max_bytes) = 0;
    virtual Status empty() = 0;
    virtual Status set(std::string_view name, ByteView bytes) = 0;
    virtual Status close() = 0;
};

class ClipboardListenerHooks {
  public:
    virtual ~ClipboardListenerHooks() = default;
    virtual void ready(Status outcome) = 0;
    virtual void changed() = 0;
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual ClipboardSequence sequence_number() = 0;
    virtual ClipboardOwner owner() = 0;
    virtual void listen(ClipboardListenerHooks& hooks) = 0;
    virtual Result<std::unique_ptr<ClipboardSession>> open() = 0;
    virtual bool register_format(std::string_view name) = 0;
    virtual bool offer_as_primary(ClipboardSequence own_write) = 0;
};

}  // namespace quorvel::platform
