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
#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"

namespace {

using namespace wexa;  // NOLINT(google-build-using-namespace): a harness of one subsystem

// Aborts with the broken invariant, so that the fuzzer keeps the input as a crash.
void check(bool ok, const char* what) {
    if (!ok) {
        Logf("fuzz_header: invariant broken: {}", what);
        std::abort();
    }
}

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A connected datagram pair: WriteTo sends on one end, the other end reads the datagram back.
struct datagramPair {
    std::array<int, 2> fd{-1, -1};
    datagramPair() {
        check(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd.data()) == 0, "socketpair");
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
    check(ps.EnvelsInLease.load() == 0, "an envelope still leased after release");
    const auto lock = ps.RLocker();
    check(ps.BytesInLease == 0, "buffer bytes still leased after release");
    check(ps.FalseDecs == 0, "a buffer released that was not leased");
    for (const auto& [size, n] : ps.SlabsLeased) {
        check(n == 0, "a buffer class still has a lease after release");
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
    check(envel->buf != nullptr && equalBytes(envel->buf->Bytes(), packet), "copied packet");
    envel->sndNeed = 1;
    envel->setRcvdFromAddr(reinterpret_cast<const sockaddr*>(&from));  // NOLINT(*-reinterpret-cast)
    check(equalBytes(envel->RcvdFrom(), senderIP), "the sender's address as rcvdFrom");

    std::size_t offset = 0;
    const bool wantOk = acceptable(packet, offset);
    const auto analyzeErr = envel->Analyze();
    check(analyzeErr.has_value() != wantOk, "Analyze accepts exactly the forwardable packets");
    if (!analyzeErr) {
        check(envel->bsonDataOffset == static_cast<std::int64_t>(offset), "payload offset");
        const auto fillErr = envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom());
        check(!fillErr.has_value(), "FillUpdatedHeader after a successful Analyze");

        const auto header = envel->HeaderBytes();
        check(header.size() == hdrRev1Len, "header length");
        check(equalBytes(header.first(4), headerSignature), "header starts with WEXA");
        const auto origin = offset == 0 ? std::span<const std::uint8_t>{senderIP}
                                        : packet.subspan(4, 4);
        check(equalBytes(header.subspan(4), origin), "origin in the header");
        check(equalBytes(envel->Payload(), packet.subspan(offset)), "payload unchanged");

        const auto w = envel->WriteTo(pair.fd[0]);
        check(w.err == 0, "WriteTo");
        check(w.n == static_cast<std::int64_t>(hdrRev1Len + packet.size() - offset),
              "WriteTo wrote header and payload");
        const ssize_t n = ::recv(pair.fd[1], received.data(), received.size(), MSG_DONTWAIT);
        check(n == w.n, "one datagram of header and payload");
        const std::span<const std::uint8_t> wire{received.data(), static_cast<std::size_t>(n)};
        check(equalBytes(wire.first(hdrRev1Len), header), "wire header");
        check(equalBytes(wire.subspan(hdrRev1Len), packet.subspan(offset)), "wire payload");
    }
    check(equalBytes(envel->buf->Bytes(), packet), "the received bytes stay as they came");

    // The sender's completion step releases the envelope.
    check(ReleaseEnvelopeIfAllSent(envel), "released by its only send");
    checkPoolsEmpty(counted);
    return 0;
}
