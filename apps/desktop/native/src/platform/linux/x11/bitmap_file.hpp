#pragma once
// A device-independent bitmap (a BITMAPINFOHEADER-family header, masks, palette, pixels) and the BMP
// file that X11 programs offer as image/bmp: the same bytes behind a 14-byte file header.
#include "platform/linux/x11/text_block.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

// The bitmap with a file header in front whose pixel offset follows the header, masks and palette.
X11Result<Bytes> dib_to_bmp_file(ByteView dib);

// The bitmap inside a BMP file. A file whose pixels do not directly follow the palette is packed,
// since bitmap readers expect them there. Headers of unknown size are passed on as they are, for
// the decoder to judge.
X11Result<Bytes> bmp_file_to_dib(ByteView file);

}  // namespace quorvel::x11
