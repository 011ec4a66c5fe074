// The built proxy behind a layer-4 balancer (TCP_PROXY_PROTOCOL): each TCP connection starts
// with a PROXY protocol header, whose source address becomes the packet's origin; connections
// without a valid one are receive errors and nothing of them is forwarded.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

const std::string v2Signature{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12};

std::string v2(char verCmd, char famProto, const std::string& block) {
    return v2Signature + verCmd + famProto + static_cast<char>(block.size() >> 8U) +
           static_cast<char>(block.size() & 0xFFU) + block;
}

// 203.0.113.5:40000 -> 192.0.2.1:8651
const std::string inet4Block{"\xCB\x00\x71\x05\xC0\x00\x02\x01\x9C\x40\x21\xCB", 12};
// ::ffff:198.51.100.20:40000 -> ::1:8651
const std::string inet6MappedBlock = std::string(10, '\0') + "\xFF\xFF\xC6\x33\x64\x14" +
                                     std::string(15, '\0') + "\x01" + "\x9C\x40\x21\xCB";

class ProxyProtocolTest : public ProxyFixture {
protected:
    TcpSink sink;

    void startBehindBalancer(const Environment& more = {}) {
        Environment env{{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", sink.Port())},
                        {"TCP_PROXY_PROTOCOL", "on"}};
        env.insert(more.begin(), more.end());
        start(env);
    }
};

TEST_F(ProxyProtocolTest, TheHeadersSourceIsTheOriginAndThePayloadArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(startBehindBalancer());
    EXPECT_TRUE(proxy->WaitForStdout("\tTCP connections start with a PROXY protocol header\n"));
    const std::string large(70000, 'L');  // past the first buffer: it grows while read
    struct Case {
        const char* name;
        const char* host;  // the balancer's side of the connection
        std::string header;
        std::string payload;
        const char* origin;
        std::size_t split = 0;  // > 0: written in two pieces, the first this long
    };
    const std::vector<Case> cases{
        {"v1 TCP4 over IPv4", "127.0.0.1", "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651\r\n",
         "payload one", "192.0.2.7"},
        {"v1 TCP6 over IPv6", "::1", "PROXY TCP6 ::ffff:198.51.100.9 ::1 40000 8651\r\n",
         "payload\r\ntwo", "198.51.100.9"},
        {"v2 INET over IPv6", "::1", v2('\x21', '\x11', inet4Block), std::string{"bin\0ary", 7},
         "203.0.113.5"},
        {"v2 INET6 over IPv4", "127.0.0.1", v2('\x21', '\x21', inet6MappedBlock), "payload four",
         "198.51.100.20"},
        {"v2 INET with TLVs, large", "127.0.0.1",
         v2('\x21', '\x11', inet4Block + std::string{"\x04\x00\x03xyz", 6}), large, "203.0.113.5"},
        {"v2 LOCAL: the peer", "127.0.0.1", v2('\x20', '\x00', ""), "health", "127.0.0.1"},
        {"v1 UNKNOWN: the peer", "127.0.0.1", "PROXY UNKNOWN\r\n", "unknown", "127.0.0.1"},
        {"v1 header in two pieces", "127.0.0.1", "PROXY TCP4 192.0.2.8 192.0.2.1 40000 8651\r\n",
         "split", "192.0.2.8", 12},
        {"v2 header in two pieces", "::1", v2('\x21', '\x11', inet4Block), "split v2",
         "203.0.113.5", 20},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.header + c.payload;
        if (c.split > 0) {
            ASSERT_TRUE(SendTcpInTwoPieces(c.host, tcpPort, bytes.substr(0, c.split),
                                           bytes.substr(c.split)));
        } else {
            ASSERT_TRUE(SendTcp(c.host, tcpPort, bytes));
        }
        ASSERT_TRUE(sink.WaitFor(++n)) << proxy->Stderr();
        EXPECT_EQ(sink.Packets().back().bytes, Rev1Packet(c.origin, c.payload));
    }
    EXPECT_EQ(statFigure(statsDoc(), "ReceiveErrors"), 0);
    stopAndExpectCleanExit();
}

TEST_F(ProxyProtocolTest, AConnectionWithoutAValidHeaderIsAReceiveErrorAndNotForwarded) {
    ASSERT_NO_FATAL_FAILURE(startBehindBalancer());
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;  // after "PROXY protocol header: "
    };
    const std::vector<Case> cases{
        {"no header", "WEXA\xC0\xA8\x07\x09payload", "no PROXY protocol header"},
        {"v1 bad address", "PROXY TCP4 192.0.2.300 192.0.2.1 40000 8651\r\npayload", "v1 address"},
        {"v1 line without CRLF in 107 bytes", "PROXY TCP4 " + std::string(200, '1'),
         "v1 line longer than 107 bytes"},
        {"v2 bad signature", "\r\n\r\n" + std::string(8, 'x') + "payload",
         "no PROXY protocol header"},
        {"v2 length beyond what arrives",
         v2('\x21', '\x11', inet4Block).substr(0, 14) + "\x01\x00" + inet4Block + "payload",
         "truncated"},
        {"v1 truncated", "PROXY TCP4 192.0.2.7", "truncated"},
        {"nothing at all, a bare health check", "", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, c.bytes));
        EXPECT_TRUE(proxy->WaitForStderr(std::string{"PROXY protocol header: "} + c.logged))
            << proxy->Stderr();
    }
    EXPECT_EQ(waitFigure("ReceiveErrors", static_cast<long long>(cases.size())),
              static_cast<long long>(cases.size()));
    // A good connection after them is the first and only packet the sink gets.
    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, "PROXY UNKNOWN\r\nlast"));
    ASSERT_TRUE(sink.WaitFor(1));
    stopAndExpectCleanExit();
    ASSERT_EQ(sink.Packets().size(), 1u);
    EXPECT_EQ(sink.Packets()[0].bytes, Rev1Packet("127.0.0.1", "last"));
}

// With a list of trusted senders, only a balancer in it may name the origin: a header from any
// other peer is a receive error, however well formed.
TEST_F(ProxyProtocolTest, OnlyATrustedBalancerMayNameTheOrigin) {
    ASSERT_NO_FATAL_FAILURE(startBehindBalancer({{"TRUSTED_SENDERS", "127.0.0.0/30"}}));
    const std::string header = "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651\r\n";
    struct Case {
        const char* host;
        bool forwarded;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  // in the list
        {"::1", false},       // an IPv6 peer is never in an IPv4 list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(SendTcp(c.host, tcpPort, header + "from " + c.host));
    }
    ASSERT_TRUE(
        proxy->WaitForStderr("PROXY protocol header: the sender is not trusted to name the origin"))
        << proxy->Stderr();
    EXPECT_EQ(waitFigure("ReceiveErrors", 1), 1);
    stopAndExpectCleanExit();
    ASSERT_EQ(sink.Packets().size(), 1u);
    EXPECT_EQ(sink.Packets()[0].bytes, Rev1Packet("192.0.2.7", "from 127.0.0.1"));
}

}  // namespace
}  // namespace wexa::testing
