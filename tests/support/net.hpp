#pragma once

// Loopback peers for end-to-end tests: free ports, packet sinks and senders.
// Everything talks to 127.0.0.1 or ::1 only; every wait is bounded by a timeout.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.hpp"
#include "support/wait.hpp"

namespace wexa::testing {

using namespace std::chrono_literals;

// A port that was free a moment ago: port 0 bound on 127.0.0.1, read back, closed again.
std::uint16_t FreeUdpPort();
std::uint16_t FreeTcpPort();
// A TCP port on 127.0.0.1 where nothing listens, so a connect is refused at once.
std::uint16_t RefusingTcpPort();

enum class IpFamily { v4, v6 };  // 127.0.0.1 or ::1

// One received packet: its bytes and the sender's address ("127.0.0.1:40312", "[::1]:40312").
struct Packet {
    std::string bytes;
    std::string from;
};

// Collects packets from a thread of its own; the accessors are thread-safe.
class PacketCollector {
public:
    PacketCollector(const PacketCollector&) = delete;
    PacketCollector& operator=(const PacketCollector&) = delete;

    std::uint16_t Port() const { return port; }
    // True once at least n packets have arrived; false at the timeout.
    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = waitLimit);
    // The packets so far, in arrival order.
    std::vector<Packet> Packets() const;

protected:
    PacketCollector() = default;
    ~PacketCollector() = default;
    void add(Packet packet);
    // Derived destructors call this first, so the thread never sees a half-destroyed object.
    void stop();

    UniqueFd sock;
    std::uint16_t port = 0;
    WakePipe wake;
    std::thread collector;

private:
    mutable std::mutex mu;
    std::condition_variable arrived;
    std::vector<Packet> packets;  // guarded by mu
};

// Receives datagrams on 127.0.0.1 or ::1, on the port given or a free one; each datagram is
// one packet.
class UdpSink : public PacketCollector {
public:
    explicit UdpSink(IpFamily family = IpFamily::v4, std::uint16_t onPort = 0);
    // On another loopback address of IPv4 ("127.0.0.2"), on the port given or a free one.
    UdpSink(const std::string& v4Loopback, std::uint16_t onPort);
    ~UdpSink();

private:
    void run();
};

// Accepts connections on 127.0.0.1 or ::1, on the port given or a free one; each connection
// read to its end is one packet. Connections still open when the sink is destroyed are dropped.
class TcpSink : public PacketCollector {
public:
    explicit TcpSink(IpFamily family = IpFamily::v4, std::uint16_t onPort = 0);
    ~TcpSink();

private:
    void run();
};

// One datagram to 127.0.0.1:port. False when it could not be sent.
bool SendUdp(std::uint16_t port, std::string_view bytes);

// Connects to host ("127.0.0.1" or "::1"), writes the bytes and closes: one packet.
// False when the connection or the write failed.
bool SendTcp(const std::string& host, std::uint16_t port, std::string_view bytes);
// The same with two separate writes (no Nagle delay between them), still one packet.
bool SendTcpInTwoPieces(const std::string& host, std::uint16_t port, std::string_view first,
                        std::string_view second);

// Connects, writes the bytes and keeps the connection open for up to `hold` without
// closing it, watching whether the peer closes it first.
struct HeldConnection {
    bool sent = false;          // connected and wrote the bytes
    bool closedByPeer = false;  // the peer closed (or reset) the connection during the hold
};
HeldConnection SendTcpAndHold(const std::string& host, std::uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds hold);

// A connected, blocking TCP socket to host ("127.0.0.1" or "::1"), writes bounded by the
// timeout too; an invalid fd when the connection was refused or timed out.
UniqueFd ConnectTcp(const std::string& host, std::uint16_t port,
                    std::chrono::milliseconds timeout = waitLimit);

// True once a TCP connection to host:port is accepted; retries until the timeout.
bool WaitTcpListening(const std::string& host, std::uint16_t port,
                      std::chrono::milliseconds timeout = waitLimit);

// A TCP port on 127.0.0.1 whose connects never complete: it listens with a queue of one that a
// connection nobody accepts fills, so the kernel drops every further SYN and a connect waits
// out the system's retries. Closed with the object.
class UnansweredTcpPort {
public:
    UnansweredTcpPort();
    std::uint16_t Port() const { return port; }
    // True when a new connection does not complete within the wait: the queue is full.
    bool Stalled(std::chrono::milliseconds wait = 300ms) const;

private:
    UniqueFd lis;
    std::vector<UniqueFd> fillers;
    std::uint16_t port = 0;
};

// The bytes of a packet with a revision 1 header: "WEXA", the origin's four IPv4 bytes
// (given as "a.b.c.d"), then the payload.
std::string Rev1Packet(const std::string& origin, std::string_view payload);

}  // namespace wexa::testing
