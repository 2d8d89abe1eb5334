#pragma once
// File replies of the server's connections: the head, then the file straight from its
// descriptor to the socket (sendfile). One of the server's units (see server_session.hpp);
// not for other layers.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/static_files.hpp"

namespace pawlert::server_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What writing a file reply needs of its connection.
class FileConnection {
public:
    virtual tcp::socket& socket() = 0;
    // Keeps the connection alive while an operation on its socket is pending.
    virtual std::shared_ptr<FileConnection> hold() = 0;
    // A wait for the socket begins: its write deadline starts again.
    virtual void armWrite() = 0;
    // The reply is written, or writing it failed (ec set).
    virtual void fileWritten(boost::system::error_code ec) = 0;
    // Ends the connection at once: the client left, or the file could not be read.
    virtual void closeConnection() = 0;

protected:
    ~FileConnection() = default;
};

// Writes the file replies of one connection, one after the other. The socket is made
// non-blocking with the first (file replies call it directly).
class FileWriter {
public:
    explicit FileWriter(FileConnection& connection) : connection_(connection) {}

    // Writes the head, then the file. head, file and peer (the client, for the log) stay in
    // place until the connection hears of the end (fileWritten or closeConnection).
    void write(const std::string& head, const ReplyFile& file, const std::string& peer);

private:
    void writeHead();
    void writeBody();
    bool nonBlocking();

    FileConnection& connection_;
    const std::string* head_ = nullptr;
    const ReplyFile* file_ = nullptr;
    const std::string* peer_ = nullptr;
    std::int64_t pos_ = 0;  // bytes of the body written so far
    bool nonBlocking_ = false;
};

}  // namespace pawlert::server_internal
