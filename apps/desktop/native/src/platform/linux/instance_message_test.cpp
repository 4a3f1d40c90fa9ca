/*
 * Checks that a message survives encoding and decoding unchanged, and that oversized or misshapen
 * input is refused at the step that meets it: encoding, header or body.
 */
#include "platform/linux/instance_message.hpp"

#include <gtest/gtest.h>

namespace quorvel::linux_desktop {
namespace {

// Follows the receiver's order, header first and then body. The input must hold at least the 8
// header bytes, or first() is out of range.
Result<InstanceMessage> decode(ByteView bytes) {
    auto size = instance_body_size(bytes.first(instance_header_size));
    if (!size) return std::unexpected(size.error());
    if (bytes.size() - instance_header_size != *size) return fail("length mismatch");
    return decode_instance_body(bytes.subspan(instance_header_size));
}

TEST(InstanceMessage, RoundTrips) {
    // Covers an empty argument and multi-byte text, whose length is counted in bytes, not
    // characters.
    InstanceMessage message{{"/usr/bin/quorvel", "--background", "", "名字 with spaces"}, "/home/用户"};
    auto bytes = encode_instance_message(message);
    ASSERT_TRUE(bytes);
    auto back = decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, message);
}

TEST(InstanceMessage, BoundAndShapeAreEnforced) {
    // The text alone fills all 65536 bytes, so its length fields and the header push it over.
    InstanceMessage huge{{std::string(max_instance_message, 'x')}, "/"};
    EXPECT_FALSE(encode_instance_message(huge));

    Bytes header = to_bytes("QVI1");
    for (std::uint8_t b : {0xff, 0xff, 0xff, 0x7f}) header.push_back(b);
    EXPECT_FALSE(instance_body_size(header)) << "announces 2 GiB";
    EXPECT_FALSE(instance_body_size(to_bytes("XXXX\x04\x00\x00\x00"))) << "foreign magic";

    auto good = *encode_instance_message({{"a", "b"}, "/tmp"});
    ByteView body = ByteView(good).subspan(instance_header_size);
    Bytes longer(body.begin(), body.end());
    longer.push_back(0);
    EXPECT_FALSE(decode_instance_body(longer)) << "trailing bytes";
    // The folder still announces four bytes for "/tmp" but three are left.
    EXPECT_FALSE(decode_instance_body(body.first(body.size() - 1))) << "cut short";
    // Four bytes allow a count of at most 4 / 4 = 1, so this is refused before any memory is
    // reserved for it.
    Bytes many = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(decode_instance_body(many)) << "count beyond what the body can hold";
}

}  // namespace
}  // namespace quorvel::linux_desktop
