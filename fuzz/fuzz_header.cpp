// Header analysis and rewrite on arbitrary packets: the input is one received packet, put into
// an envelope the way the UDP listener does it, then analysed, rewritten with an origin and
// written as the senders write it; finally released, and the pools must have it all back.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"

namespace {

using namespace wexa;  // a harness of one subsystem

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A connected datagram pair: WriteTo sends on one end, the other end reads the datagram back.
struct datagramPair {
    std::array<int, 2> fd{-1, -1};
    datagramPair() {
        fuzzCheck(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd.data()) == 0,
                  "socketpair");
        const int size = 1 << 20;
        ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
};

// The sender's address as the listener sees it: IPv4, or IPv4 mapped into IPv6 (a dual-stack
// socket), chosen by the packet so that both forms are exercised.
sockaddr_storage senderAddr(std::span<const std::uint8_t> packet,
                            std::array<std::uint8_t, 4>& want) {
    want = {192, 0, 2, static_cast<std::uint8_t>(packet.size() & 0xffU)};
    sockaddr_storage ss{};
    if (packet.size() % 2 == 0) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(40000);
        std::memcpy(&in.sin_addr, want.data(), want.size());
        std::memcpy(&ss, &in, sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(40000);
        in6.sin6_addr.s6_addr[10] = 0xff;
        in6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&in6.sin6_addr.s6_addr[12], want.data(), want.size());
        std::memcpy(&ss, &in6, sizeof in6);
    }
    return ss;
}

// Whether Analyze must accept the packet, and where its payload starts.
bool acceptable(std::span<const std::uint8_t> p, std::size_t& offset) {
    offset = 0;
    if (p.size() < 4) {
        return false;
    }
    if (!(p[0] == 'W' && p[1] == 'E' && p[2] == 'X')) {
        return true;
    }
    if ((p[3] == 0x41 || p[3] == 0x01) && p.size() >= hdrRev1Len) {
        offset = hdrRev1Len;
        return true;
    }
    return false;
}

void checkPoolsEmpty(const poolStats& ps) {
    fuzzCheck(ps.EnvelsInLease.load() == 0, "an envelope still leased after release");
    const auto lock = ps.RLocker();
    fuzzCheck(ps.BytesInLease == 0, "buffer bytes still leased after release");
    fuzzCheck(ps.FalseDecs == 0, "a buffer released that was not leased");
    for (const auto& [size, n] : ps.SlabsLeased) {
        fuzzCheck(n == 0, "a buffer class still has a lease after release");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static poolStats counted;
    static const datagramPair pair;
    static std::vector<std::uint8_t> received(static_cast<std::size_t>(maxPacketSize) + 64);
    processPoolStats = &counted;

    // The listener reads at most maxPacketSize bytes of a datagram.
    const std::span<const std::uint8_t> packet{
        data, std::min(size, static_cast<std::size_t>(maxPacketSize))};
    std::array<std::uint8_t, 4> senderIP{};
    const sockaddr_storage from = senderAddr(packet, senderIP);

    Envelope* envel = NewEnvelopeWithData(packet);
    fuzzCheck(envel->buf != nullptr && equalBytes(envel->buf->Bytes(), packet), "copied packet");
    envel->sndNeed = 1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): what the socket calls take
    envel->setRcvdFromAddr(reinterpret_cast<const sockaddr*>(&from));
    fuzzCheck(equalBytes(envel->RcvdFrom(), senderIP), "the sender's address as rcvdFrom");

    std::size_t offset = 0;
    const bool wantOk = acceptable(packet, offset);
    const auto analyzeErr = envel->Analyze();
    fuzzCheck(analyzeErr.has_value() != wantOk, "Analyze accepts exactly the forwardable packets");
    if (!analyzeErr) {
        fuzzCheck(envel->bsonDataOffset == static_cast<std::int64_t>(offset), "payload offset");
        const auto fillErr = envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom());
        fuzzCheck(!fillErr.has_value(), "FillUpdatedHeader after a successful Analyze");

        const auto header = envel->HeaderBytes();
        fuzzCheck(header.size() == hdrRev1Len, "header length");
        fuzzCheck(equalBytes(header.first(4), headerSignature), "header starts with WEXA");
        const auto origin =
            offset == 0 ? std::span<const std::uint8_t>{senderIP} : packet.subspan(4, 4);
        fuzzCheck(equalBytes(header.subspan(4), origin), "origin in the header");
        fuzzCheck(equalBytes(envel->Payload(), packet.subspan(offset)), "payload unchanged");

        const auto w = envel->WriteTo(pair.fd[0]);
        fuzzCheck(w.err == 0, "WriteTo");
        fuzzCheck(w.n == static_cast<std::int64_t>(hdrRev1Len + packet.size() - offset),
                  "WriteTo wrote header and payload");
        const ssize_t n = ::recv(pair.fd[1], received.data(), received.size(), MSG_DONTWAIT);
        fuzzCheck(n == w.n, "one datagram of header and payload");
        const std::span<const std::uint8_t> wire{received.data(), static_cast<std::size_t>(n)};
        fuzzCheck(equalBytes(wire.first(hdrRev1Len), header), "wire header");
        fuzzCheck(equalBytes(wire.subspan(hdrRev1Len), packet.subspan(offset)), "wire payload");
    }
    fuzzCheck(equalBytes(envel->buf->Bytes(), packet), "the received bytes stay as they came");

    // The sender's completion step releases the envelope.
    fuzzCheck(ReleaseEnvelopeIfAllSent(envel), "released by its only send");
    checkPoolsEmpty(counted);
    return 0;
}
