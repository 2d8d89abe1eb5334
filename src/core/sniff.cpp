#include "core/sniff.hpp"

#include <cstdint>

namespace pawlert {
namespace {

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isBinary(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

std::string_view skipWhitespace(std::string_view s) {
    while (!s.empty() && isWhitespace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

// "<TAG" markers of HTML: letters match in either case, and the marker must be followed by a
// space or ">".
bool htmlMarker(std::string_view s, std::string_view marker) {
    if (s.size() <= marker.size()) return false;
    for (std::size_t i = 0; i < marker.size(); ++i)
        if (upper(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(marker[i])) return false;
    char next = s[marker.size()];
    return next == ' ' || next == '>';
}

constexpr std::string_view kHtmlMarkers[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

// A signature: bytes at an offset.
struct Signature {
    std::size_t offset;
    std::string_view bytes;
};
bool has(std::string_view s, Signature sig) {
    return s.size() >= sig.offset + sig.bytes.size() && s.substr(sig.offset, sig.bytes.size()) == sig.bytes;
}

// Types told by fixed bytes: one or two signatures that must all match.
struct Pattern {
    Signature first;
    Signature second;
    std::string_view type;
};

using namespace std::string_view_literals;

constexpr Pattern kPatterns[] = {
    // documents
    {{0, "%PDF-"sv}, {}, "application/pdf"},
    {{0, "%!PS-Adobe-"sv}, {}, "application/postscript"},
    // text byte-order marks
    {{0, "\xFE\xFF"sv}, {}, "text/plain; charset=utf-16be"},
    {{0, "\xFF\xFE"sv}, {}, "text/plain; charset=utf-16le"},
    {{0, "\xEF\xBB\xBF"sv}, {}, "text/plain; charset=utf-8"},
    // images
    {{0, "\x00\x00\x01\x00"sv}, {}, "image/x-icon"},
    {{0, "\x00\x00\x02\x00"sv}, {}, "image/x-icon"},
    {{0, "BM"sv}, {}, "image/bmp"},
    {{0, "GIF87a"sv}, {}, "image/gif"},
    {{0, "GIF89a"sv}, {}, "image/gif"},
    {{0, "RIFF"sv}, {8, "WEBPVP"sv}, "image/webp"},
    {{0, "\x89PNG\r\n\x1A\n"sv}, {}, "image/png"},
    {{0, "\xFF\xD8\xFF"sv}, {}, "image/jpeg"},
    // audio and video
    {{0, "FORM"sv}, {8, "AIFF"sv}, "audio/aiff"},
    {{0, "ID3"sv}, {}, "audio/mpeg"},
    {{0, "OggS\x00"sv}, {}, "application/ogg"},
    {{0, "MThd\x00\x00\x00\x06"sv}, {}, "audio/midi"},
    {{0, "RIFF"sv}, {8, "AVI "sv}, "video/avi"},
    {{0, "RIFF"sv}, {8, "WAVE"sv}, "audio/wave"},
    // archives
    {{0, "\x1F\x8B\x08"sv}, {}, "application/x-gzip"},
    {{0, "PK\x03\x04"sv}, {}, "application/zip"},
    {{0, "Rar!\x1A\x07\x00"sv}, {}, "application/x-rar-compressed"},
};

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view s) {
    if (s.size() < 12) return false;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (s.size() < boxSize || boxSize % 4 != 0) return false;
    if (s.substr(4, 4) != "ftyp") return false;
    if (s.substr(8, 3) == "mp4") return true;
    for (std::size_t i = 16; i + 3 <= boxSize; i += 4)
        if (s.substr(i, 3) == "mp4") return true;
    return false;
}

// A Matroska file whose DocType element (0x42 0x82) says "webm", within the first 38 bytes.
bool isWebm(std::string_view s) {
    if (!s.starts_with("\x1A\x45\xDF\xA3")) return false;
    for (std::size_t i = 4; i + 1 < s.size() && i < 38; ++i) {
        if (s[i] != '\x42' || s[i + 1] != '\x82') continue;
        std::size_t at = i + 2;
        if (at >= s.size()) return false;
        // The element size is a variable-length integer: its length is one more than the
        // number of leading zero bits of its first byte (at most 8).
        auto first = static_cast<unsigned char>(s[at]);
        std::size_t length = 1;
        for (unsigned char mask = 0x80; length < 8 && !(first & mask); mask >>= 1) ++length;
        at += length;
        return at + 4 <= s.size() && s.substr(at, 4) == "webm";
    }
    return false;
}

}  // namespace

std::string_view sniffMediaType(std::string_view bytes) {
    std::string_view s = bytes.substr(0, kSniffBytes);

    std::string_view markup = skipWhitespace(s);
    for (std::string_view marker : kHtmlMarkers)
        if (htmlMarker(markup, marker)) return "text/html; charset=utf-8";
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

    for (const Pattern& p : kPatterns)
        if (has(s, p.first) && (p.second.bytes.empty() || has(s, p.second))) return p.type;
    if (isMp4(s)) return "video/mp4";
    if (isWebm(s)) return "video/webm";

    for (char c : s)
        if (isBinary(static_cast<unsigned char>(c))) return kOctetStream;
    return "text/plain; charset=utf-8";
}

}  // namespace pawlert
