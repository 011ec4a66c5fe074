// The built proxy with UDP_FAST_PATH and UDP_READERS: the source port a target sees, the
// rotation shared by the readers of a port, a target that refuses and comes back, the stop
// under load with two readers, and the envelopes of a mirror group coming back to their reader.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// Sockets of a test sender, each on a port of its own and connected to the proxy's UDP port.
// SO_REUSEPORT gives each to one of the port's readers, by the sender's address and port.
class udpSenders {
public:
    udpSenders(std::size_t n, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (std::size_t i = 0; i < n; ++i) {
            UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
            if (!sock.Valid() ||
                ::connect(sock.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                throw std::runtime_error("udp sender: cannot connect");
            }
            socks.push_back(std::move(sock));
        }
    }

    // One datagram from the k-th socket, taken in turn.
    bool Send(std::size_t k, std::string_view bytes) {
        return ::send(socks.at(k % socks.size()).Get(), bytes.data(), bytes.size(), 0) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    std::vector<UniqueFd> socks;
};

// Threads that send datagrams to the port from 8 sockets each, a little paced, until Stop().
class udpBlast {
public:
    udpBlast(int threadCount, std::uint16_t port) {
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([this, t, port] {
                udpSenders senders{8, port};
                for (std::size_t k = 0; running.load() && k < 10'000'000; ++k) {
                    senders.Send(k, fmt::format("load-{}-{:07}", t, k));
                    if (k % 32 == 31) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
            });
        }
    }
    udpBlast(const udpBlast&) = delete;
    udpBlast& operator=(const udpBlast&) = delete;
    ~udpBlast() { Stop(); }

    void Stop() {
        running = false;
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
};

std::set<std::string> sourcesOf(const PacketCollector& sink) {
    std::set<std::string> from;
    for (const auto& p : sink.Packets()) {
        from.insert(p.from);
    }
    return from;
}

std::vector<std::string> bytesOf(const PacketCollector& sink) {
    std::vector<std::string> out;
    for (const auto& p : sink.Packets()) {
        out.push_back(p.bytes);
    }
    return out;
}

// No size class has a buffer leased.
void expectNoSlabsLeased(const std::string& doc) {
    const auto leased = doc.substr(doc.find("\"SlabsLeased\""));
    EXPECT_THAT(leased.substr(0, leased.find('}')), Not(::testing::ContainsRegex(": [1-9]")))
        << "a size class still has buffers leased";
}

class FastPathTest : public ProxyFixture {};

// The one difference a target sees: on the fast path its packets come from one source port per
// reader, on the default path from a new one per packet. The summary names the fast path and
// the readers only when they are set.
TEST_F(FastPathTest, TargetsSeeOneSourcePortPerReaderOnlyOnTheFastPath) {
    struct Case {
        const char* name;
        Environment env;
        std::size_t senders;
        std::size_t ports;  // the source ports the target sees; 0: one a packet (nearly)
        bool fastLine;
        bool readersLine;
    };
    const Case cases[] = {
        {"default", {}, 1, 0, false, false},
        {"fast path", {{"UDP_FAST_PATH", "1"}}, 1, 1, true, false},
        // Many senders, so that both readers get some.
        {"fast path, 2 readers", {{"UDP_FAST_PATH", "1"}, {"UDP_READERS", "2"}}, 32, 2, true, true},
        {"2 readers", {{"UDP_READERS", "2"}}, 32, 0, false, true},
    };
    constexpr std::size_t packets = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSink sink;
        Environment env = c.env;
        env["WEXA_TARGETS"] = fmt::format("udp://127.0.0.1:{}", sink.Port());
        start(env);
        udpSenders senders{c.senders, udpPort};
        for (std::size_t k = 0; k < packets; ++k) {
            ASSERT_TRUE(senders.Send(k, fmt::format("port-{:02}", k)));
        }
        ASSERT_TRUE(sink.WaitFor(packets)) << sink.Packets().size() << proxy->Stderr();
        const auto ports = sourcesOf(sink).size();
        if (c.ports == 0) {
            // A port closed may come back for a later packet, rarely.
            EXPECT_GT(ports, packets / 2);
        } else {
            EXPECT_EQ(ports, c.ports);
        }
        EXPECT_EQ(proxy->Stdout().find(
                      "\tUDP fast path: batched reads and sends, one source port per reader\n") !=
                      std::string::npos,
                  c.fastLine);
        EXPECT_EQ(proxy->Stdout().find("\tUDP readers per port: 2\n") != std::string::npos,
                  c.readersLine);
        stopAndExpectCleanExit();
    }
}

// A mirror group on the fast path, UDP or TCP: every packet reaches both groups, the UDP
// targets in the order sent, and every envelope goes back to its reader's cache, those of the
// TCP sends from the io thread too. Bursts, so that reads come in batches.
TEST_F(FastPathTest, MirrorGetsEveryPacketAndEveryEnvelopeComesBack) {
    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP mirror" : "UDP mirror");
        UdpSink mainSink;
        UdpSink udpMirror;
        TcpSink tcpMirror;
        PacketCollector& mirror = overTcp ? static_cast<PacketCollector&>(tcpMirror)
                                          : static_cast<PacketCollector&>(udpMirror);
        start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", mainSink.Port())},
               {"WEXA_MIRROR_TARGETS",
                fmt::format("{}://127.0.0.1:{}", overTcp ? "tcp" : "udp", mirror.Port())},
               {"UDP_FAST_PATH", "1"}});
        constexpr int packets = 200;
        std::vector<std::string> want;
        udpSenders sender{1, udpPort};
        for (int k = 0; k < packets; ++k) {
            const auto payload = fmt::format("mirrored-{:03}", k);
            want.push_back(Rev1Packet("127.0.0.1", payload));
            ASSERT_TRUE(sender.Send(0, payload));
            if (k % 20 == 19) {
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(mainSink.WaitFor(packets)) << mainSink.Packets().size();
        ASSERT_TRUE(mirror.WaitFor(packets)) << mirror.Packets().size() << proxy->Stderr();
        EXPECT_EQ(bytesOf(mainSink), want);
        auto mirrored = bytesOf(mirror);
        if (overTcp) {
            // Each TCP packet is a connection of its own, and the sink ends them in the order
            // they close.
            std::sort(mirrored.begin(), mirrored.end());
        }
        EXPECT_EQ(mirrored, want);
        EXPECT_EQ(waitFigure("SentPackets", 2 * packets), 2 * packets);
        EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
        EXPECT_EQ(waitFigure("BytesInLease", 0), 0);
        const auto doc = statsDoc();
        EXPECT_EQ(statFigure(doc, "ReceivedPackets"), packets);
        EXPECT_EQ(statFigure(doc, "SendErrors"), 0);
        expectNoSlabsLeased(doc);
        stopAndExpectCleanExit();
    }
}

// Tests with two readers on the UDP port, in both UDP modes.
class UdpReadersTest : public InUdpModes<ProxyFixture> {};
INSTANTIATE_TEST_SUITE_P(UdpModes, UdpReadersTest, ::testing::ValuesIn(udpModes), UdpModeName);

// Packet k of the port goes to target k mod 3, whichever reader read it. From one socket all
// go through one reader, in the order sent; from many they take both readers, and the split
// is still exact.
TEST_P(UdpReadersTest, RotationStaysStrictAcrossTwoReaders) {
    struct Case {
        int packets;
        std::size_t senders;
        std::array<std::size_t, 3> want;
    };
    const Case cases[] = {
        {1, 1, {1, 0, 0}},  {2, 1, {1, 1, 0}},         {3, 1, {1, 1, 1}},
        {10, 1, {4, 3, 3}}, {300, 1, {100, 100, 100}}, {320, 32, {107, 107, 106}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} packets from {} sockets", c.packets, c.senders));
        UdpSink first;
        UdpSink second;
        UdpSink third;
        const std::array<UdpSink*, 3> sinks{&first, &second, &third};
        start({{"WEXA_TARGETS",
                fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{},udp://127.0.0.1:{}",
                            first.Port(), second.Port(), third.Port())},
               {"UDP_READERS", "2"}});
        udpSenders senders{c.senders, udpPort};
        for (int k = 0; k < c.packets; ++k) {
            ASSERT_TRUE(senders.Send(static_cast<std::size_t>(k), fmt::format("turn-{:03}", k)));
            if (k % 50 == 49) {
                std::this_thread::sleep_for(2ms);
            }
        }
        EXPECT_EQ(waitFigure("SentPackets", c.packets), c.packets) << proxy->Stderr();
        for (std::size_t t = 0; t < sinks.size(); ++t) {
            SCOPED_TRACE(t);
            EXPECT_TRUE(sinks.at(t)->WaitFor(c.want.at(t)));
            EXPECT_EQ(sinks.at(t)->Packets().size(), c.want.at(t));
            if (c.senders == 1) {
                std::vector<std::string> want;
                for (auto k = static_cast<int>(t); k < c.packets; k += 3) {
                    want.push_back(Rev1Packet("127.0.0.1", fmt::format("turn-{:03}", k)));
                }
                EXPECT_EQ(bytesOf(*sinks.at(t)), want);
            }
        }
        EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
        const auto doc = statsDoc();
        EXPECT_EQ(statFigure(doc, "ReceivedPackets"), c.packets);
        EXPECT_EQ(statFigure(doc, "SentPackets"), c.packets);
        EXPECT_EQ(statFigure(doc, "SendErrors"), 0);
        stopAndExpectCleanExit();
    }
}

// A UDP target with nothing bound (the kernel answers with port unreachable) beside a live
// one: the live one gets its every packet, nothing is counted as failed, and once a sink binds
// the dead port it gets its share again.
TEST_P(UdpReadersTest, TargetThatRefusesLosesNothingForTheOthersAndTakesItsShareWhenBack) {
    const auto deadPort = FreeUdpPort();
    UdpSink live;
    start({{"WEXA_TARGETS",
            fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{}", deadPort, live.Port())},
           {"UDP_READERS", "2"}});
    udpSenders sender{1, udpPort};
    constexpr int round = 40;
    const auto sendRound = [&](int from) {
        for (int k = from; k < from + round; ++k) {
            ASSERT_TRUE(sender.Send(0, fmt::format("refused-{:02}", k)));
            if (k % 10 == 9) {
                std::this_thread::sleep_for(2ms);  // a flow, so the refusals come between packets
            }
        }
    };
    const auto expectEveryOther = [](const PacketCollector& sink, int from, int to) {
        std::vector<std::string> want;
        for (int k = from + 1; k < to; k += 2) {
            want.push_back(Rev1Packet("127.0.0.1", fmt::format("refused-{:02}", k)));
        }
        EXPECT_EQ(bytesOf(sink), want);
    };

    sendRound(0);
    ASSERT_TRUE(live.WaitFor(round / 2)) << proxy->Stderr();
    EXPECT_EQ(waitFigure("SentPackets", round), round) << proxy->Stderr();
    expectEveryOther(live, 0, round);
    EXPECT_EQ(statFigure(statsDoc(), "SendErrors"), 0);
    EXPECT_FALSE(proxy->WaitExit(0ms).has_value());

    UdpSink back{IpFamily::v4, deadPort};
    sendRound(round);
    ASSERT_TRUE(back.WaitFor(round / 2)) << proxy->Stderr();
    ASSERT_TRUE(live.WaitFor(round));
    std::vector<std::string> wantBack;
    for (int k = round; k < 2 * round; k += 2) {
        wantBack.push_back(Rev1Packet("127.0.0.1", fmt::format("refused-{:02}", k)));
    }
    EXPECT_EQ(bytesOf(back), wantBack);
    expectEveryOther(live, 0, 2 * round);
    EXPECT_EQ(waitFigure("SentPackets", 2 * round), 2 * round);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    const auto doc = statsDoc();
    EXPECT_EQ(statFigure(doc, "ReceivedPackets"), 2 * round);
    EXPECT_EQ(statFigure(doc, "SendErrors"), 0);
    stopAndExpectCleanExit();
}

// Two readers, each with senders of its own, stopped mid-stream: every packet either reader
// counted as received was sent, and reached the sink (or the sink's own full socket dropped
// it, which the kernel counts); nothing was left in flight.
TEST_P(UdpReadersTest, StopUnderLoadSendsEveryPacketEitherReaderRead) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())}, {"UDP_READERS", "2"}});
    udpBlast blast{2, udpPort};
    // The load has reached the proxy, however fast this machine forwards it.
    const auto first = waitFigureAtLeast("ReceivedPackets", 500);
    ASSERT_GE(first, 500) << proxy->Stderr();
    proxy->Signal(SIGTERM);
    const auto status = proxy->WaitExit();
    blast.Stop();
    ASSERT_TRUE(status.has_value()) << proxy->Stderr();
    EXPECT_EQ(status->code, 0) << proxy->Stderr();

    const auto counters = ExitCountersOf(proxy->Stderr());
    ASSERT_TRUE(counters.has_value()) << proxy->Stderr();
    EXPECT_GE(counters->received, first);
    EXPECT_EQ(counters->receiveErrors, 0);
    EXPECT_EQ(counters->sendErrors, 0);
    EXPECT_EQ(counters->sent, counters->received);
    const auto atSink = WaitArrivedOrDropped(sink, counters->received);
    EXPECT_EQ(atSink + UdpDrops(sink.Port()), counters->received)
        << "at the sink " << atSink << ", dropped by its socket " << UdpDrops(sink.Port());
    EXPECT_THAT(proxy->Stderr(), Not(HasSubstr("still in flight")));
}

}  // namespace
}  // namespace wexa::testing
