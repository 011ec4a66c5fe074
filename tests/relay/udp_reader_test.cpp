// The reader loop with both receive shapes (recvfrom a datagram, recvmmsg a batch), on a socket
// of its own and on one the service manager handed over: every datagram reaches the target
// with its own sender as origin, and the stop ends the loop however it waits.

#include "relay/udp_reader.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sockaddr.hpp"
#include "packet/reader_cache.hpp"
#include "relay/relay_fixture.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/udp_batch.hpp"
#include "relay/udp_socket.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using testing::waitLimit;

struct readerCase {
    const char* name;
    bool batch;       // recvmmsg (the fast path's batch), else recvfrom
    bool handedOver;  // a socket from the service manager, woken through an eventfd
};

const readerCase readerCases[] = {
    {"RecvfromOwnSocket", false, false},
    {"RecvfromHandedOver", false, true},
    {"RecvmmsgOwnSocket", true, false},
    {"RecvmmsgHandedOver", true, true},
};

// One datagram to 127.0.0.1:port from a socket bound to origin (an address of 127.0.0.0/8).
void sendFrom(const std::string& origin, std::uint16_t port, const std::string& bytes) {
    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(sock.Valid());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, origin.c_str(), &from.sin_addr), 1);
    ASSERT_EQ(::bind(sock.Get(), AsSockaddr(from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(sock.Get(), bytes.data(), bytes.size(), 0, AsSockaddr(to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
}

class UdpReaderTest : public RelayFixture, public ::testing::WithParamInterface<readerCase> {
protected:
    void TearDown() override {
        stopReader();
        relays.reset();
        RelayFixture::TearDown();
    }

    // After configure: a reader of the case's shape on the case's kind of socket, not yet run.
    void makeReader() {
        relays = std::make_unique<splitterT>(ioc, settings);
        relays->run(config->GetTargetCount());
        const auto port = testing::FreeUdpPort();
        listenPort = port;
        const auto addr = fmt::format(":{}", port);
        tally = processTallies.port("udp", port);
        readerCache& cache = readerCache::Make();
        std::unique_ptr<udpShape> shape;
        if (GetParam().batch) {
            shape = std::make_unique<udpBatch>(*relays, cache, *tally);
        } else {
            shape = std::make_unique<udpSingle>(addr, *relays, cache, *tally);
        }
        UniqueFd fd;
        UniqueFd waker;
        if (GetParam().handedOver) {
            fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd.Get(), AsSockaddr(sin), sizeof sin), 0);
            waker.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            ASSERT_TRUE(waker.Valid());
        } else {
            auto opened = OpenUdpSocket(addr, false, defaultUdpReceiveBuffer);
            ASSERT_TRUE(opened) << opened.error().Text();
            fd = std::move(*opened);
        }
        readerFd = fd.Get();
        auto sock = std::make_unique<udpSocket>(addr, std::move(fd), false, defaultUdpReceiveBuffer,
                                                *tally, 0, std::move(waker));
        reader = std::make_unique<udpReader>(ctx, addr, std::move(sock), std::move(shape), cache,
                                             *tally);
    }

    void startReader() {
        readerThread = std::thread{[this] {
            reader->run();
            ended.set_value();
        }};
    }

    // Asks the reader to stop; true when its loop ended within the wait. One that does not is
    // freed by a shutdown of its socket, so that the test ends either way.
    bool stopReader() {
        if (!readerThread.joinable()) {
            return true;
        }
        ctx.Cancel();
        const bool stopped = endedFuture.wait_for(waitLimit) == std::future_status::ready;
        if (!stopped) {
            ::shutdown(readerFd, SHUT_RDWR);
        }
        readerThread.join();
        return stopped;
    }

    StopToken ctx;
    std::unique_ptr<splitterT> relays;
    std::shared_ptr<portTally> tally;
    std::uint16_t listenPort = 0;
    int readerFd = -1;
    std::unique_ptr<udpReader> reader;
    std::thread readerThread;
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
};

// Datagrams from three senders, the first ones already queued when the reader starts (so a
// batch takes them in one receive) and the rest sent while it waits: the target gets each
// once, in order, with its own sender's address as origin. Then the stop, while the reader
// waits on an empty socket, ends the loop and closes the socket.
TEST_P(UdpReaderTest, DeliversEveryDatagramWithItsOriginAndStopsWhenAsked) {
    testing::UdpSink sink;
    configure({fmt::format("udp://127.0.0.1:{}", sink.Port())});
    makeReader();
    const auto receivedBefore = tally->received.Packets();
    const std::vector<std::string> origins{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::string> want;
    const auto sendRound = [&](int round, int count) {
        for (int k = 0; k < count; ++k) {
            const auto& origin = origins[static_cast<std::size_t>(k) % origins.size()];
            const auto payload = fmt::format("round {} packet {}", round, k);
            sendFrom(origin, listenPort, payload);
            want.push_back(rev1(origin, payload));
        }
    };
    sendRound(1, 20);
    startReader();
    ASSERT_TRUE(sink.WaitFor(want.size())) << capturedLog();
    sendRound(2, 10);
    ASSERT_TRUE(sink.WaitFor(want.size())) << capturedLog();

    std::vector<std::string> got;
    for (const auto& p : sink.Packets()) {
        got.push_back(p.bytes);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(tally->received.Packets() - receivedBefore, want.size());

    EXPECT_TRUE(stopReader()) << "the stop did not end the reader";
    EXPECT_EQ(tally->inodes[0].load(), 0U) << "the socket is still open";
}

INSTANTIATE_TEST_SUITE_P(Shapes, UdpReaderTest, ::testing::ValuesIn(readerCases),
                         [](const auto& param) { return std::string{param.param.name}; });

}  // namespace
}  // namespace wexa
