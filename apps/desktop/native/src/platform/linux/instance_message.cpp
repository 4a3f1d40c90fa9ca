/*
 * Turns an InstanceMessage into length-prefixed bytes and back. The sender makes one call to
 * encode_instance_message; the receiver works in two steps, passing the 8-byte header to
 * instance_body_size to learn how much follows, then that body to decode_instance_body. Both
 * directions keep to the same size bound, and bad input comes back as an error.
 */
#include "platform/linux/instance_message.hpp"

#include <cstdint>
#include <string_view>

namespace quorvel::linux_desktop {

namespace {

constexpr std::string_view magic = "QVI1";

// Lowest byte first: 300 becomes 2c 01 00 00. Bits above the 32nd are dropped, but a text that
// long also pushes the body past the bound, so encoding fails anyway.
void put_u32(Bytes& out, std::size_t n) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xff));
}

void put_text(Bytes& out, const std::string& text) {
    put_u32(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Reads from a body that is already within the bound, so no length can run past it unnoticed.
class Reader {
  public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}
    std::optional<std::size_t> u32() {
        // at_ moves only after a check like this one, so it never exceeds the size and the
        // subtraction cannot wrap.
        if (bytes_.size() - at_ < 4) return std::nullopt;
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i) n |= std::size_t(bytes_[at_ + i]) << (8 * i);
        at_ += 4;
        return n;
    }
    std::optional<std::string> text() {
        auto n = u32();
        // Compares the length with what is left instead of adding it to at_, so a huge length
        // cannot overflow. After a failure the reader may already stand past the length, so
        // callers give up and do not retry.
        if (!n || bytes_.size() - at_ < *n) return std::nullopt;
        std::string out(as_text(bytes_.subspan(at_, *n)));
        at_ += *n;
        return out;
    }
    bool done() const { return at_ == bytes_.size(); }

  private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

}  // namespace

Result<Bytes> encode_instance_message(const InstanceMessage& message) {
    Bytes body;
    put_u32(body, message.arguments.size());
    for (const auto& argument : message.arguments) put_text(body, argument);
    put_text(body, message.working_folder);
    // The header counts too: a body may have at most 65536 - 8 = 65528 bytes, the limit the
    // receiving side applies.
    if (instance_header_size + body.size() > max_instance_message)
        return fail("The arguments are too long to hand to the running instance", ErrorKind::invalid_input);
    Bytes out(magic.begin(), magic.end());
    put_u32(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Result<std::size_t> instance_body_size(ByteView header) {
    // The size is tested first, since first(4) needs at least four bytes.
    if (header.size() != instance_header_size || as_text(header.first(4)) != magic)
        return fail("Not a message of this program", ErrorKind::invalid_input);
    Reader reader(header.subspan(4));
    // Needs no check: an 8-byte header leaves exactly the four bytes u32() reads.
    std::size_t size = *reader.u32();
    if (size > max_instance_message - instance_header_size)
        return fail("The message is larger than allowed", ErrorKind::invalid_input);
    return size;
}

Result<InstanceMessage> decode_instance_body(ByteView body) {
    if (body.size() > max_instance_message - instance_header_size)
        return fail("The message is larger than allowed", ErrorKind::invalid_input);
    Reader reader(body);
    auto bad = [] { return fail("The message is damaged", ErrorKind::invalid_input); };
    auto count = reader.u32();
    // Each argument takes at least its 4-byte length, which bounds the count by the body.
    if (!count || *count > body.size() / 4) return bad();
    InstanceMessage message;
    // The check above keeps this to 65528 / 4 = 16382 entries at most, whatever count the peer
    // sent.
    message.arguments.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto argument = reader.text();
        if (!argument) return bad();
        message.arguments.push_back(std::move(*argument));
    }
    auto folder = reader.text();
    // Bytes left over after the folder make the whole message invalid.
    if (!folder || !reader.done()) return bad();
    message.working_folder = std::move(*folder);
    return message;
}

}  // namespace quorvel::linux_desktop
