/*
 * Tests the two bounds on open connections and the key that peers are counted under. The limits
 * are tiny, so a few calls reach them, and open() confirms that refusals leave the total alone.
 */
#include "connection_limits.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

TEST(ConnectionLimitsTest, BoundsEachAddressAndTheWhole) {
    ConnectionLimits limits(5, 2);
    EXPECT_TRUE(limits.admit("10.0.0.1"));
    EXPECT_TRUE(limits.admit("10.0.0.1"));
    EXPECT_FALSE(limits.admit("10.0.0.1"));  // its own bound
    EXPECT_TRUE(limits.admit("10.0.0.2"));
    EXPECT_TRUE(limits.admit("10.0.0.2"));
    EXPECT_TRUE(limits.admit("10.0.0.3"));
    EXPECT_FALSE(limits.admit("10.0.0.4"));  // the gateway's bound, though this address has none
    EXPECT_EQ(limits.open(), 5u);

    // A closed connection makes room for its address and for the whole again.
    limits.release("10.0.0.1");
    EXPECT_TRUE(limits.admit("10.0.0.1"));
    EXPECT_FALSE(limits.admit("10.0.0.4"));
    limits.release("10.0.0.3");
    EXPECT_TRUE(limits.admit("10.0.0.4"));
    EXPECT_EQ(limits.open(), 5u);
}

TEST(ConnectionLimitsTest, RefusalsAndUnknownAddressesCountNothing) {
    ConnectionLimits limits(1, 1);
    ASSERT_TRUE(limits.admit("::1"));
    // Had a refusal been counted, the single release below would not bring the total back to 0.
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(limits.admit("::1"));
    limits.release("192.0.2.9");  // never admitted
    EXPECT_EQ(limits.open(), 1u);
    limits.release("::1");
    EXPECT_EQ(limits.open(), 0u);
    EXPECT_TRUE(limits.admit("192.0.2.9"));
}

TEST(ConnectionLimitsTest, CountsIpv6PeersByTheirSlash64) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.9", "192.0.2.9"},
        {"127.0.0.1", "127.0.0.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(bound_key(c.address), c.key) << c.address;

    // Two addresses of one /64 share its bound.
    ConnectionLimits limits(10, 1);
    // admit does not shorten addresses itself, so bound_key is applied first, as a caller has to
    // do.
    EXPECT_TRUE(limits.admit(bound_key("2001:db8:1:2::a")));
    EXPECT_FALSE(limits.admit(bound_key("2001:db8:1:2::b")));
    EXPECT_TRUE(limits.admit(bound_key("2001:db8:1:3::a")));
}

}  // namespace
}  // namespace quorvel::sync
