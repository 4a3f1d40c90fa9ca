/*
 * Reads the clipboard content belonging to one change number into a snapshot, and can go back to
 * the same change for a bitmap when its PNG does not decode. Both ways in take clipboard_lock,
 * open a session with retries, read formats through it and compare the sequence number before
 * handing data out. Results keep three cases apart all the way up: a value, an empty optional for
 * nothing to record, and an error to report. The lock is declared before the session, so on return
 * the session goes first and the lock is given back last.
 */
#include "clipboard/clipboard_read.hpp"

#include <memory>
#include <utility>

#include "images/clipboard_text.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::desktop::clipboard {

namespace {

using platform::ClipboardSequence;
using platform::ClipboardSession;
using platform::FormatRead;
namespace format = platform::format;

using OpenedSession = std::optional<std::unique_ptr<ClipboardSession>>;

// The predefined formats need no registration; every other name is registered by its name.
bool is_registered_name(std::string_view name) {
    return !name.starts_with("CF_");
}

// Opens the clipboard in up to five attempts after the pauses of open_pauses. Nothing when the
// clipboard has moved past `seq` (a newer notice follows) or, with `skip_own_write`, when the
// program's own listener owns it. The pauses run with clipboard_lock held, so a write-back waits
// for a read in progress.
Result<OpenedSession> open_with_retries(ClipboardPort& port, ClipboardSequence seq, bool skip_own_write,
                                        std::string_view busy_text) {
    for (auto pause : open_pauses) {
        port.clock.sleep_for(pause);
        // Looked at after each pause, since the clipboard can change while this thread sleeps.
        if (port.clipboard.sequence_number() != seq) return OpenedSession{};
        if (skip_own_write && port.clipboard.owner().kind == platform::OwnerKind::listener)
            return OpenedSession{};
        // This uses up an attempt, so a listener window that stays unset through all the pauses
        // ends in the busy error below.
        if (!port.listener_window.load()) continue;  // the listener is not ready yet
        auto session = port.clipboard.open();
        if (session) return OpenedSession{std::move(*session)};
    }
    return fail(std::string(busy_text), ErrorKind::busy);
}

// The caller makes sure that at least four bytes are there. The lowest byte comes first: 01 00 00
// 00 gives 1, and 00 01 00 00 gives 256.
std::uint32_t read_u32_le(ByteView bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Groups of 8, 4, 4, 4 and 12 hex digits put the hyphens at 8, 13, 18 and 23. Only the layout is
// checked, not the version or variant digits.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

// The UUID texts a sender may have written: simple, hyphenated, braced and URN.
bool is_uuid_text(std::string_view text) {
    // The length alone picks the form to test: 32 digits, 36 with four hyphens, 38 with two braces
    // more, 45 with a nine-character prefix. That also keeps the substr, front and back calls
    // within the text.
    switch (text.size()) {
        case 32:
            for (char c : text)
                if (!is_hex_digit(c)) return false;
            return true;
        case 36:
            return is_hyphenated_uuid(text);
        case 38:
            return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
        case 45: {
            // Only the prefix is folded to lower case, so URN:UUID: matches too; the hex test
            // takes both cases anyway.
            std::string prefix(text.substr(0, 9));
            for (char& c : prefix)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return prefix == "urn:uuid:" && is_hyphenated_uuid(text.substr(9));
        }
        default:
            return false;
    }
}

// Steps after a successful open; the caller's session closes the clipboard on every return.
SnapshotRead read_open_clipboard(ClipboardPort& port, ClipboardSession& session, ClipboardSequence seq) {
    platform::Clipboard& clipboard = port.clipboard;

    // The checks that can rule out recording come before any content is read. A marker that is
    // present but cannot be read fails the whole read, because going on could record a received
    // item as a local capture.
    auto marker = read_clipboard_format(clipboard, session, format::event_marker, limit::event_marker);
    if (!marker) return std::unexpected(marker.error());
    if (*marker && is_received_item_marker(**marker)) return std::nullopt;

    // Presence is enough here; the format's bytes are not read.
    if (clipboard.register_format(format::exclude_from_monitoring) &&
        session.has_format(format::exclude_from_monitoring))
        return std::nullopt;

    auto include = read_clipboard_format(clipboard, session, format::can_include_in_history,
                                         limit::can_include_in_history);
    if (!include) return std::unexpected(include.error());
    // Only a full four-byte zero stops the capture. An absent or shorter value, or any other
    // number, lets it go on, and bytes after the fourth are ignored.
    if (*include && (*include)->size() >= 4 && read_u32_le(**include) == 0) return std::nullopt;

    ClipboardSnapshot snapshot;
    snapshot.sequence = seq;

    // An image wins over text; the first image format that can be read is taken.
    struct ImageFormat {
        std::string_view name;
        std::size_t max_bytes;
        bool is_dib;
    };
    // The order is the preference. is_dib travels with the bytes because prepare_capture asks for
    // an alternate bitmap only when the image taken was not a DIB.
    constexpr std::array<ImageFormat, 3> image_formats{ImageFormat{format::png, limit::png, false},
                                                       ImageFormat{format::dib_v5, limit::dib, true},
                                                       ImageFormat{format::dib, limit::dib, true}};
    std::optional<Error> image_failure;
    for (const ImageFormat& f : image_formats) {
        auto bytes = read_clipboard_format(clipboard, session, f.name, f.max_bytes);
        if (!bytes) {
            // A failure is kept, not returned, as a later format may still serve: with a PNG over
            // its limit and a readable DIB, the DIB is taken and the error is dropped.
            image_failure = std::move(bytes.error());
            continue;
        }
        if (*bytes) {
            snapshot.image = std::move(**bytes);
            snapshot.is_dib = f.is_dib;
            break;
        }
    }
    // An image was offered but none could be read, so the error is reported instead of falling
    // back to text.
    if (!snapshot.image && image_failure) return std::unexpected(std::move(*image_failure));

    // Absent plain text leaves snapshot.text empty, which later makes prepare_capture extract text
    // from the rich formats gathered here.
    if (!snapshot.image) {
        auto block = read_clipboard_format(clipboard, session, format::unicode_text, limit::unicode_text);
        if (!block) return std::unexpected(block.error());
        if (*block) {
            auto decoded = decode_clipboard_text(**block);
            if (!decoded) return std::unexpected(decoded.error());
            snapshot.text = std::move(*decoded);
        }
        // Rich formats travel along unchanged; one that cannot be read is simply left out.
        for (std::string_view name : {format::html, format::rich_text}) {
            auto bytes = read_clipboard_format(clipboard, session, name, limit::rich_format);
            if (bytes && *bytes) snapshot.formats.emplace(std::string(name), std::move(**bytes));
        }
    }

    if (snapshot.text.empty() && !snapshot.image && snapshot.formats.empty()) return std::nullopt;
    // The formats were read by separate calls, so a changed number means the parts may not belong
    // together; the snapshot is dropped.
    if (clipboard.sequence_number() != seq) return std::nullopt;

    // Without a foreign owner the source is whichever window is in front at this moment. The
    // source_id found here is what the excluded applications are compared with.
    platform::ClipboardOwner owner = clipboard.owner();
    platform::WindowId window =
        owner.kind == platform::OwnerKind::foreign ? owner.window : port.windows.foreground_window();
    SourceName source = source_of_window(port.windows, window);
    snapshot.source = std::move(source.source);
    snapshot.source_id = std::move(source.source_id);
    return snapshot;
}

}  // namespace

// Accepts a JSON object whose v is the integer 1 and whose event is a UUID text; other members are
// ignored. Trailing zero bytes are cut off first so that they do not reach the parser. Anything
// else is no marker, and the capture goes on.
bool is_received_item_marker(ByteView marker) {
    while (!marker.empty() && marker.back() == 0) marker = marker.first(marker.size() - 1);
    auto parsed = json::parse(marker);
    if (!parsed) return false;
    const json::Value::Object* object = parsed->object();
    if (!object) return false;
    const json::Value* version = nullptr;
    const json::Value* event = nullptr;
    for (const json::Member& member : *object) {
        // slot points at the pointer to fill, so one null test finds a repeat of either member.
        // The stored pointers lead into parsed and are good only while it lives.
        const json::Value** slot = member.key == "v" ? &version : member.key == "event" ? &event : nullptr;
        if (!slot) continue;
        if (*slot) return false;  // a repeated member makes no marker
        *slot = &member.value;
    }
    if (!version || !event) return false;
    // The integer may be held as signed or unsigned, so both are tried; a text "1" matches
    // neither.
    const auto* signed_version = std::get_if<std::int64_t>(&version->data);
    const auto* unsigned_version = std::get_if<std::uint64_t>(&version->data);
    bool is_one = (signed_version && *signed_version == 1) || (unsigned_version && *unsigned_version == 1);
    return is_one && event->string() && is_uuid_text(*event->string());
}

Result<std::optional<Bytes>> read_clipboard_format(platform::Clipboard& clipboard, ClipboardSession& session,
                                                   std::string_view name, std::size_t max_bytes) {
    // A name that cannot be registered is treated like an absent format.
    if (is_registered_name(name) && !clipboard.register_format(name)) return std::nullopt;
    FormatRead read = session.read(name, max_bytes);
    switch (read.outcome) {
        case FormatRead::Outcome::absent:
            return std::nullopt;
        case FormatRead::Outcome::data:
            // Zero bytes count as absent, so callers holding a value always have at least one
            // byte.
            if (read.data.empty()) return std::nullopt;
            return std::optional<Bytes>(std::move(read.data));
        case FormatRead::Outcome::too_large:
            return fail(std::string(text::too_large), ErrorKind::invalid_input);
        case FormatRead::Outcome::memory_unavailable:
            return fail(std::string(text::memory));
        case FormatRead::Outcome::failed:
            break;
    }
    return fail(std::move(read.error));
}

SnapshotRead capture_clipboard_change(ClipboardPort& port, ClipboardSequence seq) {
    auto held = port.clipboard_lock.lock();
    if (!held) return fail(std::string(lock_text::clipboard));
    auto opened = open_with_retries(port, seq, true, text::busy);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::nullopt;
    std::unique_ptr<ClipboardSession> session = std::move(**opened);
    return read_open_clipboard(port, *session, seq);
}

Result<std::optional<Bytes>> read_alternate_image(ClipboardPort& port, ClipboardSequence seq) {
    auto held = port.clipboard_lock.lock();
    if (!held) return fail(std::string(lock_text::clipboard));
    // The owner check is left out: seq comes from a snapshot whose first read already made it.
    auto opened = open_with_retries(port, seq, false, text::busy_alternate);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::nullopt;
    std::unique_ptr<ClipboardSession> session = std::move(**opened);

    auto bytes = read_clipboard_format(port.clipboard, *session, format::dib_v5, limit::dib);
    if (!bytes) return bytes;
    // Plain DIB is tried only when the V5 form is absent; a failed V5 read is returned as it is.
    if (!*bytes) {
        bytes = read_clipboard_format(port.clipboard, *session, format::dib, limit::dib);
        if (!bytes || !*bytes) return bytes;
    }
    // Empty can mean a changed clipboard or no bitmap at all; prepare_capture compares the number
    // again to tell them apart.
    if (port.clipboard.sequence_number() != seq) return std::nullopt;
    return bytes;
}

// A window without a process or a readable path gives the unknown source, not an error, so the
// capture is still kept.
SourceName source_of_window(platform::WindowSystem& windows, platform::WindowId window) {
    platform::ProcessId process = windows.window_process(window);
    if (process == 0) return unknown_source();
    std::optional<std::string> path = windows.process_executable(process);
    if (!path) return unknown_source();
    return source_of_executable_path(std::string_view(*path));
}

}  // namespace quorvel::desktop::clipboard
