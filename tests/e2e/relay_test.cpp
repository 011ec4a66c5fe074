// The built proxy relaying real packets between loopback peers: the header rewrite byte for
// byte, refusals, the rotation of each group, the TCP listener's packets and deadline, send
// errors, the port-list rules, and the stop that delivers what was accepted.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// Each test with UDP traffic runs in both UDP modes.
class RelayTest : public InUdpModes<ProxyFixture> {};
// A TEST_P body runs only through an instantiation like this one: gtest makes one test of it per
// entry of udpModes, named by UdpModeName. The fixtures below that use TEST_F are not multiplied.
INSTANTIATE_TEST_SUITE_P(UdpModes, RelayTest, ::testing::ValuesIn(udpModes), UdpModeName);

// The TCP listener, and the start with no UDP listener or one that cannot bind: a UDP mode
// changes nothing there, so these run once.
class TcpAndStartTest : public ProxyFixture {};

// Sends each case alone and compares the sink's newest packet with the expected bytes, then checks
// the byte counters, whose totals depend on exactly these four packets having been sent.
TEST_P(RelayTest, RewritesTheHeaderByteForByte) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())}});
    const std::string payload(100, 'p');
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // A rev. 1 header is 8 bytes: four marker bytes and four of IPv4 address. substr(4) drops the
    // marker of a ready-made header and keeps its address, so the third input is 4 + 4 + 100 = 108
    // bytes that differ from the wanted output only in the fourth byte.
    const Case cases[] = {
        {"no header gets the sender", payload, Rev1Packet("127.0.0.1", payload)},
        {"rev 1 keeps its origin", Rev1Packet("192.168.0.7", payload),
         Rev1Packet("192.168.0.7", payload)},
        {"marker 0x01 is emitted as 0x41",
         std::string{"WEX\x01"} + Rev1Packet("10.1.2.3", "").substr(4) + payload,
         Rev1Packet("10.1.2.3", payload)},
        {"a bare rev 1 header", std::string{"WEX\x01"} + Rev1Packet("10.1.2.3", "").substr(4),
         Rev1Packet("10.1.2.3", "")},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SendUdp(udpPort, c.in));
        // The sink keeps its packets from case to case, so the count to wait for grows by one each
        // time. Sending the next case only after this wait is what makes back() belong to the
        // current case.
        ASSERT_TRUE(sink.WaitFor(++n)) << proxy->Stderr();
        EXPECT_EQ(sink.Packets().back().bytes, c.want);
    }
    // Every send counts the header: 8 more bytes than received for the headerless packet.
    EXPECT_EQ(waitFigure("SentBytes", 108 + 108 + 108 + 8), 332);
    // No wait is needed here: the SentBytes figure above already covers all four packets, and each
    // was received before it was sent on.
    EXPECT_EQ(statFigure(statsDoc(), "ReceivedBytes"), 100 + 108 + 108 + 8);
    stopAndExpectCleanExit();
}

// FAKE_IP stands in for the peer's address where the proxy has to add a header itself, over UDP
// and TCP alike. An origin that arrives in a header is passed on unchanged.
TEST_P(RelayTest, FakeAddressReplacesOnlyTheSendersAddress) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"FAKE_IP", "127.0.0.9"}});
    ASSERT_TRUE(SendUdp(udpPort, "abcdef"));
    // Waiting after each send fixes the arrival order, so the indexes 0, 1 and 2 below match the
    // three sends.
    ASSERT_TRUE(sink.WaitFor(1));
    ASSERT_TRUE(SendUdp(udpPort, Rev1Packet("10.0.0.5", "abcdef")));
    ASSERT_TRUE(sink.WaitFor(2));
    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, "tcp-body"));
    ASSERT_TRUE(sink.WaitFor(3));
    const auto got = sink.Packets();
    EXPECT_EQ(got[0].bytes, Rev1Packet("127.0.0.9", "abcdef"));
    EXPECT_EQ(got[1].bytes, Rev1Packet("10.0.0.5", "abcdef"));
    EXPECT_EQ(got[2].bytes, Rev1Packet("127.0.0.9", "tcp-body"));
    stopAndExpectCleanExit();
}

TEST_P(RelayTest, RefusedPacketsAreLoggedDroppedAndTakeNoTurn) {
    UdpSink first;
    UdpSink second;
    start({{"WEXA_TARGETS",
            fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{}", first.Port(), second.Port())}});
    struct Case {
        std::string in;
        const char* log;
    };
    // The inputs step through the checks on a packet: below 4 bytes there is no room for a marker,
    // then the fourth byte is judged as a revision, and a rev. 1 marker needs the whole 8-byte
    // header. The last input has 6 bytes, so it passes the first limit and fails the second.
    const Case cases[] = {
        {"", "cannot Analyze() packet: invalid packet with length < 4"},
        {"WEX", "cannot Analyze() packet: invalid packet with length < 4"},
        {std::string{"WEX\x02rest"},
         "cannot Analyze() packet: incoming header rev. 2 not implemented yet"},
        {std::string{"WEX\x07rest"}, "cannot Analyze() packet: invalid header revision number: 7"},
        {std::string{"WEXA\x01\x02"},
         "cannot Analyze() packet: invalid packet with rev.1 header and length < 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        ASSERT_TRUE(SendUdp(udpPort, c.in));
        EXPECT_TRUE(proxy->WaitForStderr(c.log));
    }
    // The number of refusals matters here. Had each of the five used up a turn, the rotation over
    // two targets would stand at 5 % 2 = 1 and good-1 would reach the second sink. An even number
    // of cases would hide that mistake.
    ASSERT_TRUE(SendUdp(udpPort, "good-1"));
    ASSERT_TRUE(SendUdp(udpPort, "good-2"));
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(first.Packets().at(0).bytes, Rev1Packet("127.0.0.1", "good-1"));
    EXPECT_EQ(second.Packets().at(0).bytes, Rev1Packet("127.0.0.1", "good-2"));
    // Refusals are counted as received, and their envelopes went back to the pool.
    EXPECT_EQ(waitFigure("ReceivedPackets", 7), 7);
    // A refused packet is never sent, so its envelope has to be given back on the refusal path.
    // The figure stays above 0 if a refusal, or either of the two good sends, keeps one.
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(statFigure(statsDoc(), "SentPackets"), 2);
    stopAndExpectCleanExit();
}

// The setting lists the targets as a, b, c, but the ring holds the UDP targets before the TCP one,
// each kind in its listed order. Five packets over three targets also show the ring wrapping
// round.
TEST_P(RelayTest, RotatesInRingOrderWithUdpTargetsFirst) {
    UdpSink a;
    TcpSink b;
    UdpSink c;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{},tcp://127.0.0.1:{},udp://127.0.0.1:{}",
                                        a.Port(), b.Port(), c.Port())}});
    // Envelopes 1 to 5 go to a, c, b, a, c.
    PacketCollector* expected[] = {&a, &c, &b, &a, &c};
    // Counts the packets due at each sink so far. The key is the common base pointer, so UDP and
    // TCP sinks are handled alike, and a sink not yet seen starts at 0.
    std::map<PacketCollector*, std::size_t> counts;
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{}", k)));
        auto* sink = expected[k];
        // For packet-3 the sink is a again and its count becomes 2, so the wait cannot be
        // satisfied by packet-0. Waiting here also keeps two packets from being on their way at
        // once.
        ASSERT_TRUE(sink->WaitFor(++counts[sink])) << proxy->Stderr();
        EXPECT_EQ(sink->Packets().back().bytes,
                  Rev1Packet("127.0.0.1", fmt::format("packet-{}", k)));
    }
    stopAndExpectCleanExit();
}

// Two main and three mirror targets have different cycle lengths, so six packets pair each main
// target with each mirror target once. A rotation shared by both groups could not give this
// pattern.
TEST_P(RelayTest, MirrorGroupRotatesOnItsOwn) {
    UdpSink main0, main1, mirror0, mirror1, mirror2;
    start({{"WEXA_TARGETS",
            fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{}", main0.Port(), main1.Port())},
           {"WEXA_MIRROR_TARGETS",
            fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{},udp://127.0.0.1:{}", mirror0.Port(),
                        mirror1.Port(), mirror2.Port())}});
    constexpr int packets = 6;
    for (int k = 0; k < packets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("mirror-{}", k)));
        // One at a time, so that the arrival order is the sending order.
        ASSERT_EQ(waitFigure("SentPackets", 2 * (k + 1)), 2 * (k + 1))
            << statsDoc() << proxy->Stderr();
    }
    UdpSink* mains[] = {&main0, &main1};
    UdpSink* mirrors[] = {&mirror0, &mirror1, &mirror2};
    // The target is k modulo the group's size, and the place within that sink is k divided by it.
    // For k = 4 that is the third packet of main0 (4 % 2 = 0, 4 / 2 = 2) and the second of mirror1
    // (4 % 3 = 1, 4 / 3 = 1).
    for (int k = 0; k < packets; ++k) {
        SCOPED_TRACE(k);
        const auto want = Rev1Packet("127.0.0.1", fmt::format("mirror-{}", k));
        auto* m = mains[k % 2];
        auto* r = mirrors[k % 3];
        ASSERT_TRUE(m->WaitFor(static_cast<std::size_t>(k / 2 + 1)));
        ASSERT_TRUE(r->WaitFor(static_cast<std::size_t>(k / 3 + 1)));
        EXPECT_EQ(m->Packets().at(static_cast<std::size_t>(k / 2)).bytes, want);
        EXPECT_EQ(r->Packets().at(static_cast<std::size_t>(k / 3)).bytes, want);
    }
    // Each envelope went back once, after its second send.
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    stopAndExpectCleanExit();
}

// 65000 bytes still fit in one UDP datagram over IPv4, whose payload limit is 65507, so the cut is
// made by the proxy and not by the sending socket. The sink gets 64008 bytes: the 8-byte header
// and the first 64000 of the payload.
TEST_P(RelayTest, OversizedDatagramIsCutTo64000Bytes) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())}});
    std::string big(65000, '\0');
    // A repeating alphabet instead of one letter, so that a payload cut at the wrong end or
    // shifted does not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(SendUdp(udpPort, big));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Packets().at(0).bytes, Rev1Packet("127.0.0.1", big.substr(0, 64000)));
    // The counter takes the length after the cut, not the 65000 bytes that were sent.
    EXPECT_EQ(waitFigure("ReceivedBytes", 64000), 64000);
    stopAndExpectCleanExit();
}

// Everything a peer sends until it closes is one packet, however many pieces it comes in. The
// checks go from two pieces to an IPv6 peer, a large packet and an empty connection.
TEST_F(TcpAndStartTest, TcpConnectionsArePackets) {
    TcpSink sink;
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", sink.Port())}});
    ASSERT_TRUE(SendTcpInTwoPieces("127.0.0.1", tcpPort, "first-", "second"));
    ASSERT_TRUE(sink.WaitFor(1));
    // An IPv4 peer of the dual-stack socket is its IPv4 address; an IPv6 peer has none.
    EXPECT_EQ(sink.Packets().at(0).bytes, Rev1Packet("127.0.0.1", "first-second"));

    ASSERT_TRUE(SendTcp("::1", tcpPort, "from-v6"));
    ASSERT_TRUE(sink.WaitFor(2));
    EXPECT_EQ(sink.Packets().at(1).bytes, Rev1Packet("0.0.0.0", "from-v6"));

    std::string big(200 * 1024, '\0');
    // 251 is prime, so the values repeat only every 251 bytes and never line up with power-of-two
    // buffer sizes. A block that is lost, doubled or swapped while the buffer grows would
    // therefore change the content.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 251);
    }
    big[0] = 'x';  // not a header
    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, big));
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_TRUE(sink.Packets().at(2).bytes == Rev1Packet("127.0.0.1", big));

    // A connection closed without a byte still counts as a received packet, of length 0, and is
    // refused afterwards. That makes the ReceivedPackets figure below 4 although only three
    // packets were forwarded.
    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, ""));
    EXPECT_TRUE(proxy->WaitForStderr("cannot Analyze() packet: invalid packet with length < 4"));
    EXPECT_EQ(waitFigure("ReceivedPackets", 4), 4);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    stopAndExpectCleanExit();
}

// A packet that fills the largest buffer class exactly is read without growing its buffer,
// whether it is complete when accepted or finished later in the connection's task: the one
// buffer ever made serves both packets.
TEST_F(TcpAndStartTest, TcpPacketOfExactly65536BytesIsReadWithoutGrowing) {
    TcpSink sink;
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", sink.Port())}});
    std::string exact(65536, '\0');
    for (std::size_t i = 0; i < exact.size(); ++i) {
        exact[i] = static_cast<char>(i * 13 % 251);
    }
    exact[0] = 'x';  // not a header

    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, exact));
    ASSERT_TRUE(sink.WaitFor(1));
    // The first packet's buffer must be back in the pool before the second connection opens.
    // Otherwise the proxy would have to make another buffer, and the cumulative figure checked at
    // the end would exceed 65536.
    ASSERT_EQ(waitFigure("EnvelsInLease", 0), 0);
    {
        // This connection first carries only 1000 of the 65536 bytes, so its packet is incomplete
        // when accepted. It closes at the end of the block, and that end of the stream completes
        // the packet.
        auto conn = ConnectTcp("127.0.0.1", tcpPort);
        ASSERT_TRUE(conn.Valid());
        ASSERT_EQ(::send(conn.Get(), exact.data(), 1000, MSG_NOSIGNAL), 1000);
        std::this_thread::sleep_for(200ms);  // the proxy sees an open connection
        const std::string_view rest = std::string_view{exact}.substr(1000);
        std::size_t sent = 0;
        // send() may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped until the remaining 64536 are out. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE that would end the test program.
        while (sent < rest.size()) {
            const auto n = ::send(conn.Get(), rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    ASSERT_TRUE(sink.WaitFor(2));
    for (const auto& packet : sink.Packets()) {
        EXPECT_TRUE(packet.bytes == Rev1Packet("127.0.0.1", exact));
    }
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    const auto doc = statsDoc();
    // The figure is cumulative: 65536 means that one buffer of that size was made in the whole
    // run. A second buffer, or growth to a larger one, would add to it even after being given
    // back.
    EXPECT_EQ(statFigure(doc, "BytesAllocatedCumul"), 65536) << doc;
    EXPECT_EQ(statFigure(doc, "BytesInLease"), 0) << doc;
    stopAndExpectCleanExit();
}

// A read timeout of 0 or below has passed before the first read: every connection times out,
// however quickly its sender finished.
TEST_F(TcpAndStartTest, ReadTimeoutOfZeroOrBelowTimesEveryConnectionOut) {
    for (const char* timeout : {"0", "-5"}) {
        SCOPED_TRACE(timeout);
        UdpSink sink;
        start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
               {"TCP_READ_TIMEOUT", timeout}});
        constexpr int conns = 20;
        for (int i = 0; i < conns; ++i) {
            ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, fmt::format("payload-{:02}", i)));
        }
        EXPECT_EQ(waitFigure("ReceiveErrors", conns), conns) << proxy->Stderr();
        const auto doc = statsDoc();
        EXPECT_EQ(statFigure(doc, "ReceivedPackets"), 0);
        EXPECT_EQ(statFigure(doc, "BytesInLease"), 0);
        // The timeout is put into the pattern as it was configured, so the line has to show "0 s"
        // or "-5 s". It also has to report 0 bytes read, although each sender wrote a payload.
        const std::regex line{fmt::format(
            R"(\[error\] \[receive error\] TCP conn with 127\.0\.0\.1:\d+ timed out \({} s\) \(with 0 bytes read\): read tcp 127\.0\.0\.1:\d+: i/o timeout)",
            timeout)};
        // Nothing can be waited for when no packet is expected, so this pause gives a wrongly
        // forwarded one time to arrive before the sink is checked.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.Packets().size(), 0U);
        stopAndExpectCleanExit();
        // Read once the proxy has exited: every line it wrote has reached the test by then.
        const auto err = proxy->Stderr();
        // The distance between the iterators is the number of matching lines. It must equal the
        // number of connections, so both a missing line and a doubled one fail.
        EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), line),
                                std::sregex_iterator()),
                  conns)
            << err;
    }
}

TEST_F(TcpAndStartTest, SilentTcpPeerIsCutOffAtTheReadDeadline) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCP_READ_TIMEOUT", "1"}});
    // The peer sends 5 bytes and then keeps its side open, so only the proxy can end the
    // connection. The wait is bounded by waitLimit, and closedByPeer tells the proxy's close from
    // that limit running out.
    const auto held = SendTcpAndHold("127.0.0.1", tcpPort, "12345", waitLimit);
    EXPECT_TRUE(held.sent);
    EXPECT_TRUE(held.closedByPeer);
    const std::regex line{
        R"(\[error\] \[receive error\] TCP conn with 127\.0\.0\.1:\d+ timed out \(1 s\) \(with 5 bytes read\): )"};
    EXPECT_TRUE(proxy->WaitForStderrMatch(line).has_value()) << proxy->Stderr();
    EXPECT_EQ(waitFigure("ReceiveErrors", 1), 1);
    // The 5 bytes that did arrive are dropped with the connection: an unfinished packet is a
    // receive error, neither counted as received nor forwarded.
    EXPECT_EQ(statFigure(statsDoc(), "ReceivedPackets"), 0);
    EXPECT_EQ(sink.Packets().size(), 0U);
    stopAndExpectCleanExit();
}

// The setting is the largest signed 64-bit number, taken as seconds. Converting it to a finer unit
// or adding it to the current time would overflow that range and could give a deadline already in
// the past, which would show here as a receive error.
TEST_F(TcpAndStartTest, HugeReadTimeoutDoesNotCutConnectionsShort) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCP_READ_TIMEOUT", "9223372036854775807"}});
    ASSERT_TRUE(SendTcpInTwoPieces("127.0.0.1", tcpPort, "slow-", "sender"));
    ASSERT_TRUE(sink.WaitFor(1)) << proxy->Stderr();
    EXPECT_EQ(sink.Packets().at(0).bytes, Rev1Packet("127.0.0.1", "slow-sender"));
    EXPECT_EQ(statFigure(statsDoc(), "ReceiveErrors"), 0);
    stopAndExpectCleanExit();
}

TEST_P(RelayTest, RefusedTcpTargetIsCountedAsASendError) {
    const auto refusing = RefusingTcpPort();
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", refusing)}, {"PACKIND", "1"}});
    ASSERT_TRUE(SendUdp(udpPort, "lost"));
    const auto text =
        fmt::format("[error] [send error] cannot dial TCP endpoint '127.0.0.1:{}': ", refusing);
    EXPECT_TRUE(proxy->WaitForStderr(text)) << proxy->Stderr();
    EXPECT_EQ(waitFigure("SendErrors", 1), 1);
    // The envelope has to be returned when the dial fails too, not only after a successful send.
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_THAT(statsDoc(), HasSubstr(text));
    // No indicator character for a failed connection.
    EXPECT_EQ(AfterSummary(proxy->Stdout()), "");
    stopAndExpectCleanExit();
}

// A UDP target with no address to dial fails each send alike in both UDP modes: one send
// error, its line naming the target and the dial.
TEST_P(RelayTest, UdpTargetWithoutAnAddressFailsEachSendWithTheSameText) {
    struct Case {
        const char* target;
        const char* text;
    };
    const Case cases[] = {
        {"udp://", "cannot dial UDP endpoint '': dial udp: missing address"},
        {"udp://127.0.0.1",
         "cannot dial UDP endpoint '127.0.0.1': dial udp: address 127.0.0.1: missing port in "
         "address"},
        {"udp://127.0.0.1:99999",
         "cannot dial UDP endpoint '127.0.0.1:99999': dial udp: address 127.0.0.1:99999: invalid "
         "port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case runs in a new proxy process, so its counters start at 0 and SendErrors is 1
        // every time. The proxy starts even with such a target: the fault shows only when a packet
        // is sent.
        start({{"WEXA_TARGETS", c.target}});
        ASSERT_TRUE(SendUdp(udpPort, "nowhere to go"));
        // The line break at the end pins the whole message, so extra text after the reason would
        // not match.
        const auto line = fmt::format("[error] [send error] {}\n", c.text);
        EXPECT_TRUE(proxy->WaitForStderr(line)) << proxy->Stderr();
        EXPECT_EQ(waitFigure("SendErrors", 1), 1);
        EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
        stopAndExpectCleanExit();
    }
}

TEST_P(RelayTest, IndicatorAndVerboseLinesPerPacket) {
    UdpSink udpTarget;
    TcpSink tcpTarget;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", udpTarget.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("tcp://127.0.0.1:{}", tcpTarget.Port())},
           {"PACKIND", "1"},
           {"VERBOSE", "1"}});
    // Five bytes of payload give "5 b" in the verbose line below: that length leaves out the
    // 8-byte header put in front.
    ASSERT_TRUE(SendUdp(udpPort, "12345"));
    ASSERT_TRUE(udpTarget.WaitFor(1));
    ASSERT_TRUE(tcpTarget.WaitFor(1));
    // The lines come from two threads and reach the pipe in either order.
    for (const auto& line :
         {fmt::format("sending to udp:// 127.0.0.1:{}\n", udpTarget.Port()),
          fmt::format("sending to tcp:// 127.0.0.1:{}\n", tcpTarget.Port()),
          fmt::format("sending further to tcp://127.0.0.1:{}: 5 b\n", tcpTarget.Port())}) {
        EXPECT_TRUE(proxy->WaitForStdout(line)) << line << proxy->Stdout();
    }
    // One "u" for the UDP send and one "t" for the TCP send, between those lines.
    std::string rest;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    // Strips the verbose lines from the output and polls until two characters are left or the time
    // is up. The loop body runs at least once, so rest is filled before it is tested.
    do {
        rest =
            std::regex_replace(AfterSummary(proxy->Stdout()), std::regex{"sending [^\n]*\n"}, "");
        std::this_thread::sleep_for(5ms);
    } while (rest.size() < 2 && std::chrono::steady_clock::now() < deadline);
    // The two sends finish in either order, so the characters are sorted before the comparison.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, "tu");
    stopAndExpectCleanExit();
}

TEST_F(TcpAndStartTest, PortListRulesDecideWhichListenersRun) {
    UdpSink sink;
    const auto target = fmt::format("udp://127.0.0.1:{}", sink.Port());
    // A 0 at the head of a port list switches off that whole protocol: the usable port after it in
    // LISTEN_TCP is not opened either.
    start({{"WEXA_TARGETS", target},
           {"LISTEN_TCP", fmt::format("0,{}", tcpPort)},
           {"LISTEN_UDP", "0"}},
          false, false);
    // The log is read only after the exit, since the absence of a line proves something only once
    // no more can be written.
    stopAndExpectCleanExit();
    const auto err = proxy->Stderr();
    EXPECT_THAT(err, Not(HasSubstr("Listening for TCP")));
    EXPECT_THAT(err, Not(HasSubstr("Listening for UDP")));
    EXPECT_THAT(err, HasSubstr("all done, exiting"));
}

TEST_F(TcpAndStartTest, ListenerThatCannotStartEndsTheProcess) {
    struct Case {
        const char* name;
        Environment env;
        const char* fatal;
    };
    // Hold the ports so the proxy cannot bind them.
    UdpSink heldUdp;
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname()
    // reads back below. Binding to the wildcard address and listening keeps the proxy from taking
    // the same port.
    const int heldTcp = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(heldTcp, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6), 0);
    ASSERT_EQ(::listen(heldTcp, 1), 0);
    socklen_t len = sizeof sin6;
    ::getsockname(heldTcp, reinterpret_cast<sockaddr*>(&sin6), &len);
    const auto busyTcp = ntohs(sin6.sin6_port);

    const Case cases[] = {
        {"UDP port in use",
         {{"LISTEN_UDP", std::to_string(heldUdp.Port())}, {"LISTEN_TCP", "0"}},
         "fatal when exit from listenUdp() [error] UDP listen error: "},
        {"TCP port in use",
         {{"LISTEN_TCP", std::to_string(busyTcp)}},
         "fatal when exit from listenTcp() cannot listen on "},
        {"negative TCP port",
         {{"LISTEN_TCP", "-1"}},
         "fatal when exit from listenTcp() cannot listen on ':-1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = c.env;
        env["WEXA_TARGETS"] = "udp://127.0.0.1:9";
        // Fills in the UDP port only where the case has not set one: the first case keeps the held
        // port, the two TCP cases get the fixture's usable port, so that only their TCP listener
        // fails.
        env.try_emplace("LISTEN_UDP", std::to_string(udpPort));
        env["API_PORT"] = std::to_string(apiPort);
        env["API_IP"] = "127.0.0.1";
        // The process is built directly from the case's settings and its exit awaited, since here
        // ending by itself with code 1 is the expected result.
        ProxyProcess p{{}, env};
        const auto status = p.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        EXPECT_THAT(p.Stderr(), HasSubstr(c.fatal));
        EXPECT_THAT(p.Stdout(), HasSubstr("\tDebug info at"));  // after the summary
    }
    ::close(heldTcp);
}

TEST_P(RelayTest, StopDeliversEveryAcceptedPacketAndLeasesReturnToZero) {
    TcpSink sink;
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", sink.Port())}});
    constexpr int packets = 300;
    for (int k = 0; k < packets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("flow-{:04}", k)));
    }
    // UDP may drop datagrams before the proxy reads them, so the test goes on with the count the
    // proxy reports and requires only that it is above 0, not that it is 300.
    const auto received = waitFigure("ReceivedPackets", packets);
    ASSERT_GT(received, 0);
    proxy->Signal(SIGTERM);
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    // Every packet the proxy counted as received reached the target before the exit.
    EXPECT_TRUE(sink.WaitFor(static_cast<std::size_t>(received)));
    // Equality also rules out duplicates: the sink must hold exactly as many packets as were
    // counted, no more.
    EXPECT_EQ(sink.Packets().size(), static_cast<std::size_t>(received));
}

TEST_P(RelayTest, LeasesReturnToZeroAfterTraffic) {
    UdpSink sink;
    TcpSink mirror;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("tcp://127.0.0.1:{}", mirror.Port())}});
    for (int k = 0; k < 50; ++k) {
        // The lengths run from 10 to 10 + 49 * 40 = 1970 bytes, so the buffers have to serve small
        // and larger packets in one run.
        ASSERT_TRUE(SendUdp(udpPort, std::string(static_cast<std::size_t>(10 + k * 40), 'z')));
    }
    ASSERT_TRUE(sink.WaitFor(50));
    ASSERT_TRUE(mirror.WaitFor(50));
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(waitFigure("BytesInLease", 0), 0);
    const auto doc = statsDoc();
    // Takes the text from the SlabsLeased key up to its first closing brace, so that numbers
    // elsewhere in the document cannot match. A value such as ": 3" fails the check and ": 0"
    // passes. If the key is absent, substr() throws and the test fails.
    const auto leased = doc.substr(doc.find("\"SlabsLeased\""));
    EXPECT_THAT(leased.substr(0, leased.find('}')), Not(::testing::ContainsRegex(": [1-9]")))
        << "a size class still has buffers leased";
    stopAndExpectCleanExit();
}

}  // namespace
}  // namespace wexa::testing
