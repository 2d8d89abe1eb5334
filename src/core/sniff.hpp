#pragma once
// The media type of content of unknown type, from its first bytes: the byte-pattern rules of
// the MIME Sniffing standard (HTML and XML markers, PDF, PostScript, text byte-order marks,
// images, audio and video, fonts, archives), then text or binary.
#include <string_view>

namespace pawlert {

// Examines at most the first kSniffBytes bytes. Returns a media type such as "image/png",
// "text/html; charset=utf-8", "text/plain; charset=utf-8" (no binary bytes), or
// "application/octet-stream" (binary bytes, nothing recognised).
std::string_view sniffMediaType(std::string_view bytes);

inline constexpr std::size_t kSniffBytes = 512;
inline constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace pawlert
