/*
 * Keeps the size and SHA-256 of our last clipboard write and compares them with what the current
 * owner offers. A write goes through prepare() before it owns the clipboard and arm() once it
 * does; offers_our_write() then lists the owner's targets, reads the fitting one and lets
 * matches() decide. Two digests are kept so that preparing a write leaves the armed one in force.
 */
#include "platform/linux/own_write_echo.hpp"

#include "platform/linux/x11/format_map.hpp"

namespace quorvel::linux_desktop {

namespace {

namespace format_name = x11::format_name;
namespace target_name = x11::target_name;

// Owners that add trailing zero bytes to a text add a few at most.
constexpr std::size_t kTrailingZeroAllowance = 16;

x11::ByteView without_trailing_zeros(x11::ByteView bytes) {
    while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
    return bytes;
}

}  // namespace

void OwnWriteEcho::prepare(const std::vector<x11::TargetData>& offer) {
    // Cleared first, so an offer with neither PNG nor text leaves nothing for arm() to take.
    prepared_.reset();
    const x11::TargetData* text = nullptr;
    const x11::TargetData* png = nullptr;
    for (const x11::TargetData& t : offer) {
        if (!t.data) continue;
        if (t.target == target_name::png) png = &t;
        if (t.target == target_name::utf8_string) text = &t;
    }
    const x11::TargetData* main = png ? png : text;
    if (!main) return;
    x11::ByteView bytes = *main->data;
    // matches() trims the other side the same way; a PNG is compared byte for byte.
    if (!png) bytes = without_trailing_zeros(bytes);
    prepared_ = Digest{png ? format_name::png : format_name::unicode_text, bytes.size(), sha256({bytes})};
}

void OwnWriteEcho::arm() {
    // With nothing prepared this disarms, dropping the earlier write's digest.
    armed_digest_ = prepared_;
    armed_ = armed_digest_.has_value();
}

void OwnWriteEcho::disarm() {
    armed_ = false;
    armed_digest_.reset();
}

std::optional<OwnWriteEcho::Probe> OwnWriteEcho::probe() const {
    if (!armed_) return std::nullopt;
    // For "abc" the cap is 3 + 16 = 19 bytes; a PNG gets no slack.
    std::size_t slack = armed_digest_->format == format_name::unicode_text ? kTrailingZeroAllowance : 0;
    return Probe{armed_digest_->format, armed_digest_->size + slack};
}

bool OwnWriteEcho::matches(x11::ByteView data) const {
    if (!armed_) return false;
    if (armed_digest_->format == format_name::unicode_text) data = without_trailing_zeros(data);
    // The size is compared first, which spares hashing data that cannot match.
    return data.size() == armed_digest_->size && sha256({data}) == armed_digest_->sha256;
}

bool offers_our_write(const OwnWriteEcho& echo, const OwnerReads& reads) {
    auto probe = echo.probe();
    if (!probe) return false;
    auto offered = reads.targets();
    if (!offered) return false;
    auto target = x11::pick_target(probe->format, *offered);
    if (!target) return false;
    auto data = reads.target(*target, probe->max_bytes);
    return data && echo.matches(*data);
}

}  // namespace quorvel::linux_desktop
