/*
 * A small blocking HTTP client for the tests: it connects, sends one request, reads until the peer
 * closes and only then parses the collected bytes. Asking the server to close the connection is
 * what lets the read loop end. Failures on the way are returned as text in the response's error
 * field, and status, headers and body are filled in only after the whole reply has parsed.
 */
#include "support/http.hpp"

#include <sys/socket.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/net.hpp"

namespace wexa::testing {

namespace http = boost::beast::http;

namespace {

std::string lower(std::string_view text) {
    std::string out{text};
    for (auto& c : out) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // may be, hence the cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

HttpResponse HttpRequest(std::string_view method, const std::string& host, std::uint16_t port,
                         std::string_view target, std::string_view body,
                         std::chrono::milliseconds timeout) {
    HttpResponse resp;
    auto fd = ConnectTcp(host, port, timeout);
    if (!fd.Valid()) {
        resp.error = "cannot connect";
        return resp;
    }
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: ::1 with
    // port 8080 becomes [::1]:8080.
    std::string hostHeader = host.find(':') == std::string::npos ? host : "[" + host + "]";
    std::string request =
        std::string{method} + " " + std::string{target} + " HTTP/1.1\r\n" + "Host: " + hostHeader +
        ":" + std::to_string(port) + "\r\n" + "Connection: close\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string{body};
    std::string_view left = request;
    while (!left.empty()) {
        // send may take just part of the data, so the loop goes on with what is left. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        auto n = ::send(fd.Get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            resp.error = std::string{"send: "} + std::strerror(errno);
            return resp;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string raw;
    char chunk[16384];
    for (;;) {
        auto n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            resp.error = std::string{"recv: "} + std::strerror(errno);
            return resp;
        }
        if (n == 0) {
            break;
        }
        raw.append(chunk, static_cast<std::size_t>(n));
    }

    http::response_parser<http::string_body> parser;
    // Eager parsing carries on into the body after the header within one call. The limit below
    // lifts Beast's default cap, which would reject a large body.
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < raw.size()) {
        auto n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
        if (n == 0) {
            break;
        }
        used += n;
    }
    // need_more means the bytes ran out in mid-message. It is cleared so that put_eof can decide:
    // a body without a stated length is complete at the close, but one shorter than its
    // Content-Length is an error.
    if (ec == http::error::need_more) {
        ec = {};
    }
    if (!ec && !parser.is_done()) {
        parser.put_eof(ec);  // a body that runs to the end of the connection
    }
    if (ec) {
        resp.error = "bad response: " + ec.message();
        return resp;
    }
    const auto& msg = parser.get();
    resp.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) {
        // Names are stored in lower case, so callers look them up that way whatever the server
        // sent; of a repeated header the last value stays.
        resp.headers[lower(field.name_string())] = std::string{field.value()};
    }
    resp.body = msg.body();
    return resp;
}

}  // namespace wexa::testing
