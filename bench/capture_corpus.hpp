#pragma once
// The clipboard contents the capture benchmarks run on, built once.
#include "quorvel/support/bytes.hpp"

namespace quorvel::bench {

// 1 MiB of UTF-8 (mixed Chinese and ASCII lines) as the CF_UNICODETEXT block it arrives in.
const Bytes& text_block();
// A copy of about 4 MiB from an office program or a styled page, as "HTML Format".
const Bytes& html_block();
// A 3840 x 2160 screen as CF_DIB: 32-bit, bottom-up.
const Bytes& screenshot_dib();

}  // namespace quorvel::bench
