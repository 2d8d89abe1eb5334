// Unit tests of content sniffing (src/core/sniff.*).
#include "core/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

using pawlert::sniffMediaType;

// Each case pairs a byte prefix with the media type sniffMediaType must return, and the s suffix
// builds a std::string of full length so embedded zero bytes are kept.
TEST(Sniff, Signatures) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::string_view type;
    };
    // The last two cases differ only in where the zero byte falls: at offset 512 it is outside the
    // examined window, while at offset 511 it is inside and turns text into binary.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"GIF87a\x01\0"s, "image/gif"},
        {"GIF89a\x01\0"s, "image/gif"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        {"BM\x36\0\0\0"s, "image/bmp"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        {"\0\0\0\x18"
         "ftypisom\0\0\0\0mp41isom"s,
         "video/mp4"},
        {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"\x1f\x8b\x08\0"s, "application/x-gzip"},
        {"%PDF-1.7\n"s, "application/pdf"},
        {" \n\t<!doctype html><html>"s, "text/html; charset=utf-8"},
        {"<p>hi</p>"s, "text/html; charset=utf-8"},
        {"<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
        {"\xef\xbb\xbf"
         "text"s,
         "text/plain; charset=utf-8"},
        {"<pre>"s, "text/plain; charset=utf-8"},  // a tag that is not one of the markers
        {"plain words\r\n"s, "text/plain; charset=utf-8"},
        {""s, "text/plain; charset=utf-8"},
        {"\0\1\2\3\xfe"s, "application/octet-stream"},
        {"RIFF\x24\0\0\0WEBQ"s, "application/octet-stream"},
        // Only the first 512 bytes count.
        {std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"},
        {std::string(511, 'a') + "\0"s, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        // Only the first 24 bytes are printed in a failure trace, which keeps the 512-byte cases
        // readable.
        SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 24)));
        EXPECT_EQ(sniffMediaType(c.bytes), c.type);
    }
}
