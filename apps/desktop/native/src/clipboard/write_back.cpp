#include "clipboard/write_back.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "clipboard/bitmap_blocks.hpp"
#include "images/clipboard_text.hpp"
#include "images/image_codec.hpp"

namespace quorvel::desktop::clipboard {

namespace {

namespace format = platform::format;

// One format to set: its name and a view of bytes that outlive the write.
struct Block {
    std::string_view name;
    ByteView bytes;
};

bool is_written_format(std::string_view name) {
    return name == format::html || name == format::rich_text || name == format::event_marker ||
           name == format::exclude_from_monitoring;
}

// Up to five attempts after the pauses of open_pauses; an attempt fails while the listener does
// not run or another program holds the clipboard, and the reason is not kept.
std::unique_ptr<platform::ClipboardSession> open_for_writing(ClipboardPort& port) {
    for (auto pause : open_pauses) {
        port.clock.sleep_for(pause);
        if (!port.listener_window.load()) continue;
        if (auto session = port.clipboard.open()) return std::move(*session);
    }
    return nullptr;
}

}  // namespace

ClipboardPort clipboard_port(App& app) {
    platform::Platform& p = app.platform();
    ProcessWide& process = app.process_wide();
    return ClipboardPort{p.clipboard, p.windows, p.clock, process.clipboard_lock,
                         process.capture.listener_window};
}

Result<OwnWrite> write_clipboard_item(ClipboardPort& port, std::string_view text, const FormatMap& formats,
                                      std::optional<ByteView> png) {
    auto held = port.clipboard_lock.lock();
    if (!held) return fail(std::string(lock_text::clipboard));

    Bytes dib_v5;
    Bytes dib;
    Bytes text_block;
    if (png) {
        auto image = decode_image_limited(*png, ImageFormat::png);
        if (!image) return std::unexpected(std::move(image.error()));
        dib_v5 = dib_v5_block(*image);
        dib = dib_block_over_white(*image);
    } else {
        text_block = encode_clipboard_text(text);
    }

    std::unique_ptr<platform::ClipboardSession> session = open_for_writing(port);
    if (!session) return fail(std::string(write_text::busy), ErrorKind::busy);

    // Everything that can fail without touching the content comes before empty(); dropping the
    // session closes the clipboard on every return.
    std::vector<Block> blocks;
    if (png) {
        if (!port.clipboard.register_format(format::png)) return fail(std::string(write_text::png_format));
        blocks.push_back({format::png, *png});
        blocks.push_back({format::dib_v5, dib_v5});
        blocks.push_back({format::dib, dib});
    } else {
        blocks.push_back({format::unicode_text, text_block});
    }
    for (const auto& [name, bytes] : formats) {
        if (!is_written_format(name) || bytes.empty() || bytes.size() > max_written_format_bytes) continue;
        if (!port.clipboard.register_format(name)) return fail(std::string(write_text::format));
        blocks.push_back({name, bytes});
    }

    if (auto st = session->empty(); !st) return std::unexpected(std::move(st.error()));
    for (const Block& block : blocks) {
        if (auto st = session->set(block.name, block.bytes); !st)
            return std::unexpected(std::move(st.error()));
    }
    // On some systems the write only reaches the clipboard as it closes.
    Status closed = session->close();
    session.reset();
    if (!closed) return std::unexpected(std::move(closed.error()));

    const platform::ClipboardSequence sequence = port.clipboard.sequence_number();
    if (port.clipboard.owner().kind != platform::OwnerKind::listener) return OwnWrite{};
    return OwnWrite{sequence};
}

}  // namespace quorvel::desktop::clipboard
