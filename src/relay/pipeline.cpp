/*
 * Brings the relay up in a fixed order and takes it down again: the splitter runs first, then the
 * listeners that hand packets to it. TCP listeners are started from the calling thread on the io
 * context, while each UDP port gets a thread that stays inside listenUdp. The wait group is raised
 * before the listeners it counts start, and a latch tells WaitBound when the UDP sockets are
 * bound.
 */
#include "relay/pipeline.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <utility>

#include "common/log.hpp"
#include "relay/conn_room.hpp"
#include "relay/tcp_listener.hpp"
#include "relay/udp_listener.hpp"
#include "settings/config.hpp"
#include "stats/figures.hpp"

namespace wexa {

// settings is declared before splitter, so it already holds the moved options when the splitter is
// built from it.
Pipeline::Pipeline(boost::asio::io_context& io, StopToken& stopToken, WaitGroup& listeners,
                   ExtraOptions relay)
    : ioc{io}, ctx{stopToken}, wg{listeners}, settings{std::move(relay)}, splitter{io, settings} {}

// Destroying a std::thread that is still joinable ends the process, and the listener threads use
// this object's members.
Pipeline::~Pipeline() { Join(); }

namespace {

// The inherited socket of a port, or an invalid one.
UniqueFd takeSocket(std::map<std::int64_t, UniqueFd>& sockets, std::int64_t port) {
    const auto found = sockets.find(port);
    return found == sockets.end() ? UniqueFd{} : std::move(found->second);
}

}  // namespace

void Pipeline::Start(InheritedSockets inherited, const std::vector<const targetRing*>& rings) {
    const auto& tcpPorts = config->ListenTcpPorts;
    const auto& udpPorts = config->ListenUdpPorts;
    if (tcpPorts.empty() && udpPorts.empty()) {
        Fatal("no listening ports specified");
    }
    // The groups' relays exist before the first packet can arrive.
    if (rings.empty()) {
        splitter.run(config->mirroring ? 2 : 1);
    } else {
        splitter.run(rings);
    }

    // A list that starts with port 0 turns the TCP listeners off; only the first entry is looked
    // at.
    if (!tcpPorts.empty() && tcpPorts.front() != 0) {
        wg.Add(static_cast<int>(tcpPorts.size()));
        tcpRoom = newTcpConnRoom(ioc);
        for (const auto port : tcpPorts) {
            startTcpListener(ioc, ctx, wg, fmt::format(":{}", port), splitter, tcpRoom, settings,
                             takeSocket(inherited.tcp, port));
        }
    }
    if (!udpPorts.empty() && udpPorts.front() > 0) {
        wg.Add(static_cast<int>(udpPorts.size()));
        // Made before the first thread starts, because each listener counts it down through this
        // member.
        udpBound = std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(udpPorts.size()));
        for (const auto port : udpPorts) {
            udpListeners.emplace_back([this, addr = fmt::format(":{}", port),
                                       sock = takeSocket(inherited.udp, port)]() mutable {
                const auto bound = [this] { udpBound->count_down(); };
                if (auto err = listenUdp(ctx, addr, splitter, settings, bound, std::move(sock))) {
                    Fatalf("fatal when exit from listenUdp() {}", err->Verbose());
                }
                wg.Done();
            });
        }
    }
}

void Pipeline::WaitBound() {
    if (udpBound) {
        udpBound->wait();
    }
}

bool Pipeline::Drain(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        // Tested before the deadline, so a grace of zero still gives true when nothing is in
        // flight.
        if (EnvelopesInLease() <= 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

void Pipeline::Join() {
    for (auto& t : udpListeners) {
        // Lets Join run twice, as when the destructor follows an explicit call.
        if (t.joinable()) {
            t.join();
        }
    }
}

}  // namespace wexa
