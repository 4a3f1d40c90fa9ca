#pragma once
// The UTF-16 text block that stored items carry (little-endian code units ending in one zero unit),
// and the UTF-8 that X11 programs exchange.
#include <string>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

// UTF-8 (trailing zero bytes, which some programs send, are dropped) → the UTF-16LE block with its
// terminating zero unit. Ill-formed UTF-8 is refused rather than repaired, so nothing is recorded
// that the source never said.
X11Result<Bytes> utf8_to_text_block(ByteView utf8);

// The block → UTF-8, up to (not including) its first zero unit. An odd length or an unpaired
// surrogate is refused.
X11Result<std::string> text_block_to_utf8(ByteView block);

// Markup that X11 programs offer as text/html: UTF-8, or UTF-16 behind a byte order mark (some
// browsers write it so). Returns UTF-8 without a byte order mark or trailing zero bytes.
X11Result<std::string> markup_to_utf8(ByteView markup);

}  // namespace quorvel::x11
