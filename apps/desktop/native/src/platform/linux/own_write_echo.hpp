#pragma once
// Recognises our own last write when another client offers it back. A clipboard manager takes
// CLIPBOARD over right after every change so the content outlives the program that copied it;
// after our write it offers exactly what we wrote. That is neither a new copy to record nor a
// change of the clipboard, so a paste of our write must still go ahead.
//
// The write is identified by the digest of its main target's bytes: the PNG of an image, else the
// UTF-8 text. Other targets (HTML, RTF, the bitmap) are left out, as managers keep only some.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/x11_error.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop {

class OwnWriteEcho {
  public:
    // What to ask a new owner for: the stored format whose target carries the main content, and
    // the most bytes that can still match.
    struct Probe {
        std::string_view format;
        std::size_t max_bytes = 0;
    };

    // The targets of a write about to take the clipboard. Nothing is armed yet.
    void prepare(const std::vector<x11::TargetData>& offer);
    // Our prepared write owns the clipboard now.
    void arm();
    // The clipboard holds something else; owner changes are no echoes until the next write.
    void disarm();
    bool armed() const { return armed_; }

    std::optional<Probe> probe() const;
    // Whether a new owner's bytes for the probe's target are our write's (trailing zero bytes,
    // which some owners add to text, are not compared).
    bool matches(x11::ByteView data) const;

  private:
    struct Digest {
        std::string_view format;
        std::size_t size = 0;
        Sha256Digest sha256{};
    };
    std::optional<Digest> prepared_;
    std::optional<Digest> armed_digest_;
    bool armed_ = false;
};

// Reads of the clipboard's current owner, as the echo check needs them.
struct OwnerReads {
    std::function<x11::X11Result<std::vector<std::string>>()> targets;
    std::function<x11::X11Result<x11::Bytes>(std::string_view target, std::size_t max_bytes)> target;
};

// Whether the current owner offers back exactly the armed write. Any failure to find that out
// (nothing offered, no answer, too much) means it does not.
bool offers_our_write(const OwnWriteEcho& echo, const OwnerReads& reads);

}  // namespace quorvel::linux_desktop
