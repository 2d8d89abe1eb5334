// The request head parser and body framing, fed the way a connection feeds them: Beast's
// read algorithms over a stream, the head first and then the body, with the server's
// header and body limits, request after request while the connection stays open.
// Input: one byte choosing how many bytes each read returns (0: all that is left; an odd
// value also lowers the memory threshold so bodies spill to a temporary file), then the
// bytes the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "check.hpp"
#include "core/request_parser.hpp"
#include "core/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The client's bytes, handed out at most `piece` at a time; then the end of the stream.
class InputStream {
public:
    InputStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (data_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        std::string_view next = data_.substr(0, std::min(piece_, data_.size()));
        std::size_t n = asio::buffer_copy(buffers, asio::buffer(next.data(), next.size()));
        data_.remove_prefix(n);
        return n;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    std::string_view data_;
    std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    pawlert::ServerOptions options;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::size_t memoryLimit = data[0] % 2 ? 64 : options.bodyMemoryBytes;
    InputStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
    // The connection's read buffer, empty at the start of each input; its storage is kept
    // between inputs, as a fresh 64 KiB one each time would make the run a lot slower.
    static beast::flat_buffer buffer;
    buffer.clear();

    for (int requests = 0; requests < 100; ++requests) {
        pawlert::Request req;
        pawlert::RequestParser parser(req, memoryLimit);
        parser.header_limit(std::uint32_t(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
        parser.body_limit(std::uint64_t(options.maxBodyBytes));
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) return 0;  // answered 431, 413 or 400, or the client went away

        FUZZ_CHECK(!req.method.empty());
        if (req.target == "*")
            FUZZ_CHECK(req.method == "OPTIONS" && req.path == "*");
        else
            FUZZ_CHECK(!req.path.empty() && req.path.front() == '/');
        FUZZ_CHECK(req.target.find(req.rawQuery) != std::string::npos);
        // Both ends of a proxy must agree on where the body ends: a Transfer-Encoding is
        // read as chunked, and never alongside a Content-Length.
        if (req.hasHeader("Transfer-Encoding")) FUZZ_CHECK(parser.chunked() && !req.hasHeader("Content-Length"));
        if (parser.chunked()) FUZZ_CHECK(req.hasHeader("Transfer-Encoding"));
        (void)req.queryParams();

        const bool keepAlive = parser.keep_alive();
        if (!parser.is_done()) {
            http::read(stream, buffer, parser, ec);
            if (ec) return 0;
        }
        FUZZ_CHECK(parser.is_done() && !parser.storeFailed());
        FUZZ_CHECK(req.body.size() == parser.bodyBytes());
        FUZZ_CHECK(req.body.size() <= options.maxBodyBytes);
        if (!parser.chunked() && parser.content_length()) FUZZ_CHECK(req.body.size() == *parser.content_length());
        FUZZ_CHECK(req.body.spilled() == (req.body.size() > memoryLimit));
        FUZZ_CHECK(req.body.text().size() == req.body.size());
        if (!keepAlive) return 0;
    }
    return 0;
}
