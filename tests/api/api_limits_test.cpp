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

    static constexpr std::string_view keptAliveRequest =
        "GET /debug/pprof/trace HTTP/1.1\r\nHost: x\r\n\r\n";

    // One request on a kept-alive connection, its answer read by its length as a browser or
    // a scraper reads it, so the client may be done before the server is. The answer's status,
    // or 0 when the connection ended first (closed, reset) or the wait ran out.
    static int keptAliveExchange(const UniqueFd& fd, std::chrono::milliseconds wait = 10s) {
        return sendAll(fd, keptAliveRequest) ? readAnswer(fd, wait) : 0;
    }
    static int readAnswer(const UniqueFd& fd, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string got;
        for (;;) {
            const auto headerEnd = got.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const auto length = got.find("Content-Length: ");
                if (length != std::string::npos && length < headerEnd &&
                    got.size() >= headerEnd + 4 + std::stoul(got.substr(length + 16))) {
                    return std::stoi(got.substr(9, 3));
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd.Get(), POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return 0;
            }
            char buf[4096];
            const auto n = ::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return 0;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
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

// Clients one after the other, each with one request, at a cap of one or two: a connection
// that has just been answered is not in the middle of a request, so the next client takes its
// place whether or not its client has closed it yet, and no request goes unanswered.
struct BackToBack {
    const char* name;
    std::size_t cap;
    bool clientCloses;  // after its answer; else it leaves the connection open
};
void PrintTo(const BackToBack& c, std::ostream* os) { *os << c.name; }
class ApiBackToBackTest : public ApiLimitsTest, public ::testing::WithParamInterface<BackToBack> {};
INSTANTIATE_TEST_SUITE_P(Caps, ApiBackToBackTest,
                         ::testing::Values(BackToBack{"Cap1ClientCloses", 1, true},
                                           BackToBack{"Cap1ClientStays", 1, false},
                                           BackToBack{"Cap2ClientCloses", 2, true},
                                           BackToBack{"Cap2ClientStays", 2, false}),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST_P(ApiBackToBackTest, EveryClientIsAnswered) {
    apiLimits limits;
    limits.maxConns = GetParam().cap;
    startWith(limits);
    constexpr int clients = 200;
    std::vector<UniqueFd> leftOpen;
    int answered = 0;
    for (int i = 0; i < clients; ++i) {
        auto fd = ConnectTcp("127.0.0.1", port);
        ASSERT_TRUE(fd.Valid()) << i;
        answered += keptAliveExchange(fd) == 200 ? 1 : 0;
        if (!GetParam().clientCloses) {
            leftOpen.push_back(std::move(fd));
        }
    }
    EXPECT_EQ(answered, clients);
}

// A full house of kept-alive clients, each answered once: a newcomer closes exactly one of
// them, the one idle longest (not the one that came first), and the others go on being served.
TEST_F(ApiLimitsTest, AFullHouseGivesUpOnlyItsLongestIdleConnection) {
    const apiLimits limits;  // the cap of 128
    startWith(limits);
    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < limits.maxConns; ++i) {
        clients.push_back(ConnectTcp("127.0.0.1", port));
        ASSERT_TRUE(clients.back().Valid()) << i;
        ASSERT_EQ(keptAliveExchange(clients.back()), 200) << i;
    }
    ASSERT_EQ(keptAliveExchange(clients[0]), 200);  // so the second one is now the idlest
    auto newcomer = ConnectTcp("127.0.0.1", port);
    ASSERT_TRUE(newcomer.Valid());
    EXPECT_EQ(keptAliveExchange(newcomer), 200);
    EXPECT_TRUE(closedByServer(clients[1], 5s));
    int answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i != 1) {
            answered += keptAliveExchange(clients[i]) == 200 ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, limits.maxConns - 1);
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
// cut it off. The newcomer waits until the profile is answered and is then answered itself.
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
    ASSERT_TRUE(sendAll(newcomer, keptAliveRequest));
    std::string early;
    EXPECT_FALSE(closedByServer(newcomer, 1s, &early));
    EXPECT_EQ(early, "");  // not answered while the profile runs
    EXPECT_EQ(readAnswer(newcomer, 10s), 200);
    waiting.join();
    EXPECT_EQ(profile.status, 200) << profile.error;
}

}  // namespace
}  // namespace wexa
