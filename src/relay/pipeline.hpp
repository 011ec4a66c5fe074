#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_token.hpp"
#include "packet/envelope.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

inline constexpr int packetsBuffer = 1000;

class targetRing;
class targetAddr;
struct tcpConnRoom;  // the TCP listeners' shared count of held connections
std::shared_ptr<tcpConnRoom> NewTcpConnRoom(boost::asio::io_context& ioc);

// One node of a group's rotation, with its address ready to dial.
struct relayTarget {
    int proto = 0;
    std::shared_ptr<targetAddr> addr;  // shared with the name refresher
};

// One relay per target group: hands each envelope to the next target of the group's ring
// and starts its sender. UDP sends run on the calling thread (socket, connect, one gather
// write, close: no hand-over, no wake-up); TCP sends run as tasks on the io_context, so a
// slow or unreachable TCP target holds up neither this relay nor the other group.
class relayT {
public:
    relayT(boost::asio::io_context& ioc, const targetRing& ring);
    // k is the packet's number in the splitter's order: the k-th forwarded packet goes to node
    // k mod n, which is the strict rotation of the ring whichever listener received it.
    void take(SendTicket ticket, std::uint64_t k);
    const std::vector<relayTarget>& Targets() const { return nodes; }

private:
    boost::asio::io_context& ioc;
    std::vector<relayTarget> nodes;  // the ring's nodes in ring order; fixed after start
};

// The fan-out: checks and rewrites each packet's header and gives the same envelope to every
// group's relay. The inlet is its Put(): listeners call it on their own thread, so a packet
// stays on one thread from its receive to its UDP sends, in arrival order per listener, and a
// listener that cannot hand on waits instead of parking packets in memory.
class splitterT {
public:
    explicit splitterT(boost::asio::io_context& ioc);
    ~splitterT();
    splitterT(const splitterT&) = delete;
    splitterT& operator=(const splitterT&) = delete;

    // Makes the n outlets (one relay per group in use), with the rings of the settings' groups.
    void run(int n);
    // The inlet: takes ownership of a listener's envelope.
    void Put(EnvelopeLease envel);
    // Records the packet's sender in rcvdFrom: the forged address when the settings have one
    // (read once, at construction), else the sender's socket address.
    void setOrigin(Envelope& envel, const sockaddr_storage& sender) const;
    const std::vector<std::unique_ptr<relayT>>& Outlets() const { return outlets; }

private:
    boost::asio::io_context& ioc;
    std::vector<std::unique_ptr<relayT>> outlets;
    std::atomic<std::uint64_t> forwarded{0};  // packets that passed the header check
    Envelope forged;                          // rcvdFrom of the forged address, if any
    // Stops the thread that looks target names up again now and then. The thread is not
    // joined: a lookup may hang on an unreachable name server, and the exit must not wait
    // for it; it holds what it uses by shared pointer.
    std::shared_ptr<StopToken> refresherStop = std::make_shared<StopToken>();
};

// The running pipeline: listeners and the splitter. Start returns at once.
class Pipeline {
public:
    Pipeline(boost::asio::io_context& ioc, StopToken& ctx, WaitGroup& wg);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void Start();
    // Blocks until every UDP listener has bound its socket (the TCP listeners are bound when
    // Start returns); a port that cannot be bound ends the process instead.
    void WaitBound();
    // After the listeners returned: waits until every accepted packet has been sent (or its
    // send failed), at most grace; true when nothing was left in flight.
    bool Drain(std::chrono::milliseconds grace);
    // Joins the listener threads (they have returned once wg is zero).
    void Join();

private:
    boost::asio::io_context& ioc;
    StopToken& ctx;
    WaitGroup& wg;
    splitterT splitter;
    std::shared_ptr<tcpConnRoom> tcpRoom;
    std::vector<std::thread> udpListeners;
    std::mutex boundMu;
    std::condition_variable boundCv;
    int udpUnbound = 0;  // guarded by boundMu
};

// Listeners: each returns only for a condition that must end the process, or after ctx was
// cancelled and every envelope it made has been handed to the splitter. onBound, when set, is
// called on the reader's thread once its socket is first bound.
MaybeError listenUdp(StopToken& ctx, const std::string& addr, splitterT& splitInlet,
                     const std::function<void()>& onBound = {});
void startTcpListener(boost::asio::io_context& ioc, StopToken& ctx, WaitGroup& wg,
                      const std::string& addr, splitterT& splitInlet,
                      std::shared_ptr<tcpConnRoom> room);

// Senders: one attempt per packet and target, on a fresh socket or connection.
void sendFurtherUdp(SendTicket envel, const targetAddr& udpTarget);
void startSendFurtherTcp(boost::asio::io_context& ioc, SendTicket envel,
                         const targetAddr& tcpTarget);

}  // namespace wexa
