#include "relay/pipeline.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/fd_budget.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "settings/target_ring.hpp"

namespace wexa {

relayT::relayT(boost::asio::io_context& io, const targetRing& ring) : ioc{io} {
    const targetNode* node = ring.first;
    if (node == nullptr) {
        return;
    }
    do {
        relayTarget t;
        t.proto = node->proto;
        t.addr =
            std::make_shared<targetAddr>(node->addr, node->proto == protoTcp ? AF_INET : AF_UNSPEC);
        nodes.push_back(std::move(t));
        node = node->next;
    } while (node != ring.first);
}

void relayT::take(SendTicket ticket, std::uint64_t k) {
    const relayTarget& target = nodes[k % nodes.size()];
    if (target.proto == protoUdp) {
        deb("sending to udp://", target.addr->Text());
        sendFurtherUdp(std::move(ticket), *target.addr);
    } else if (target.proto == protoTcp) {
        deb("sending to tcp://", target.addr->Text());
        startSendFurtherTcp(ioc, std::move(ticket), *target.addr);
    }
}

splitterT::splitterT(boost::asio::io_context& io) : ioc{io} {
    if (config != nullptr && config->UseFakeIP) {
        forged.setRcvdFrom(config->FakeIP);
    }
}

void splitterT::setOrigin(Envelope& envel, const sockaddr_storage& sender) const {
    if (config->UseFakeIP) {
        envel.rcvdFrom = forged.rcvdFrom;
        envel.rcvdFromLen = forged.rcvdFromLen;
        return;
    }
    envel.setRcvdFromAddr(reinterpret_cast<const sockaddr*>(
        &sender));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

splitterT::~splitterT() { refresherStop->Cancel(); }

void splitterT::run(int n) {
    if (n < 1) {
        Logf("cannot run splitter for {} receivers", n);
        std::abort();
    }
    for (int i = 0; i < n; ++i) {
        const auto ring = config->targetGroups.at(static_cast<std::size_t>(i))->getTargetRing();
        outlets.push_back(std::make_unique<relayT>(ioc, *ring));
    }
    std::vector<std::shared_ptr<targetAddr>> names;
    for (const auto& relay : outlets) {
        for (const auto& t : relay->Targets()) {
            if (t.addr->IsName()) {
                names.push_back(t.addr);
            }
        }
    }
    if (names.empty()) {
        return;
    }
    // Names are looked up again every ten seconds, away from the senders.
    std::thread{[stop = refresherStop, names = std::move(names)] {
        std::mutex m;
        std::condition_variable cv;
        const auto hook = stop->OnCancel([&] {
            std::lock_guard lock{m};
            cv.notify_all();
        });
        std::unique_lock lock{m};
        for (;;) {
            if (cv.wait_for(lock, std::chrono::seconds{10}, [&] { return stop->Cancelled(); })) {
                return;
            }
            lock.unlock();
            for (const auto& name : names) {
                name->Refresh();
            }
            lock.lock();
        }
    }}.detach();
}

void splitterT::Put(EnvelopeLease envel) {
    if (auto err = envel->Analyze()) {
        Logf("cannot Analyze() packet: {}\n", err->Text());
        return;  // the lease returns envelope and buffer
    }
    if (auto err = envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom())) {
        Logf("cannot FillUpdatedHeader() packet: {}\n", err->Text());
        return;
    }
    // A refused packet takes no number, so it does not move any group's rotation.
    const std::uint64_t k = forwarded.fetch_add(1, std::memory_order_relaxed);
    Envelope* shared = envel.release();
    for (const auto& relay : outlets) {
        relay->take(SendTicket{shared}, k);
    }
}

Pipeline::Pipeline(boost::asio::io_context& io, StopToken& stopToken, WaitGroup& listeners)
    : ioc{io}, ctx{stopToken}, wg{listeners}, splitter{io} {}

Pipeline::~Pipeline() { Join(); }

void Pipeline::Start() {
    const auto& tcpPorts = config->ListenTcpPorts;
    const auto& udpPorts = config->ListenUdpPorts;
    if (tcpPorts.empty() && udpPorts.empty()) {
        Fatal("no listening ports specified");
    }
    // Descriptors are what packets in flight hold: take all the system grants, and keep
    // a reserve that held connections and waiting TCP sends cannot use up.
    SetFdBudget(RaiseOpenFilesLimit());
    // The groups' relays exist before the first packet can arrive.
    splitter.run(config->mirroring ? 2 : 1);

    if (!tcpPorts.empty() && tcpPorts.front() != 0) {
        wg.Add(static_cast<int>(tcpPorts.size()));
        tcpRoom = NewTcpConnRoom(ioc);
        for (const auto port : tcpPorts) {
            startTcpListener(ioc, ctx, wg, fmt::format(":{}", port), splitter, tcpRoom);
        }
    }
    if (!udpPorts.empty() && udpPorts.front() > 0) {
        wg.Add(static_cast<int>(udpPorts.size()));
        {
            std::lock_guard lock{boundMu};
            udpUnbound = static_cast<int>(udpPorts.size());
        }
        for (const auto port : udpPorts) {
            udpListeners.emplace_back([this, addr = fmt::format(":{}", port)] {
                const auto bound = [this] {
                    std::lock_guard lock{boundMu};
                    --udpUnbound;
                    boundCv.notify_all();
                };
                if (auto err = listenUdp(ctx, addr, splitter, bound)) {
                    Fatalf("fatal when exit from listenUdp() {}", err->Verbose());
                }
                wg.Done();
            });
        }
    }
}

void Pipeline::WaitBound() {
    std::unique_lock lock{boundMu};
    boundCv.wait(lock, [this] { return udpUnbound <= 0; });
}

bool Pipeline::Drain(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto* ps = processPoolStats;
        if (ps == nullptr || ps->EnvelsInLease.load() <= 0) {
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
        if (t.joinable()) {
            t.join();
        }
    }
}

}  // namespace wexa
