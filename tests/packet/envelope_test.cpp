/*
 * Follows an Envelope from a received packet to its release. Analyze reads the incoming header,
 * FillUpdatedHeader then builds an 8-byte revision 1 header with the origin address, and WriteTo
 * sends header and payload as one block. Analyze has to come before FillUpdatedHeader, and sndNeed
 * has to be set before any send finishes, because the last finished send gives the envelope back.
 * The socket tests compare what a peer really receives, and the fixture checks after each test
 * that no envelope is still leased.
 */
#include "packet/envelope.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packet/pool_stats_fixture.hpp"

namespace wexa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking ints lets characters and numbers stand in one list. Each value is cut to its low 8 bits.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts up from first and wraps after 255, so payloadOf(100, 1) is 1 to 100. Lost or reordered
// pieces show up in a comparison unless they shift the data by a multiple of 256.
Bytes payloadOf(std::size_t n, std::uint8_t first = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; i++) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Joins the two parts in the order in which WriteTo puts them on a socket.
Bytes emitted(const Envelope& e) {
    const auto h = e.HeaderBytes();
    const auto p = e.Payload();
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Both markers are accepted as revision 1 on input, but only the one ending in 'A' is emitted.
const Bytes wexa = bytesOf({'W', 'E', 'X', 'A'});
const Bytes wex1 = bytesOf({'W', 'E', 'X', 0x01});

class EnvelopeTest : public PoolStatsFixture {
protected:
    void TearDown() override {
        // Leases held in local variables have ended by now, since the test body has returned.
        EXPECT_EQ(counted.EnvelsInLease.load(), 0) << "an envelope was not released";
        PoolStatsFixture::TearDown();
    }
    // The owner releases the envelope at scope end, also when a failed ASSERT leaves the test
    // early.
    static EnvelopeLease lease(const Bytes& packet) {
        return EnvelopeLease{NewEnvelopeWithData(packet)};
    }
};

TEST_F(EnvelopeTest, RewritesHeaderToRevision1WithOrigin) {
    const Bytes from10005 = bytesOf({10, 0, 0, 5});
    const Bytes body = payloadOf(100, 1);  // first byte is not 'W'
    struct Case {
        const char* name;
        Bytes packet;
        Bytes rcvdFrom;
        // Unset means success is expected. When it is set, wantOut is not looked at.
        std::optional<std::string> wantErr;
        Bytes wantOut;
    };
    // The start of the packet decides. Without the WEX marker all of it is payload and the origin
    // is the sender: the last four bytes of an IPv4-mapped address, or zeros if it has no IPv4
    // form. A revision 1 packet keeps the origin it carries, whatever the sender is. Four bytes
    // are enough without a marker, but a revision 1 packet needs eight, so one with just an origin
    // and no payload passes.
    const Case cases[] = {
        {"no header: sender's address in front", body, from10005, {}, wexa + from10005 + body},
        {"no header, 4 bytes",
         bytesOf({1, 2, 3, 4}),
         from10005,
         {},
         wexa + from10005 + bytesOf({1, 2, 3, 4})},
        {"no header, sender without IPv4 form", body, {}, {}, wexa + bytesOf({0, 0, 0, 0}) + body},
        {"no header, sender ::ffff:10.0.0.5",
         body,
         bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}),
         {},
         wexa + from10005 + body},
        {"no header, sender ::1",
         body,
         bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         {},
         wexa + bytesOf({0, 0, 0, 0}) + body},
        {"rev.1 'A' keeps its origin",
         wexa + bytesOf({192, 168, 0, 7}) + body,
         from10005,
         {},
         wexa + bytesOf({192, 168, 0, 7}) + body},
        {"rev.1 0x01 is emitted with 'A'",
         wex1 + bytesOf({192, 168, 0, 7}) + body,
         from10005,
         {},
         wexa + bytesOf({192, 168, 0, 7}) + body},
        {"rev.1 with empty payload",
         wex1 + bytesOf({10, 1, 2, 3}),
         from10005,
         {},
         wexa + bytesOf({10, 1, 2, 3})},
        {"3 bytes", bytesOf({1, 2, 3}), from10005, "invalid packet with length < 4", {}},
        {"empty", {}, from10005, "invalid packet with length < 4", {}},
        {"rev.1 marker, 4 bytes",
         wexa,
         from10005,
         "invalid packet with rev.1 header and length < 8",
         {}},
        {"rev.1 marker, 7 bytes",
         wex1 + bytesOf({1, 2, 3}),
         from10005,
         "invalid packet with rev.1 header and length < 8",
         {}},
        {"rev.2",
         bytesOf({'W', 'E', 'X', 2}) + body,
         from10005,
         "incoming header rev. 2 not implemented yet",
         {}},
        {"unknown revision 7",
         bytesOf({'W', 'E', 'X', 7}) + body,
         from10005,
         "invalid header revision number: 7",
         {}},
        {"unknown revision 'B'",
         bytesOf({'W', 'E', 'X', 'B'}) + body,
         from10005,
         "invalid header revision number: 66",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto envel = lease(c.packet);
        // A refusal can come from either step, and the second is skipped once the first has
        // failed, so each row names a single error.
        auto err = envel->Analyze();
        if (!err) {
            err = envel->FillUpdatedHeader(hdrRevision1, c.rcvdFrom);
        }
        if (c.wantErr) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->Text(), *c.wantErr);
            continue;
        }
        ASSERT_FALSE(err) << err->Text();
        EXPECT_EQ(emitted(*envel), c.wantOut);
        // Four marker bytes plus four origin bytes.
        EXPECT_EQ(envel->myHeader.len, 8);
        // The new header is kept apart from the buffer: a packet received with 0x01 still holds
        // 0x01 here, though 'A' is emitted.
        EXPECT_EQ(Bytes(envel->buf->Bytes().begin(), envel->buf->Bytes().end()), c.packet)
            << "the buffer holds the packet as received";
    }
}

TEST_F(EnvelopeTest, ShortPacketLeavesEnvelopeUnchanged) {
    auto envel = lease(bytesOf({'W', 'E', 'X'}));
    // Planted values: had Analyze reset or set either field before checking the length, they would
    // be gone.
    envel->bsonDataOffset = 8;
    envel->origHeader.rev = hdrRevision1;
    ASSERT_TRUE(envel->Analyze());
    EXPECT_EQ(envel->bsonDataOffset, 8);
    EXPECT_EQ(envel->origHeader.rev, hdrRevision1);
}

TEST_F(EnvelopeTest, FillUpdatedHeaderRefusals) {
    const Bytes body = payloadOf(10, 1);
    struct Case {
        const char* name;
        bool analyze;
        headerRevision targetRev;
        std::string wantErr;
    };
    // The first three rows are refused for their target revision alone, as the packet has been
    // analysed. The last has a valid target but skips Analyze.
    const Case cases[] = {
        {"targetRev.0", true, hdrRevision0,
         "deprecated header targetRev.0 cannot be emitted by the proxy"},
        {"targetRev.2", true, hdrRevision2, "emitting header targetRev.2 not implemented yet"},
        {"unknown targetRev", true, 9, "invalid header targetRev value: 9"},
        {"not analysed", false, hdrRevision1, "origHeader was not previously Analyze()'d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto envel = lease(body);
        if (c.analyze) {
            ASSERT_FALSE(envel->Analyze());
        }
        auto err = envel->FillUpdatedHeader(c.targetRev, bytesOf({10, 0, 0, 5}));
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text(), c.wantErr);
        // A refused call must not leave a half-filled header that could be emitted later.
        EXPECT_EQ(envel->myHeader.rev, hdrRevisionNotSet);
    }
}

TEST(PacketHeaderDeathTest, BytesOfAnUnsetOrUnknownRevisionEndsTheProcess) {
    packetHeader h;
    // The statement runs in a child process, so its exit can be checked while this one goes on.
    // The text is matched against the child's stderr.
    EXPECT_EXIT(h.Bytes(), ::testing::ExitedWithCode(1), "header revision number not set");
    h.rev = 7;
    EXPECT_EXIT(h.Bytes(), ::testing::ExitedWithCode(1), "incorrect header revision number: 7");
}

TEST(PacketHeader, BytesByRevision) {
    packetHeader h;
    h.rev = hdrRevision0;
    EXPECT_TRUE(h.Bytes().empty());
    h.rev = hdrRevision1;
    h.len = 0;  // 8 bytes whatever len says
    EXPECT_EQ(h.Bytes().size(), 8u);
    // Revision 2 bytes are returned just as they are stored, with nothing built from the other
    // fields.
    h.rev = hdrRevision2;
    h.rev2bts = bytesOf({1, 2, 3});
    EXPECT_EQ(Bytes(h.Bytes().begin(), h.Bytes().end()), bytesOf({1, 2, 3}));
}

TEST(SetRcvdFrom, KeepsOnlyAnIPv4Form) {
    struct Case {
        const char* text;
        Bytes want;
    };
    const Case cases[] = {
        {"10.0.0.5:8641", bytesOf({10, 0, 0, 5})},
        {"127.0.0.9:1234", bytesOf({127, 0, 0, 9})},  // a fake address as the settings keep it
        {"10.0.0.5:", bytesOf({10, 0, 0, 5})},        // an empty port still splits
        {"[10.0.0.5]:1", bytesOf({10, 0, 0, 5})},
        {"[::ffff:10.0.0.5]:1", bytesOf({10, 0, 0, 5})},
        {"[::1]:1", {}},
        {"[fe80::1%eth0]:1", {}},
        {"::1:80", {}},  // unbracketed host with a colon
        {"10.0.0.5", {}},
        {"garbage", {}},
        {"host.example:80", {}},
        {"010.0.0.5:1", {}},
        {"256.0.0.1:1", {}},
        {":80", {}},
        {"[10.0.0.5:1", {}},
        {"[10.0.0.5]]:1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Envelope e;
        // Starts with an old address in place, so text that yields none must clear it and not
        // merely leave it alone.
        e.rcvdFrom = {1, 2, 3, 4};
        e.rcvdFromLen = 4;
        e.setRcvdFrom(c.text);
        EXPECT_EQ(Bytes(e.RcvdFrom().begin(), e.RcvdFrom().end()), c.want);
    }
}

TEST(SetRcvdFrom, SocketAddressGivesWhatItsTextGives) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8641);
    ASSERT_EQ(::inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr), 1);
    // EXPECT is used because ASSERT needs a function returning void. The port of 1 matches the
    // ":1" in the texts below.
    auto v6 = [](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(1);
        EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1);
        return a;
    };
    const sockaddr_in6 mapped = v6("::ffff:10.0.0.5");
    const sockaddr_in6 loop6 = v6("::1");
    // A Unix socket address has no IPv4 form, so it is paired with the empty text, as is a null
    // pointer.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    struct Case {
        const sockaddr* sa;
        const char* text;
    };
    const Case cases[] = {
        {reinterpret_cast<const sockaddr*>(&v4), "10.0.0.5:8641"},
        {reinterpret_cast<const sockaddr*>(&mapped), "[::ffff:10.0.0.5]:1"},
        {reinterpret_cast<const sockaddr*>(&loop6), "[::1]:1"},
        {reinterpret_cast<const sockaddr*>(&local), ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Envelope fromAddr;
        Envelope fromText;
        // A stale length, which the addresses without an IPv4 form must bring back to zero.
        fromAddr.rcvdFromLen = 4;
        fromAddr.setRcvdFromAddr(c.sa);
        fromText.setRcvdFrom(c.text);
        EXPECT_EQ(Bytes(fromAddr.RcvdFrom().begin(), fromAddr.RcvdFrom().end()),
                  Bytes(fromText.RcvdFrom().begin(), fromText.RcvdFrom().end()));
    }
}

// A file descriptor closed at scope end.
class Fd {
public:
    explicit Fd(int descriptor = -1) : fd{descriptor} {}
    // The source is left with -1, so the descriptor is closed once, by its last owner.
    Fd(Fd&& other) noexcept : fd{std::exchange(other.fd, -1)} {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd; }
    // May be called early to hang up on a peer. The destructor then finds -1 and does nothing.
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd;
};

// Port and address are stored in network byte order, as the socket calls expect.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds fd to 127.0.0.1 port 0 and returns the port given.
std::uint16_t bindLoopback(int fd) {
    // Port 0 makes the kernel choose a free one, which getsockname then reads back, so tests
    // running side by side do not collide.
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// True means that a read will not block. That includes a closed peer, where the read returns 0.
// With 0 ms it only looks and does not wait.
bool readable(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

constexpr std::chrono::seconds deadline{5};

TEST_F(EnvelopeTest, WriteToUdpSendsOneDatagramOfHeaderAndPayload) {
    // 60000 + 8 bytes still fit in a single IPv4 UDP datagram, whose payload may be at most 65507.
    for (const std::size_t size : {std::size_t{100}, std::size_t{60000}}) {
        SCOPED_TRACE(size);
        Fd receiver{::socket(AF_INET, SOCK_DGRAM, 0)};
        const std::uint16_t port = bindLoopback(receiver.get());
        Fd sender{::socket(AF_INET, SOCK_DGRAM, 0)};
        const sockaddr_in to = loopback(port);
        // Connecting a datagram socket fixes its destination, so WriteTo needs nothing but the
        // descriptor. The receiver is already bound, so the datagram waits in its queue without a
        // reading thread.
        ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

        const Bytes body = payloadOf(size, 1);
        auto envel = lease(body);
        envel->setRcvdFrom("10.0.0.5:8641");
        ASSERT_FALSE(envel->Analyze());
        ASSERT_FALSE(envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom()));
        const auto [n, err] = envel->WriteTo(sender.get());
        EXPECT_EQ(err, 0);
        EXPECT_EQ(n, static_cast<std::int64_t>(size + 8));

        ASSERT_TRUE(readable(receiver.get(), deadline));
        // Larger than the datagram expected, so that extra bytes would show in the count and not
        // be cut off.
        Bytes got(70000);
        const ssize_t r = ::recv(receiver.get(), got.data(), got.size(), 0);
        ASSERT_EQ(r, static_cast<ssize_t>(size + 8));
        got.resize(static_cast<std::size_t>(r));
        EXPECT_EQ(got, wexa + bytesOf({10, 0, 0, 5}) + body);
        // Sending header and payload separately would leave a second datagram waiting here.
        EXPECT_FALSE(readable(receiver.get(), std::chrono::milliseconds{0})) << "one datagram";
    }
}

// Reads fd to end of stream (bounded by the deadline) on its own thread.
Bytes readToEnd(int fd) {
    Bytes all;
    std::array<std::uint8_t, 4096> chunk{};
    // The time is checked before each wait, and one wait may itself last the whole deadline, so
    // the loop ends after about 10 seconds at worst.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until && readable(fd, deadline)) {
        const ssize_t r = ::read(fd, chunk.data(), chunk.size());
        // Zero is the end of the stream and a negative value an error. Either way the caller sees
        // what came so far and compares it.
        if (r <= 0) {
            break;
        }
        all.insert(all.end(), chunk.begin(), chunk.begin() + r);
    }
    return all;
}

// A connected TCP pair on 127.0.0.1: {writer, reader}.
std::pair<Fd, Fd> tcpPair() {
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    const std::uint16_t port = bindLoopback(listener.get());
    // With a backlog the kernel completes the connection before accept is called, so one thread
    // can do connect and accept in turn.
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    Fd writer{::socket(AF_INET, SOCK_STREAM, 0)};
    const sockaddr_in to = loopback(port);
    EXPECT_EQ(::connect(writer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    Fd reader{::accept(listener.get(), nullptr, nullptr)};
    return {std::move(writer), std::move(reader)};
}

std::pair<Fd, Fd> unixStreamPair() {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
    return {Fd{fds[0]}, Fd{fds[1]}};
}

TEST_F(EnvelopeTest, WriteToStreamWritesTheWholeBlock) {
    // Larger than the socket buffers, so that the peer must read while the write goes on.
    const Bytes body = payloadOf(60000, 3);
    for (auto makePair : {tcpPair, unixStreamPair}) {
        auto [writer, reader] = makePair();
        ASSERT_GE(writer.get(), 0);
        ASSERT_GE(reader.get(), 0);
        const int small = 4096;
        ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        Bytes got;
        // The thread gets only the number. reader stays the owner and is closed after the join.
        std::thread peer{[&got, fd = reader.get()] { got = readToEnd(fd); }};

        auto envel = lease(wex1 + bytesOf({192, 168, 0, 7}) + body);
        ASSERT_FALSE(envel->Analyze());
        // No sender address is needed here, because the packet carries its own origin.
        ASSERT_FALSE(envel->FillUpdatedHeader(hdrRevision1, {}));
        const auto [n, err] = envel->WriteTo(writer.get());
        // Closing the writer is what gives the peer its end of stream. Joining first would leave
        // it waiting until its deadline.
        writer.reset();
        peer.join();
        EXPECT_EQ(err, 0);
        EXPECT_EQ(n, static_cast<std::int64_t>(body.size() + 8));
        EXPECT_EQ(got, wexa + bytesOf({192, 168, 0, 7}) + body);
    }
}

TEST_F(EnvelopeTest, WriteToStreamCarriesOnAfterInterruptedAndPartialWrites) {
    // Signals without SA_RESTART cut the blocked sendmsg short (a partial count, or EINTR when
    // nothing went yet); the block must still arrive whole and in order.
    struct sigaction onSignal {};
    // The handler does nothing but has to exist: by default SIGUSR1 ends the process, and an
    // ignored signal would not interrupt the call.
    onSignal.sa_handler = [](int) {};
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &onSignal, &before), 0);

    // The 8 header bytes bring the block to exactly the maximum packet size, far more than the
    // small send buffer set below, so the write blocks many times.
    const Bytes body = payloadOf(static_cast<std::size_t>(maxPacketSize) - 8, 5);
    auto [writer, reader] = unixStreamPair();
    const int small = 2048;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes got;
    std::thread peer{[&got, fd = reader.get()] { got = readToEnd(fd); }};
    std::atomic<bool> written{false};
    // pthread_self is evaluated here, in the test's thread, so the signals reach the thread that
    // writes and not the interrupter itself.
    std::thread interrupter{[&written, target = ::pthread_self()] {
        while (!written.load()) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds{50});  // pacing, not a wait
        }
    }};

    auto envel = lease(body);
    ASSERT_FALSE(envel->Analyze());
    ASSERT_FALSE(envel->FillUpdatedHeader(hdrRevision1, bytesOf({10, 0, 0, 5})));
    const auto [n, err] = envel->WriteTo(writer.get());
    // The interrupter is stopped and joined before the old signal action is restored, since a late
    // signal under the default action would end the process.
    written.store(true);
    interrupter.join();
    writer.reset();
    peer.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(err, 0);
    // The count is the sum over all the partial writes, header included.
    EXPECT_EQ(n, static_cast<std::int64_t>(body.size() + 8));
    EXPECT_EQ(got, wexa + bytesOf({10, 0, 0, 5}) + body);
}

TEST_F(EnvelopeTest, WriteToClosedPeerReturnsTheErrorWithoutSignal) {
    auto [writer, reader] = unixStreamPair();
    // With the reading end closed, the write must come back with EPIPE. A SIGPIPE under its
    // default action would end the test process instead.
    reader.reset();
    auto envel = lease(payloadOf(10, 1));
    ASSERT_FALSE(envel->Analyze());
    ASSERT_FALSE(envel->FillUpdatedHeader(hdrRevision1, {}));
    const auto [n, err] = envel->WriteTo(writer.get());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err, EPIPE);
}

TEST_F(EnvelopeTest, EnvelopesAndBuffersAreReusedAndCleared) {
    Envelope* first = NewEnvelopeWithData(payloadOf(100, 1));
    // The addresses are remembered because reuse is proved by getting the same two pointers again.
    Buffer* firstBuf = first->buf;
    // Gives a field a value other than its default, as the calls below do for others, so that
    // clearing them can be observed.
    first->sndNeed = 2;
    first->setRcvdFrom("10.0.0.5:1");
    ASSERT_FALSE(first->Analyze());
    ASSERT_FALSE(first->FillUpdatedHeader(hdrRevision1, first->RcvdFrom()));
    EXPECT_EQ(counted.EnvelsInLease.load(), 1);
    ReleaseEnvelope(first);
    EXPECT_EQ(counted.EnvelsInLease.load(), 0);
    const auto allocated = counted.EnvelsAllocated.load();

    // 100 and 50 bytes both belong to the 128 class, so the same buffer fits. The new content must
    // be these 50 bytes with nothing left over from the 100.
    Envelope* again = NewEnvelopeWithData(payloadOf(50, 9));
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->buf, firstBuf);  // same size class
    EXPECT_EQ(counted.EnvelsAllocated.load(), allocated);
    EXPECT_EQ(again->rcvdFromLen, 0);
    EXPECT_EQ(again->sndNeed, 0);
    EXPECT_EQ(again->sndDone, 0);
    EXPECT_EQ(again->bsonDataOffset, 0);
    EXPECT_EQ(again->origHeader.rev, hdrRevisionNotSet);
    EXPECT_EQ(again->myHeader.rev, hdrRevisionNotSet);
    EXPECT_EQ(Bytes(again->buf->Bytes().begin(), again->buf->Bytes().end()), payloadOf(50, 9));
    ReleaseEnvelope(again);
}

TEST_F(EnvelopeTest, ReleasedAfterTheLastGroupsSendOnly) {
    for (int groups : {1, 2}) {
        SCOPED_TRACE(groups);
        Envelope* envel = NewEnvelopeWithData(payloadOf(10, 1));
        // Set before the tickets exist, because the end of a ticket compares the sends done with
        // this number.
        envel->sndNeed = groups;
        std::vector<SendTicket> tickets;
        for (int g = 0; g < groups; g++) {
            tickets.emplace_back(envel);
        }
        for (int g = 0; g < groups; g++) {
            EXPECT_EQ(counted.EnvelsInLease.load(), 1);
            // The ticket moves into a local that ends with this pass, so each pass finishes one
            // send. With two groups the envelope is still leased at the start of the second pass
            // and is released at its end.
            SendTicket done{std::move(tickets[static_cast<std::size_t>(g)])};
            EXPECT_FALSE(tickets[static_cast<std::size_t>(g)]);  // moved from: no second step
        }
        EXPECT_EQ(counted.EnvelsInLease.load(), 0);
        // The packet's buffer goes back along with the envelope. Its class stays in the map with a
        // count of zero.
        EXPECT_THAT(counted.SlabsLeased, ::testing::Each(::testing::Pair(::testing::_, 0u)));
    }
    SendTicket empty;  // what a closed outlet yields: its end does nothing
    EXPECT_FALSE(empty);
}

TEST_F(EnvelopeTest, ReleasedExactlyOnceWhenTwoSendersFinishTogether) {
    constexpr int rounds = 300;
    for (int i = 0; i < rounds; i++) {
        Envelope* envel = NewEnvelopeWithData(payloadOf(10, 1));
        envel->sndNeed = 2;
        // A starting gate: each thread adds itself and spins until both have arrived.
        std::atomic<int> ready{0};
        std::atomic<int> releases{0};
        // Odd rounds finish through a ticket and even rounds call the function directly, so both
        // ways meet the same race.
        const bool viaTicket = i % 2 == 1;
        auto sender = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();  // both finish together as far as the cores allow
            }
            if (viaTicket) {
                // Ends at once with this block, and its end counts as the finished send.
                const SendTicket ticket{envel};
            } else if (ReleaseEnvelopeIfAllSent(envel)) {
                releases.fetch_add(1);
            }
        };
        std::thread a{sender};
        std::thread b{sender};
        a.join();
        b.join();
        if (!viaTicket) {
            // The return value tells which thread did the release, and just one may say so.
            // Tickets return nothing, so their rounds are judged by the lease figures alone.
            ASSERT_EQ(releases.load(), 1);
        }
        ASSERT_EQ(counted.EnvelsInLease.load(), 0);
    }
    const auto lock = counted.RLocker();
    EXPECT_EQ(counted.FalseDecs, 0u);
    EXPECT_EQ(counted.BytesInLease, 0);
    // One envelope is out at a time, so reuse keeps the number made tiny against 300 rounds.
    EXPECT_LE(counted.EnvelsAllocated.load(), 2u);
}

TEST_F(EnvelopeTest, DroppedLeaseReleases) {
    {
        // Three bytes are too few for Analyze. Nothing is sent, so only the end of the lease can
        // give the envelope back.
        auto envel = lease(bytesOf({1, 2, 3}));
        EXPECT_TRUE(envel->Analyze());  // refused: the splitter lets the lease go
    }
    EXPECT_EQ(counted.EnvelsInLease.load(), 0);
}

TEST(EnvelopeDeathTest, TooBigPacketEndsTheProcess) {
    // One byte more than the largest class holds. The pool's error becomes the death message,
    // whose parentheses are escaped because it is matched as a regular expression.
    const Bytes huge(65537, 1);
    EXPECT_DEATH(NewEnvelopeWithData(huge),
                 "no slab for too big packet: 65537 bytes \\(with max packet 64000\\)");
}

}  // namespace
}  // namespace wexa
