/*
 * Converts between a bare bitmap and a BMP file by adding or removing the 14-byte file header.
 * Both directions rely on pixel_start to work out where the pixels belong; wrapping needs that
 * answer, while unwrapping passes the bitmap on unchanged without it.
 */
#include "platform/linux/x11/bitmap_file.hpp"

#include <optional>

namespace quorvel::x11 {
namespace {

constexpr std::size_t kFileHeaderSize = 14;

// Little-endian, whatever the host's byte order. The caller must have checked that four bytes
// exist at this position.
std::uint32_t u32_at(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16_at(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bytes from the start of the bitmap to its first pixel: header, colour masks that follow a 40-byte
// header, and the palette. Empty for headers this layer does not know.
std::optional<std::size_t> pixel_start(ByteView dib) {
    if (dib.size() < 4) return std::nullopt;
    std::uint32_t header = u32_at(dib, 0);
    if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124) return std::nullopt;
    // The smallest accepted header is 40 bytes, so after this check the fields read below, the
    // last ending at byte 36, are inside the data.
    if (dib.size() < header) return std::nullopt;
    std::uint16_t bits = u16_at(dib, 14);
    std::uint32_t compression = u32_at(dib, 16);
    std::uint64_t colours = u32_at(dib, 32);
    // Zero colours means a full palette at up to 8 bits: 8 bits give 256 entries, 1024 bytes.
    if (colours == 0 && bits <= 8) colours = std::uint64_t{1} << bits;
    std::uint64_t masks = 0;
    // Larger headers hold the masks themselves; only the 40-byte one has them behind it, three or
    // four of 4 bytes each.
    if (header == 40 && compression == 3) masks = 12;
    if (header == 40 && compression == 6) masks = 16;
    // Summed in 64 bits, so a huge colour count cannot wrap round and pass the size check.
    std::uint64_t start = header + masks + 4 * colours;
    if (start > dib.size()) return std::nullopt;
    return static_cast<std::size_t>(start);
}

}  // namespace

X11Result<Bytes> dib_to_bmp_file(ByteView dib) {
    auto start = pixel_start(dib);
    if (!start) return x11_fail(X11ErrorCode::invalid_format, "bitmap header is not usable");
    // The file's size field has 32 bits and must hold the header as well.
    if (dib.size() > UINT32_MAX - kFileHeaderSize)
        return x11_fail(X11ErrorCode::too_large, "bitmap too large");
    Bytes file{'B', 'M'};
    file.reserve(kFileHeaderSize + dib.size());
    put_u32(file, static_cast<std::uint32_t>(kFileHeaderSize + dib.size()));
    put_u32(file, 0);
    put_u32(file, static_cast<std::uint32_t>(kFileHeaderSize + *start));
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

X11Result<Bytes> bmp_file_to_dib(ByteView file) {
    // The extra 4 bytes cover the bitmap's own header size, the first field pixel_start reads.
    if (file.size() < kFileHeaderSize + 4 || file[0] != 'B' || file[1] != 'M') {
        return x11_fail(X11ErrorCode::invalid_format, "not a BMP file");
    }
    ByteView dib = file.subspan(kFileHeaderSize);
    std::uint64_t offset = u32_at(file, 10);
    auto start = pixel_start(dib);
    if (!start || offset == kFileHeaderSize + *start) return Bytes(dib.begin(), dib.end());
    if (offset < kFileHeaderSize + *start || offset > file.size()) {
        return x11_fail(X11ErrorCode::invalid_format, "BMP pixel offset points into the header");
    }
    // Keeps header, masks and palette, then skips the gap: with a start of 40 and an offset of 58,
    // file bytes 54 to 57 are dropped.
    Bytes packed(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(*start));
    packed.insert(packed.end(), file.begin() + static_cast<std::ptrdiff_t>(offset), file.end());
    return packed;
}

}  // namespace quorvel::x11
