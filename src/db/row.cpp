/*
 * Turns stored result cells into the C++ type a caller asks for, builds the error text for a NULL
 * read where a value was required, and parses a comma-separated list of database addresses into
 * Settings. Each typed Row accessor converts across cell kinds leniently, so a number held as text
 * still reads as a number, and a value that cannot be converted reads as zero, empty or the
 * default date-time rather than failing. The opt forms return nullopt for NULL. parseAddress
 * splits the list, parses each piece with parseOneAddress, and puts the first node in the main
 * fields of Settings and the rest in moreNodes.
 */
#include "db/sql.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace pawlert::sql {

namespace {

// Parses the whole of s as a number of type T.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    // Succeeds only when every character is consumed, so "12x" fails although from_chars reads 12
    // from it.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]"; anything else gives the zero date-time.
DateTime parseDateTime(std::string_view s) {
    DateTime t;
    // Checks the bounds before substr, so a short string fails here instead of throwing.
    auto field = [&](std::size_t pos, std::size_t len, int& out) {
        return pos + len <= s.size() && parseNumber(s.substr(pos, len), out);
    };
    if (!field(0, 4, t.year) || s.size() < 10 || s[4] != '-' || s[7] != '-' || !field(5, 2, t.month) ||
        !field(8, 2, t.day))
        return {};
    // A bare date such as "2024-05-01" ends here, its time fields left as default-constructed.
    if (s.size() == 10) return t;
    if (s.size() < 19 || s[13] != ':' || s[16] != ':' || !field(11, 2, t.hour) || !field(14, 2, t.minute) ||
        !field(17, 2, t.second))
        return {};
    if (s.size() > 19) {
        std::string_view frac = s.substr(20);
        if (s[19] != '.' || frac.empty() || frac.size() > 6 || !parseNumber(frac, t.micro)) return {};
        // Scales the digits up to microseconds: ".5" becomes 500000 and ".123" becomes 123000.
        for (std::size_t i = frac.size(); i < 6; ++i) t.micro *= 10;
    }
    return t;
}

std::string formatDouble(double d) {
    char buf[32];
    // Gives the shortest text that reads back as the same double, so 0.1 becomes "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
}

}  // namespace

// ---- Row ----

std::size_t Row::index(std::string_view name) const {
    // A linear search in which the first matching name wins. A row without names always throws.
    if (names_)
        for (std::size_t i = 0; i < names_->size(); ++i)
            if ((*names_)[i] == name) return i;
    throw std::out_of_range("sql: result has no column " + std::string(name));
}

bool Row::isNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(cell(i)); }

std::int64_t Row::i64(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<std::int64_t>(&c)) return *v;
    if (auto* v = std::get_if<std::uint64_t>(&c)) return std::int64_t(*v);
    // Truncates toward zero, so 2.9 becomes 2.
    if (auto* v = std::get_if<double>(&c)) return std::int64_t(*v);
    if (auto* v = std::get_if<std::string>(&c)) {
        std::int64_t n = 0;
        // Text is tried as an integer first, then as a double and truncated, so "3.7" gives 3.
        // Text that is neither, such as "abc", gives 0, as NULL and DateTime cells do.
        if (parseNumber(*v, n)) return n;
        double d = 0;
        return parseNumber(*v, d) ? std::int64_t(d) : 0;
    }
    return 0;
}

double Row::f64(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<double>(&c)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&c)) return double(*v);
    if (auto* v = std::get_if<std::uint64_t>(&c)) return double(*v);
    if (auto* v = std::get_if<std::string>(&c)) {
        double d = 0;
        return parseNumber(*v, d) ? d : 0;
    }
    return 0;
}

bool Row::boolean(std::size_t i) const {
    auto* v = std::get_if<std::string>(&cell(i));
    // "true" is matched in any case. Any other cell is true only when it is a nonzero number, so
    // "yes" and NULL are false.
    if (v && strcasecmp(v->c_str(), "true") == 0) return true;
    return f64(i) != 0;
}

std::string Row::str(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<std::string>(&c)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
    if (auto* v = std::get_if<std::uint64_t>(&c)) return std::to_string(*v);
    if (auto* v = std::get_if<double>(&c)) return formatDouble(*v);
    if (auto* t = std::get_if<DateTime>(&c)) return json::dateTimeText(*t);
    return {};
}

DateTime Row::time(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* t = std::get_if<DateTime>(&c)) return *t;
    // Only text in the form parseDateTime accepts yields a date-time. Numbers and NULL give the
    // default DateTime.
    if (auto* v = std::get_if<std::string>(&c)) return parseDateTime(*v);
    return {};
}

std::optional<std::int64_t> Row::optI64(std::size_t i) const {
    return isNull(i) ? std::nullopt : std::optional(i64(i));
}
std::optional<double> Row::optF64(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(f64(i)); }
std::optional<std::string> Row::optStr(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(str(i)); }
std::optional<DateTime> Row::optTime(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(time(i)); }

std::string nullScanError(std::size_t index, std::string_view name, std::string_view into) {
    // An empty target drops the " to ..." part, e.g. index 2, "age", "int64" gives "...converting
    // NULL to int64 is unsupported".
    std::string target = into.empty() ? std::string() : " to " + std::string(into);
    return fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL{} is unsupported", index, name,
                       target);
}

std::string Row::nullError(std::initializer_list<std::string_view> columns, std::string_view into) const {
    // index throws for an unknown name before any NULL check. The first NULL column, in the order
    // given, is the one reported, and the result is empty when none is NULL.
    for (std::string_view name : columns)
        if (std::size_t i = index(name); isNull(i)) return nullScanError(i, name, into);
    return {};
}

// ---- parseAddress ----

namespace {

std::string parseOneAddress(std::string_view addr, Address& out) {
    if (addr.starts_with("unix(")) {
        // "unix()" is rejected for its empty path, while "unix(/tmp/s)" sets the socket to
        // "/tmp/s".
        if (!addr.ends_with(')') || addr.size() == 6) return fmt::format("invalid address \"{}\"", addr);
        out.unixSocket = std::string(addr.substr(5, addr.size() - 6));
        return {};
    }
    std::string_view host = addr, port;
    // Brackets allow IPv6 with a port: "[::1]:3307" gives host "::1" and port 3307.
    if (addr.starts_with('[')) {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return fmt::format("invalid address \"{}\"", addr);
        host = addr.substr(1, close - 1);
        std::string_view rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fmt::format("invalid address \"{}\"", addr);
            port = rest.substr(1);
            if (port.empty()) return "invalid port \"\"";
        }
    } else if (auto colon = addr.find(':'); colon != std::string_view::npos && addr.rfind(':') == colon) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (port.empty()) return "invalid port \"\"";
    }
    unsigned number = 3306;
    if (!port.empty() && (!parseNumber(port, number) || number == 0 || number > 65535))
        return fmt::format("invalid port \"{}\"", port);
    // An empty host, as in ":3307", means 127.0.0.1. Clearing unixSocket makes a TCP entry
    // override any earlier socket path.
    out.host = host.empty() ? "127.0.0.1" : std::string(host);
    out.port = number;
    out.unixSocket.clear();
    return {};
}

}  // namespace

std::string parseAddress(std::string_view addr, Settings& out) {
    std::vector<Address> nodes;
    for (std::size_t start = 0;;) {
        std::size_t comma = addr.find(',', start);
        std::string_view one = addr.substr(start, comma == std::string_view::npos ? addr.npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.empty() && addr.find(',') != std::string_view::npos) return fmt::format("invalid address \"{}\"", addr);
        // On an error the function returns early and leaves out untouched.
        if (std::string err = parseOneAddress(one, nodes.emplace_back()); !err.empty()) return err;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // nodes is never empty here, because the loop adds an entry before it can break.
    out.host = nodes.front().host;
    out.port = nodes.front().port;
    out.unixSocket = nodes.front().unixSocket;
    out.moreNodes.assign(nodes.begin() + 1, nodes.end());
    return {};
}


}  // namespace pawlert::sql
