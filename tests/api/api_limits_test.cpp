// What one API client may take: connections beyond the cap, silence, slowness and size.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_server.hpp"
#include "support/http.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using wexa::testing::ConnectTcp;
using wexa::testing::HttpRequest;
using wexa::testing::UniqueFd;

// An API server with small limits on its own io thread, on a free loopback port.
class ApiLimitsTest : public ::testing::Test {
protected:
    void startWith(const apiLimits& limits) {
        auto bound = startApiServerOn(ioc, "127.0.0.1:0", limits);
        ASSERT_TRUE(bound.has_value()) << bound.error().Text();
        port = *bound;
        runner = std::thread{[this] { ioc.run(); }};
    }
    void TearDown() override {
        ioc.stop();
        if (runner.joinable()) {
            runner.join();
        }
    }

    // True when the server has closed the connection (end of stream or reset) within the
    // wait; what it sent before is appended to got.
    static bool closedByServer(const UniqueFd& fd, std::chrono::milliseconds wait,
                               std::string* got = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd p{fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            const auto n = ::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return true;
            }
            if (got != nullptr) {
                got->append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    static bool sendAll(const UniqueFd& fd, std::string_view bytes) {
        return ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    boost::asio::io_context ioc;
    std::thread runner;
    std::uint16_t port = 0;
};

TEST_F(ApiLimitsTest, AtTheCapTheIdlestConnectionMakesRoomForTheNewcomer) {
    apiLimits limits;
    limits.maxConns = 4;
    startWith(limits);
    // Ten clients that connect and say nothing, one after the other.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(ConnectTcp("127.0.0.1", port));
        ASSERT_TRUE(idle.back().Valid()) << i;
        std::this_thread::sleep_for(30ms);  // accepted in this order
    }
    // The six oldest made room; the four newest are still open.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(closedByServer(idle[static_cast<std::size_t>(i)], 3s)) << i;
    }
    for (int i = 6; i < 10; ++i) {
        EXPECT_FALSE(closedByServer(idle[static_cast<std::size_t>(i)], 50ms)) << i;
    }
    // An operator still gets an answer, and the next idlest gave way for it.
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, "/debug/pprof/trace").status, 200);
    EXPECT_TRUE(closedByServer(idle[6], 3s));
}

TEST_F(ApiLimitsTest, SilentSlowIdleAndOversizedClientsAreDisconnected) {
    apiLimits limits;
    limits.requestTimeout = 1s;
    limits.idleTimeout = 2s;
    limits.headerLimit = 1024;
    startWith(limits);
    struct Case {
        const char* name;
        std::string send;    // sent at once
        const char* answer;  // the start of what the server sends back before it closes
    };
    const Case cases[] = {
        {"says nothing", "", ""},
        {"stops in the middle of its header", "GET /debug/pprof/trace HTTP/1.1\r\nHost: x\r\n", ""},
        {"stops in the middle of its body",
         "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 100\r\n\r\n0x1", ""},
        {"idles after a request on a kept-alive connection",
         "GET /debug/pprof/trace HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"sends a header beyond the limit",
         "GET /debug/pprof/trace HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = ConnectTcp("127.0.0.1", port);
        ASSERT_TRUE(fd.Valid());
        ASSERT_TRUE(c.send.empty() || sendAll(fd, c.send));
        std::string got;
        EXPECT_TRUE(closedByServer(fd, 6s, &got));
        EXPECT_EQ(got.substr(0, std::string_view{c.answer}.size()), c.answer);
    }
}

TEST_F(ApiLimitsTest, AKeptAliveConnectionServesRequestsWithinTheIdleTimeout) {
    apiLimits limits;
    limits.requestTimeout = 1s;
    limits.idleTimeout = 5s;
    startWith(limits);
    auto fd = ConnectTcp("127.0.0.1", port);
    ASSERT_TRUE(fd.Valid());
    const std::string request = "GET /debug/pprof/trace HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sendAll(fd, request));
        std::string got;
        EXPECT_FALSE(closedByServer(fd, 1500ms, &got));  // longer than the request timeout
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    }
}

// A client waiting for a CPU profile is not idle: neither the timeouts nor a newcomer at the cap
// cut it off; the newcomer is turned away instead.
TEST_F(ApiLimitsTest, AClientWaitingForItsProfileIsNeitherIdleNorMadeToGiveWay) {
    apiLimits limits;
    limits.maxConns = 1;
    limits.requestTimeout = 1s;
    limits.idleTimeout = 1s;
    startWith(limits);
    testing::HttpResponse profile;
    std::thread waiting{
        [&] { profile = HttpRequest("GET", "127.0.0.1", port, "/debug/pprof/profile?seconds=3"); }};
    std::this_thread::sleep_for(500ms);  // the profile runs
    auto newcomer = ConnectTcp("127.0.0.1", port);
    ASSERT_TRUE(newcomer.Valid());
    EXPECT_TRUE(closedByServer(newcomer, 2s));
    waiting.join();
    EXPECT_EQ(profile.status, 200) << profile.error;
    // The profile's connection has ended; there is room again.
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, "/debug/pprof/trace").status, 200);
}

}  // namespace
}  // namespace wexa
