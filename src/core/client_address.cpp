/*
 * Parses address text into a 16-byte form, matches addresses against CIDR blocks, and picks a
 * request's client address from the peer and its X-Forwarded-For values. IpAddress::parse folds an
 * IPv4-mapped IPv6 address into IPv4, so both spellings hit the same blocks, and parseEntry strips
 * an optional port before calling it. clientAddress reads the headers only when the peer itself is
 * trusted. It then walks their entries from the right through trusts() until one falls outside
 * every block.
 */
#include "core/client_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/http.hpp"
#include "core/text.hpp"

namespace pawlert {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An X-Forwarded-For entry: an address, possibly with a port ("192.0.2.7:5012",
// "[2001:db8::1]:443").
std::optional<IpAddress> parseEntry(std::string_view s) {
    // A bare address, including a bracketed IPv6 one with no port, is accepted as it is before any
    // port is looked for.
    if (auto a = IpAddress::parse(s)) return a;
    if (s.starts_with('[')) {
        std::size_t close = s.find(']');
        // "[addr]" must be followed by ':' and at least one more character; the port text itself
        // is not checked. "[2001:db8::1]:443" keeps "[2001:db8::1]", which parse unbrackets.
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        return IpAddress::parse(s.substr(0, close + 1));
    }
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto a = IpAddress::parse(s.substr(0, colon));
    return a && a->v4 ? a : std::nullopt;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        if (text.find(':') == std::string_view::npos) return std::nullopt;
    }
    // 45 characters is the longest IPv6 text form; the limit keeps the copy and its terminating
    // '\0', which inet_pton needs, inside buf.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress a;
    // The presence of a colon alone picks the family; AF_INET takes only dotted quads.
    if (text.find(':') == std::string_view::npos) {
        if (::inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
        return a;
    }
    if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    // IPv4-mapped: bytes 12 to 15 move to the front and the rest are zeroed, giving the same value
    // as the dotted quad with v4 left true.
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin())) {
        std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        return a;
    }
    a.v4 = false;
    return a;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
    return buf;
}

// blocks_ is cleared first, so after an error out keeps the items accepted before the bad one;
// parsing stops at the first bad item.
std::string TrustedProxies::parse(std::string_view list, TrustedProxies& out) {
    out.blocks_.clear();
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t slash = item.find('/');
        auto base = IpAddress::parse(item.substr(0, slash));
        if (!base) return "not an address or CIDR block: " + std::string(item);
        // An item without "/n" is a single-host block of 32 or 128 bits.
        unsigned bits = base->v4 ? 32 : 128;
        if (slash != std::string_view::npos) {
            std::string_view len = item.substr(slash + 1);
            unsigned n = 0;
            // The prefix must be a whole number no wider than the family. Base bits past it are
            // not masked, since trusts() compares only the prefix.
            if (!parseWhole(len, n) || n > bits)
                return "not an address or CIDR block: " + std::string(item);
            bits = n;
        }
        out.blocks_.push_back({*base, bits});
    }
    return {};
}

bool TrustedProxies::trusts(const IpAddress& address) const {
    for (const Block& b : blocks_) {
        if (b.base.v4 != address.v4) continue;
        unsigned whole = b.bits / 8, rest = b.bits % 8;
        if (!std::equal(b.base.bytes.begin(), b.base.bytes.begin() + whole, address.bytes.begin())) continue;
        if (rest == 0) return true;
        // A nonzero rest means bits is below 128, so bytes[whole] stays in range.
        const std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
        if ((b.base.bytes[whole] & mask) == (address.bytes[whole] & mask)) return true;
    }
    return false;
}

std::string TrustedProxies::clientAddress(std::string_view peer,
                                          const std::vector<std::string_view>& forwardedFor) const {
    auto peerAddress = IpAddress::parse(peer);
    // Without a trusted, parseable peer the headers are ignored and the peer text is returned
    // unchanged.
    if (blocks_.empty() || !peerAddress || !trusts(*peerAddress)) return std::string(peer);
    std::optional<IpAddress> leftmost;
    // Headers are taken last first, and each list from its last comma, so entries come nearest
    // proxy first.
    for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
        std::string_view list = *header;
        while (!list.empty()) {
            std::size_t comma = list.rfind(',');
            std::string_view item = trimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
            auto address = parseEntry(item);
            if (!address) continue;
            if (!trusts(*address)) return address->text();
            leftmost = address;
        }
    }
    // Every parsed entry trusted: the last one visited is the leftmost. Nothing parsed: the peer.
    return leftmost ? leftmost->text() : std::string(peer);
}

}  // namespace pawlert
