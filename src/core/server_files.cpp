#include "core/server_files.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "core/log.hpp"

namespace pawlert::server_internal {
namespace {

using boost::system::error_code;

// File bodies go to the socket in pieces of at most this size, so one fast reader does not
// hold a connection thread for a whole large file.
constexpr std::size_t kSendfileChunk = 1024 * 1024;

}  // namespace

void FileWriter::write(const std::string& head, const ReplyFile& file, const std::string& peer) {
    head_ = &head;
    file_ = &file;
    peer_ = &peer;
    pos_ = 0;
    writeHead();
}

// The head goes out with MSG_MORE, so that the kernel sends it together with the first piece
// of the file instead of in a packet of its own (an empty body has no piece to wait for).
// What the socket does not take at once is written the ordinary way.
void FileWriter::writeHead() {
    if (!nonBlocking()) return connection_.fileWritten(asio::error::bad_descriptor);
    const std::string& head = *head_;
    const int flags = MSG_NOSIGNAL | (file_->size() > 0 ? MSG_MORE : 0);
    std::size_t sent = 0;
    while (sent < head.size()) {
        const ssize_t n = ::send(connection_.socket().native_handle(), head.data() + sent, head.size() - sent, flags);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return connection_.closeConnection();  // the client left
    }
    if (sent == head.size()) return writeBody();
    asio::async_write(connection_.socket(), asio::buffer(head.data() + sent, head.size() - sent),
                      [hold = connection_.hold(), this](error_code ec, std::size_t) {
                          if (ec) return connection_.fileWritten(ec);
                          writeBody();
                      });
}

bool FileWriter::nonBlocking() {
    if (nonBlocking_) return true;
    error_code ec;
    connection_.socket().native_non_blocking(true, ec);
    nonBlocking_ = !ec;
    return nonBlocking_;
}

// Sends the file from the file straight to the socket (sendfile), and the texts between the
// pieces of a multi-range reply with ordinary writes. Nothing of the file passes through
// memory, and a slow reader holds only its socket buffer; every wait for the socket has the
// write deadline.
void FileWriter::writeBody() {
    if (!nonBlocking()) return connection_.fileWritten(asio::error::bad_descriptor);
    tcp::socket& socket = connection_.socket();
    for (;;) {
        const ReplyFile& file = *file_;
        std::int64_t pos = pos_;  // within the part found below
        const ReplyFile::Part* part = nullptr;
        for (const ReplyFile::Part& p : file.parts) {
            const std::int64_t size = std::int64_t(p.text.size()) + p.length;
            if (pos < size) {
                part = &p;
                break;
            }
            pos -= size;
        }
        if (!part) return connection_.fileWritten({});
        const std::int64_t textSize = std::int64_t(part->text.size());
        if (pos < textSize) {
            const std::int64_t n = textSize - pos;
            connection_.armWrite();
            asio::async_write(socket, asio::buffer(part->text.data() + pos, std::size_t(n)),
                              [hold = connection_.hold(), this, n](error_code ec, std::size_t) {
                                  if (ec) return connection_.fileWritten(ec);
                                  pos_ += n;
                                  writeBody();
                              });
            return;
        }
        const std::int64_t done = pos - textSize;
        off_t offset = off_t(part->offset + done);
        const auto want = std::size_t(std::min<std::int64_t>(part->length - done, kSendfileChunk));
        const ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, want);
        if (n > 0) {
            pos_ += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            connection_.armWrite();
            socket.async_wait(tcp::socket::wait_write, [hold = connection_.hold(), this](error_code ec) {
                if (ec) return connection_.fileWritten(ec);
                writeBody();
            });
            return;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return connection_.closeConnection();  // the client left
        // The file cannot be read or got shorter. The length is already sent: all that is
        // left is to cut the connection.
        log::processQueued(fmt::format("http: reading a file for {} failed", *peer_));
        return connection_.closeConnection();
    }
}

}  // namespace pawlert::server_internal
