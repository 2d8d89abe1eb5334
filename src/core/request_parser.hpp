#pragma once
// Reading a request head and body off the wire into a Request. The server feeds the
// parser through Beast's read algorithms; nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "core/http.hpp"

namespace pawlert {

// Splits a request target into its percent-decoded path and its raw query. Targets come
// in three forms: origin form "/path?query"; absolute form "http://host/path?query" (the
// path and query are used, "/" when the path is empty); and "*", which names the server
// itself and is accepted only with OPTIONS (its path is "*").
bool splitTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery);

// Parses a request straight into a Request: header fields in order, the body through
// Body::append so large bodies spill to a temporary file.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Bodies are charged to the budget when one is given.
    RequestParser(Request& req, std::size_t memoryLimit, BodyBudget* budget = nullptr)
        : req_(req), memoryLimit_(memoryLimit), budget_(budget) {}
    int version() const { return version_; }
    bool storeFailed() const { return storeFailed_; }
    std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code& ec) override { return store(data, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override { return store(data, ec); }
    void on_finish_impl(error_code&) override {}

    std::size_t store(string_view data, error_code& ec);

    Request& req_;
    std::size_t memoryLimit_;
    BodyBudget* budget_;
    int version_ = 11;
    bool storeFailed_ = false;
    std::uint64_t bodyBytes_ = 0;
};

}  // namespace pawlert
