#pragma once

// One request and its answer, apart from the connection that carries them: the server's
// connection loop reads a request, asks answerRequest for the answer and writes it. Defined in
// api_server.cpp beside that loop; usable without a socket (a tool that parses requests from
// a buffer gets the same answers).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

#include "api/router.hpp"

namespace wexa {

using apiHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What the server sends for one request.
struct apiAnswer {
    apiResponse w;
    bool head = false;       // the header only, with the length of the body it would get
    bool keepAlive = false;  // read the next request on the connection afterwards
};

// The answer to req. readError is the HTTP error the read reported (a request that did not
// parse, a bad target): such a request, or a target with a malformed escape, gets 400 and
// ends the connection. Otherwise the profiling endpoints or the mounted routes answer; a CPU
// profile completes only after its seconds have passed on the executor's clock.
boost::asio::awaitable<apiAnswer> answerRequest(apiHttpRequest req,
                                                boost::beast::error_code readError);
// The same with another answer for a request that parsed (another server's routes).
boost::asio::awaitable<apiAnswer> answerWith(
    const std::function<boost::asio::awaitable<apiResponse>(apiRequest)>& answer,
    apiHttpRequest req, boost::beast::error_code readError);

// Status and header of w on res, with the connection kept open or closed.
template <class Body, class Fields>
void copyHeader(const apiResponse& w, bool keepAlive,
                boost::beast::http::response<Body, Fields>& res) {
    res.result(w.status);
    for (const auto& [name, value] : w.header) {
        res.set(name, value);
    }
    res.keep_alive(keepAlive);
}

}  // namespace wexa
