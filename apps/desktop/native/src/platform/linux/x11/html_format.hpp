#pragma once
// The "HTML Format" block that stored items carry: a header of byte offsets followed by a document
// whose fragment sits between <!--StartFragment--> and <!--EndFragment-->.
#include <string>
#include <string_view>

#include "platform/linux/x11/text_block.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

// Wraps UTF-8 markup as the fragment of an "HTML Format" block. The fragment holds the markup
// byte for byte, so html_from_html_format gives it back unchanged.
std::string build_html_format(std::string_view markup);

// The markup to offer as text/html: the fragment, as a browser on this desktop would have written
// it. When the fragment offsets are unusable, the StartHTML..EndHTML range, then the text between
// the fragment comments; a block with no usable header at all is refused.
X11Result<std::string> html_from_html_format(ByteView block);

}  // namespace quorvel::x11
