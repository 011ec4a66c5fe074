/*
 * Runs the answerRequest coroutine on an io_context of its own, without a socket, and checks the
 * status, body and connection flags of what it returns. The tests go through answerOf, which turns
 * the asynchronous call into a plain one by running the loop until the answer is there.
 */
#include "api/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace wexa {
namespace {

namespace http = boost::beast::http;

apiAnswer answerOf(apiHttpRequest req, boost::beast::error_code readError = {}) {
    boost::asio::io_context ioc;
    std::optional<apiAnswer> got;
    boost::asio::co_spawn(ioc, answerRequest(std::move(req), readError),
                          [&got](const std::exception_ptr& e, apiAnswer a) {
                              if (!e) {
                                  got = std::move(a);
                              }
                          });
    // Returns as soon as the coroutine has ended; the five seconds only bound one that hangs.
    ioc.run_for(std::chrono::seconds{5});
    // Nothing is stored when the coroutine threw or ran out of time, so both fail here, and the
    // caller goes on with an empty answer.
    EXPECT_TRUE(got.has_value());
    return got.value_or(apiAnswer{});
}

// No routes are mounted here: outside /debug/pprof/ every path is 404.
TEST(AnswerRequest, AnswersOneRequestWithoutAConnection) {
    struct Case {
        http::verb method;
        const char* target;
        unsigned version;
        unsigned status;
        bool head;
        bool keepAlive;
    };
    // HTTP/1.1 keeps the connection by default and 1.0 does not. A target in absolute form is
    // routed by its path, and a malformed one ends the connection.
    const Case cases[] = {
        {http::verb::get, "/stats", 11, 404, false, true},
        {http::verb::head, "/stats", 11, 404, true, true},
        {http::verb::get, "/stats", 10, 404, false, false},
        {http::verb::get, "/debug/pprof", 11, 301, false, true},
        {http::verb::get, "http://host/debug/pprof?x=1", 11, 301, false, true},
        {http::verb::head, "/st%zzats", 11, 400, false, false},  // malformed escape
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = answerOf(apiHttpRequest{c.method, c.target, c.version});
        EXPECT_EQ(a.w.status, c.status);
        EXPECT_EQ(a.head, c.head);
        EXPECT_EQ(a.keepAlive, c.keepAlive);
    }
}

TEST(AnswerRequest, ARequestThatDidNotParseGets400AndEndsTheConnection) {
    const auto a = answerOf(apiHttpRequest{}, http::error::bad_method);
    EXPECT_EQ(a.w.status, 400u);
    EXPECT_EQ(a.w.body, "400 Bad Request");
    EXPECT_FALSE(a.keepAlive);
}

}  // namespace
}  // namespace wexa
