#include "relay/udp_batch.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sockaddr.hpp"
#include "packet/reader_cache.hpp"
#include "relay/relay_fixture.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "stats/figures.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using ::testing::HasSubstr;

class UdpBatchTest : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        listening.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listening.Get(), AsSockaddr(sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        ASSERT_EQ(::getsockname(listening.Get(), AsSockaddr(sin), &len), 0);
        port = ntohs(sin.sin_port);
    }

    void TearDown() override {
        held.reset();
        relays.reset();
        RelayFixture::TearDown();
    }

    // After configure: the groups' relays and a reader's batch on this thread, with a cache
    // of its own.
    udpBatch& makeBatch() {
        relays = std::make_unique<splitterT>(ioc, settings);
        relays->run(config->GetTargetCount());
        readerCache& cache = readerCache::Make();
        cache.Enter();
        held = std::make_unique<udpBatch>(*relays, cache, *processTallies.port("udp", port));
        return *held;
    }

    // Queues the packets on the listening socket, then carries them through as one batch.
    void batchOf(udpBatch& into, const std::vector<std::string>& packets) {
        for (const auto& p : packets) {
            ASSERT_TRUE(testing::SendUdp(port, p));
        }
        const int n = into.Receive(listening.Get(), 0);
        ASSERT_EQ(n, static_cast<int>(packets.size()));
        into.Forward(n, false);
    }

    bool waitNothingInLease() {
        for (int i = 0; i < 500; ++i) {
            if (EnvelopesInLease() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return false;
    }

    UniqueFd listening;
    std::uint16_t port = 0;
    std::unique_ptr<splitterT> relays;
    std::unique_ptr<udpBatch> held;
};

// A batch keeps each group's rotation and each target's order. A message the system refuses
// at once (a broadcast address without SO_BROADCAST) stops sendmmsg there: it is counted as
// that target's send error, and the messages behind it still go out. A TCP mirror completes
// its shares on the io thread, which give the envelopes back to the reader's cache.
TEST_F(UdpBatchTest, RotationOrderAndAFailingMessageInTheMiddle) {
    testing::UdpSink first;
    testing::UdpSink third;
    testing::TcpSink mirror;
    const auto refusedUrl = std::string{"udp://255.255.255.255:9"};
    configure({fmt::format("udp://127.0.0.1:{}", first.Port()), refusedUrl,
               fmt::format("udp://127.0.0.1:{}", third.Port())},
              {fmt::format("tcp://127.0.0.1:{}", mirror.Port())});
    udpBatch& batch = makeBatch();
    const auto portCounts = processTallies.port("udp", port);
    const auto before = PacketCounts(*stats);

    std::vector<std::string> packets;
    for (int k = 0; k < 10; ++k) {
        packets.push_back(fmt::format("packet-{}", k));
    }
    packets.insert(packets.begin() + 4, "no");  // refused: too short, takes no turn
    batchOf(batch, packets);
    packets.erase(packets.begin() + 4);

    ASSERT_TRUE(mirror.WaitFor(10));
    ASSERT_TRUE(first.WaitFor(4));
    ASSERT_TRUE(third.WaitFor(3));
    const auto got = [](const testing::PacketCollector& sink) {
        std::vector<std::string> out;
        for (const auto& p : sink.Packets()) {
            out.push_back(p.bytes.substr(8));
        }
        return out;
    };
    EXPECT_EQ(got(first),
              (std::vector<std::string>{packets[0], packets[3], packets[6], packets[9]}));
    EXPECT_EQ(got(third), (std::vector<std::string>{packets[2], packets[5], packets[8]}));
    // Each TCP share is a connection of its own: the sink completes them in the order they
    // close, not in the order they were made.
    auto mirrored = got(mirror);
    std::sort(mirrored.begin(), mirrored.end());
    EXPECT_EQ(mirrored, packets);
    EXPECT_EQ(first.Packets().front().bytes.substr(0, 8), rev1("127.0.0.1", ""));

    EXPECT_TRUE(waitNothingInLease());
    const auto after = PacketCounts(*stats);
    EXPECT_EQ(after.ReceivedPackets - before.ReceivedPackets, 11U);
    EXPECT_EQ(after.SentPackets - before.SentPackets, 4U + 3U + 10U);
    EXPECT_EQ(stats->SendErrors.load(), 3U);
    EXPECT_EQ(processTallies.target("main", refusedUrl, "udp")->errors.load(), 3U);
    EXPECT_EQ(portCounts->received.packets.load(), 11U);
    EXPECT_THAT(capturedLog(), HasSubstr("cannot Write() to UDP receiver: "
                                         "'255.255.255.255:9': write udp 255.255.255.255:9: "));
    EXPECT_THAT(capturedLog(),
                HasSubstr("cannot Analyze() packet: invalid packet with length < 4"));
}

// The only UDP target gets a connected socket. While nothing listens there, the system's
// "port unreachable" answers come back as failures of the next sends on that socket: each such
// send is tried once more, so nothing is counted or logged as failed (as with a fresh or an
// unconnected socket), and once the target listens again it gets every packet.
TEST_F(UdpBatchTest, SoleTargetThatRefusesCostsNoErrorsAndGetsEverythingWhenBack) {
    const auto deadPort = testing::FreeUdpPort();
    configure({fmt::format("udp://127.0.0.1:{}", deadPort)});
    udpBatch& batch = makeBatch();
    const auto before = PacketCounts(*stats);
    std::vector<std::string> packets;
    for (int k = 0; k < 20; ++k) {
        packets.push_back(fmt::format("packet-{}", k));
    }
    for (int round = 0; round < 3; ++round) {
        batchOf(batch, packets);
    }
    EXPECT_EQ(stats->SendErrors.load(), 0U) << capturedLog();
    EXPECT_EQ(PacketCounts(*stats).SentPackets - before.SentPackets, 60U);

    testing::UdpSink back{testing::IpFamily::v4, deadPort};
    batchOf(batch, packets);
    ASSERT_TRUE(back.WaitFor(packets.size()));
    EXPECT_EQ(back.Packets().size(), packets.size());
    EXPECT_EQ(back.Packets().back().bytes.substr(8), packets.back());
    EXPECT_EQ(stats->SendErrors.load(), 0U) << capturedLog();
    EXPECT_TRUE(waitNothingInLease());
}

// A share that throws on its way into the batch (here the PACKIND character it prints, whose
// writer fails) costs that share only: its ticket completes it as the exception leaves, the
// packet's other share and the batch's other packets go out, and nothing stays in lease.
TEST_F(UdpBatchTest, AShareThatThrowsMidBatchStillCompletesItsTicket) {
    testing::UdpSink main;
    testing::UdpSink mirror;
    configure({fmt::format("udp://127.0.0.1:{}", main.Port())},
              {fmt::format("udp://127.0.0.1:{}", mirror.Port())});
    cfg->PacketsIndicator = true;
    udpBatch& batch = makeBatch();
    int printed = 0;
    SetOutWriter([&printed](std::string_view) {
        if (++printed == 4) {  // the second packet's mirror share
            throw std::runtime_error("the terminal is gone");
        }
    });
    batchOf(batch, {"packet-0", "packet-1", "packet-2"});
    SetOutWriter([](std::string_view) {});

    EXPECT_TRUE(waitNothingInLease()) << "in lease: " << EnvelopesInLease();
    ASSERT_TRUE(main.WaitFor(3));
    ASSERT_TRUE(mirror.WaitFor(2));
    EXPECT_EQ(mirror.Packets().size(), 2U);
    EXPECT_EQ(mirror.Packets().back().bytes.substr(8), "packet-2");
    EXPECT_THAT(capturedLog(), HasSubstr("sender ended by an exception: the terminal is gone"));
}

// The stop wakes a waiting receive with datagrams of no bytes: they are not packets.
TEST_F(UdpBatchTest, EmptyDatagramsOfTheStopAreNotPackets) {
    testing::UdpSink sink;
    configure({fmt::format("udp://127.0.0.1:{}", sink.Port())});
    udpBatch& batch = makeBatch();
    const auto before = PacketCounts(*stats);
    ASSERT_TRUE(testing::SendUdp(port, "a packet"));
    ASSERT_TRUE(testing::SendUdp(port, ""));
    const int n = batch.Receive(listening.Get(), 0);
    ASSERT_EQ(n, 2);
    batch.Forward(n, true);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(PacketCounts(*stats).ReceivedPackets - before.ReceivedPackets, 1U);
    EXPECT_THAT(capturedLog(), ::testing::Not(HasSubstr("cannot Analyze()")));
    EXPECT_TRUE(waitNothingInLease());
}

}  // namespace
}  // namespace wexa
