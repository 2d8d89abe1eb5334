/*
 * Tests how TrustedProxies picks a request's client address from the connecting peer and the
 * forwarded-for header lines. Each case first parses a comma-separated list of trusted addresses
 * and CIDR blocks, then calls clientAddress. The header counts only when the peer itself is
 * trusted. Its entries are then walked from the right past trusted ones, and malformed entries are
 * skipped. A second test checks that parse rejects the whole list when any one item is bad.
 */
#include "core/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pawlert {
namespace {

TEST(TrustedProxies, ClientAddressByPeerAndForwardedFor) {
    struct Case {
        const char* name;
        const char* trusted;
        const char* peer;
        // Each element is one header line; the "several header lines are one list" case shows the
        // lines joined into one comma-separated list.
        std::vector<std::string_view> forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"nobody trusted: the header is ignored", "", "192.0.2.7", {"203.0.113.9"}, "192.0.2.7"},
        {"untrusted peer: the header is ignored", "10.0.0.1", "192.0.2.7", {"203.0.113.9"}, "192.0.2.7"},
        {"trusted peer without the header", "10.0.0.1", "10.0.0.1", {}, "10.0.0.1"},
        {"trusted peer: the address it reports", "10.0.0.1", "10.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"a client's forged entries stay left of the real one",
         "10.0.0.1",
         "10.0.0.1",
         {"198.51.100.1, 203.0.113.9"},
         "203.0.113.9"},
        {"a chain of trusted proxies is walked from the right",
         "10.0.0.0/8",
         "10.0.0.1",
         {"198.51.100.1, 203.0.113.9, 10.1.2.3, 10.0.0.2"},
         "203.0.113.9"},
        {"several header lines are one list",
         "10.0.0.0/8",
         "10.0.0.1",
         {"203.0.113.9, 10.9.9.9", "10.0.0.2"},
         "203.0.113.9"},
        {"every entry trusted: the leftmost", "10.0.0.0/8", "10.0.0.1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
        {"malformed entries are skipped",
         "10.0.0.1",
         "10.0.0.1",
         {"203.0.113.9, not-an-ip, , 999.1.1.1"},
         "203.0.113.9"},
        {"nothing usable: the peer", "10.0.0.1", "10.0.0.1", {"unknown, _hidden"}, "10.0.0.1"},
        {"entries with ports", "10.0.0.1", "10.0.0.1", {"203.0.113.9:4711"}, "203.0.113.9"},
        {"bracketed IPv6 with a port", "10.0.0.1", "10.0.0.1", {"[2001:db8::7]:443"}, "2001:db8::7"},
        {"CIDR block of IPv4 bits", "192.168.4.0/22", "192.168.7.254", {"203.0.113.9"}, "203.0.113.9"},
        {"outside the IPv4 block", "192.168.4.0/22", "192.168.8.1", {"203.0.113.9"}, "192.168.8.1"},
        {"IPv6 peer in an IPv6 block", "fd00::/8", "fd12:3456::1", {"2001:db8::1"}, "2001:db8::1"},
        {"IPv6 peer outside it", "fd00::/8", "fe80::1", {"2001:db8::1"}, "fe80::1"},
        {"IPv6 entries trusted by block", "::1, fd00::/8", "::1", {"2001:db8::1, fd00::2"}, "2001:db8::1"},
        {"IPv4-mapped entries count as IPv4",
         "10.0.0.0/8",
         "10.0.0.1",
         {"203.0.113.9, ::ffff:10.0.0.3"},
         "203.0.113.9"},
        {"an IPv4 block trusts no IPv6 address", "0.0.0.0/0", "::1", {"203.0.113.9"}, "::1"},
        {"/0 trusts every IPv6 address", "::/0", "2001:db8::5", {"2001:db8::9"}, "2001:db8::9"},
    };
    // Each case builds its own TrustedProxies, so no block from an earlier list can affect a later
    // case.
    for (const Case& c : cases) {
        TrustedProxies proxies;
        // parse returns an empty string on success; ASSERT ends the test here so clientAddress is
        // never asked with a list that failed to load.
        ASSERT_EQ(TrustedProxies::parse(c.trusted, proxies), "") << c.name;
        EXPECT_EQ(proxies.clientAddress(c.peer, c.forwardedFor), c.client) << c.name;
    }
}

// Accepted lists include an empty or blank list, spaces around items and a trailing comma.
// Rejected items include an octet over 255, a prefix over 32 bits for IPv4 or 128 for IPv6, an
// empty or non-numeric prefix, a host name, two addresses joined by a space and an address with a
// port.
TEST(TrustedProxies, ListsAreCheckedWhole) {
    TrustedProxies proxies;
    for (const char* good : {"", " ", "10.0.0.1", " 10.0.0.0/8 , ::1,fd00::/8 ", "192.0.2.0/24,"}) {
        EXPECT_EQ(TrustedProxies::parse(good, proxies), "") << good;
    }
    for (const char* bad : {"10.0.0.256", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "proxy.local",
                            "10.0.0.1 10.0.0.2", "10.0.0.1:80"}) {
        // Only a substring is matched, so the rest of the message can vary; the item and full
        // message are printed on failure.
        std::string err = TrustedProxies::parse(bad, proxies);
        EXPECT_NE(err.find("not an address or CIDR block"), std::string::npos) << bad << ": " << err;
    }
}

}  // namespace
}  // namespace pawlert
