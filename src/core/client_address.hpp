#pragma once
// The client address of a request: the connection's peer, or, when the peer is a proxy this
// installation trusts, the address that proxy reports in X-Forwarded-For. The list is
// walked from the right (the entry the nearest proxy appended) past every trusted proxy;
// the first address that is not trusted is the client's. Addresses are plain text without
// a port ("192.0.2.7", "2001:db8::1"); an IPv4-mapped IPv6 address counts as IPv4.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pawlert {

struct IpAddress {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

    // "192.0.2.7", "2001:db8::1", "[2001:db8::1]"; nothing for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

class TrustedProxies {
public:
    // Parses a comma-separated list of addresses and CIDR blocks ("10.0.0.0/8", "::1",
    // "fd00::/8"); blanks around items are ignored, an empty list trusts nobody. Returns ""
    // or the error text naming the bad item.
    static std::string parse(std::string_view list, TrustedProxies& out);

    bool empty() const { return blocks_.empty(); }
    bool trusts(const IpAddress& address) const;

    // The client address for a connection from peer (plain text, no port) that sent these
    // X-Forwarded-For header values, in the order received. Entries that are not addresses
    // (an optional port aside) are skipped. When every entry is trusted, the leftmost one.
    std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor) const;

private:
    struct Block {
        IpAddress base;
        unsigned bits = 0;
    };
    std::vector<Block> blocks_;
};

}  // namespace pawlert
