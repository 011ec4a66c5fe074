/*
 * Turns a received packet into one that can be sent on behind a revision 1 header, and manages the
 * life of the envelope that carries it. Analyze has to succeed before FillUpdatedHeader, which
 * depends on origHeader, and FillUpdatedHeader before WriteTo, which gathers myHeader and the
 * payload without changing the envelope. Senders then count their shares through
 * ReleaseEnvelopeIfAllSent, and the one that reaches sndNeed sends envelope and buffer back to the
 * envelope's home, or to envelPool and poolSet. Pooled envelopes are cleared both when given back
 * and when taken, so a reused one carries no state of its last packet.
 */
#include "packet/envelope.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/host_port.hpp"
#include "common/log.hpp"
#include "packet/reader_cache.hpp"

namespace wexa {

namespace {

// Room kept from the start for idle envelopes: one per reader in flight, plus TCP sends.
constexpr std::size_t envelReserve = 64;

// Shared by NewEnvelope and ReleaseEnvelope; an envelope with a home bypasses it on release.
idleList<Envelope> envelPool{envelReserve};

// The fourth header byte selects the revision. Analyze accepts 'A' and 0x01 alike, with the same
// 8-byte layout, while FillUpdatedHeader writes 'A' through headerSignature.
constexpr std::uint8_t revMarker1 = 0x41;  // 'A', as emitted
constexpr std::uint8_t revMarker1Old = 0x01;
constexpr std::uint8_t revMarker2 = 0x02;

// The 4-byte IPv4 form of an address of 4 bytes, or of 16 bytes holding ::ffff:a.b.c.d;
// empty for anything else.
std::span<const std::uint8_t> ipv4Form(std::span<const std::uint8_t> addr) {
    constexpr std::array<std::uint8_t, 12> v4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (addr.size() == 4) {
        return addr;
    }
    if (addr.size() == 16 && std::equal(v4InV6Prefix.begin(), v4InV6Prefix.end(), addr.begin())) {
        return addr.subspan(12);
    }
    return {};
}

}  // namespace

std::span<const std::uint8_t> packetHeader::Bytes() const {
    switch (rev) {
        case hdrRevisionNotSet:
            // The stack goes out first because the message alone would not show which path came
            // here without a successful FillUpdatedHeader.
            WriteAll(STDERR_FILENO, CurrentStack());
            Fatal("header revision number not set");
        case hdrRevision0:
            return {};
        case hdrRevision1:
            return rev1bytes;
        case hdrRevision2:
            return rev2bts;
        default:
            Fatalf("incorrect header revision number: {}", rev);
    }
}

MaybeError Envelope::Analyze() {
    const std::span<const std::uint8_t> b =
        buf != nullptr ? buf->Bytes() : std::span<const std::uint8_t>{};
    // Four bytes are the minimum even without a header, since the signature check and b[3] below
    // read that far.
    if (b.size() < 4) {
        return Error{"invalid packet with length < 4"};
    }
    // Cleared before parsing, so a packet refused below leaves rev at hdrRevisionNotSet and
    // FillUpdatedHeader then refuses it too.
    origHeader = packetHeader{};
    if (!std::equal(commonHeader.begin(), commonHeader.end(), b.begin())) {
        // Without the three signature bytes the whole packet is payload, so it starts at 0.
        bsonDataOffset = 0;
        origHeader.rev = hdrRevision0;
        return std::nullopt;
    }
    const std::uint8_t revByte = b[3];
    switch (revByte) {
        case revMarker1:
        case revMarker1Old:
            // The signature check proved just three bytes, so a packet of 4 to 7 bytes can still
            // get here and would be read past its end. Exactly 8 bytes passes and gives an empty
            // payload.
            if (b.size() < hdrRev1Len) {
                return Error{"invalid packet with rev.1 header and length < 8"};
            }
            origHeader.rev = hdrRevision1;
            bsonDataOffset = hdrRev1Len;
            std::copy_n(b.begin() + 4, origHeader.originIP.size(), origHeader.originIP.begin());
            return std::nullopt;
        case revMarker2:
            return Error{"incoming header rev. 2 not implemented yet"};
        default:
            return Error{fmt::format("invalid header revision number: {}", revByte)};
    }
}

MaybeError Envelope::FillUpdatedHeader(headerRevision targetRev,
                                       std::span<const std::uint8_t> from) {
    switch (targetRev) {
        case hdrRevision0:
            return Error{"deprecated header targetRev.0 cannot be emitted by the proxy"};
        case hdrRevision2:
            return Error{"emitting header targetRev.2 not implemented yet"};
        case hdrRevision1:
            break;
        default:
            return Error{fmt::format("invalid header targetRev value: {}", targetRev)};
    }
    std::span<const std::uint8_t> origin;
    switch (origHeader.rev) {
        case hdrRevisionNotSet:
            return Error{"origHeader was not previously Analyze()'d"};
        case hdrRevision0:
            origin = ipv4Form(from);
            break;
        case hdrRevision1:
            origin = untrustedSender ? ipv4Form(from)
                                     : std::span<const std::uint8_t>{origHeader.originIP};
            break;
        case hdrRevision2:
            return Error{
                "FillUpdatedHeader: origHeader targetRev.2 should have been earlier reported in "
                "Analyze()"};
        default:
            return Error{fmt::format("FillUpdatedHeader: invalid origHeader revision number: {}",
                                     origHeader.rev)};
    }
    // Every refusal has returned by now, so a failed call leaves myHeader as it was. The fresh
    // header also supplies the zero origin when there is nothing to copy.
    myHeader = packetHeader{};
    myHeader.rev = hdrRevision1;
    myHeader.len = hdrRev1Len;
    std::copy(headerSignature.begin(), headerSignature.end(), myHeader.rev1bytes.begin());
    const std::size_t n = std::min<std::size_t>(4, origin.size());
    std::copy_n(origin.begin(), n, myHeader.originIP.begin());
    std::copy_n(origin.begin(), n, myHeader.rev1bytes.begin() + 4);
    return std::nullopt;
}

void Envelope::setRcvdFrom(std::string_view hostPort) {
    rcvdFrom = {};
    rcvdFromLen = 0;
    const auto split = SplitHostPort(std::string{hostPort});
    // The longest IPv6 text is 45 characters; anything longer is no address.
    std::array<char, 64> text{};
    // Refusing 64 characters or more keeps at least one zero after the host, which inet_pton needs
    // as the end of its string.
    if (!split || split->host.size() >= text.size()) {
        return;
    }
    std::copy(split->host.begin(), split->host.end(), text.begin());
    std::array<std::uint8_t, 16> addr{};
    if (::inet_pton(AF_INET, text.data(), addr.data()) == 1) {
        std::copy_n(addr.begin(), 4, rcvdFrom.begin());
        rcvdFromLen = 4;
        return;
    }
    if (::inet_pton(AF_INET6, text.data(), addr.data()) == 1) {
        // A genuine IPv6 address has no IPv4 form, so v4 is empty and rcvdFromLen stays 0.
        const auto v4 = ipv4Form(addr);
        std::copy(v4.begin(), v4.end(), rcvdFrom.begin());
        rcvdFromLen = static_cast<std::uint8_t>(v4.size());
    }
}

void Envelope::setRcvdFromAddr(const sockaddr* sa) {
    rcvdFrom = {};
    rcvdFromLen = 0;
    if (sa == nullptr) {
        return;
    }
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
        // trouble. sa must point to a full sockaddr_in, or sockaddr_in6 in the other branch, as
        // that many bytes are read.
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(rcvdFrom.data(), &in.sin_addr, 4);
        rcvdFromLen = 4;
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        const auto v4 = ipv4Form(std::span<const std::uint8_t>{in6.sin6_addr.s6_addr});
        std::copy(v4.begin(), v4.end(), rcvdFrom.begin());
        rcvdFromLen = static_cast<std::uint8_t>(v4.size());
    }
}

std::span<const std::uint8_t> Envelope::Payload() const {
    if (buf == nullptr) {
        return {};
    }
    const auto content = buf->Bytes();
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(bsonDataOffset, 0));
    // An offset at or past the end of the content gives an empty payload instead of an
    // out-of-range subspan.
    return offset < content.size() ? content.subspan(offset) : std::span<const std::uint8_t>{};
}

Envelope::WriteResult Envelope::WriteTo(int fd) const {
    auto iov = WirePieces();
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    // Taken before the loop, because a partial write shortens the pieces in iov.
    const std::size_t total = iov[0].iov_len + iov[1].iov_len;
    std::size_t written = 0;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            // An interrupted call has sent nothing, so the same pieces can be offered again.
            if (errno == EINTR) {
                continue;
            }
            // Any other error, including a full non-blocking socket, ends the write; the count
            // still tells how much went out in earlier rounds.
            return {static_cast<std::int64_t>(written), errno};
        }
        written += static_cast<std::size_t>(n);
        if (written >= total || n == 0) {
            return {static_cast<std::int64_t>(written), 0};
        }
        // A stream socket took part of the block: go on from where it stopped.
        auto left = static_cast<std::size_t>(n);
        // With an 8-byte header, a 100-byte payload and n = 50, the header is skipped, left
        // becomes 42, and the payload piece moves on by 42 with 58 bytes to go. The loop stops
        // within the pieces because written is still below total.
        while (left >= msg.msg_iov->iov_len) {
            left -= msg.msg_iov->iov_len;
            // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the next piece
            msg.msg_iov++;
            msg.msg_iovlen--;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): within the piece
        msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + left;
        msg.msg_iov->iov_len -= left;
    }
}

bool Envelope::IncSent() {
    const std::lock_guard lock{mu};
    sndDone++;
    // Compared under the same lock as the increment, so with sndNeed 2 the first caller gets false
    // and the second true. A further call would get true again, so a share must be counted once.
    return sndDone >= sndNeed;
}

Envelope* Envelope::copyPacketData(std::span<const std::uint8_t> packet) {
    buf->Reset();
    buf->Append(packet.data(), packet.size());
    return this;
}

void Envelope::Reset() {
    rcvdFrom = {};
    rcvdFromLen = 0;
    untrustedSender = false;
    bsonDataOffset = 0;
    origHeader = packetHeader{};
    myHeader = packetHeader{};
    // Whoever calls Reset must have passed buf on first, or the buffer is lost to its pool.
    buf = nullptr;
    sndNeed = 0;
    sndDone = 0;
    receivedNs = 0;
    homeLink = nullptr;
}

Envelope* NewEnvelope() {
    poolStats* ps = processPoolStats;
    Envelope* envel = envelPool.take();
    if (envel == nullptr) {
        if (ps != nullptr) {
            ps->EnvelAllocated();
        }
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): envelPool owns the idle ones
        envel = new Envelope{};
    }
    // Leaves buf null and sndNeed 0, so the caller has to attach a buffer and set the number of
    // sends before sharing the envelope.
    envel->Reset();
    if (ps != nullptr) {
        ps->EnvelLeased();
    }
    return envel;
}

Envelope* NewEnvelopeWithData(std::span<const std::uint8_t> packet) {
    // A 200-byte packet, for example, gets a buffer of the 256-byte class.
    auto buf = poolSet.GetBuffer(static_cast<std::int64_t>(packet.size()));
    if (!buf) {
        Log(buf.error().Text());
        std::abort();
    }
    Envelope* envel = NewEnvelope();
    envel->buf = *buf;
    return envel->copyPacketData(packet);
}

void ReleaseEnvelope(Envelope* envel) noexcept {
    if (envel == nullptr) {
        return;
    }
    // This path returns before the pool and EnvelReleased, leaving both the buffer and the
    // clearing to the home.
    if (envel->home != nullptr) {
        envel->home->TakeBack(envel);
        return;
    }
    // The order matters: Reset forgets buf, so the buffer goes back first, and after give another
    // thread may take the envelope, so it is cleared before that and not touched later.
    poolSet.ReleaseBuffer(envel->buf);
    envel->Reset();
    envelPool.give(envel);
    if (poolStats* ps = processPoolStats) {
        ps->EnvelReleased();
    }
}

bool ReleaseEnvelopeIfAllSent(Envelope* envel) {
    if (!envel->IncSent()) {
        return false;
    }
    // IncSent has already unlocked mu, so the envelope is not handed on for reuse with its mutex
    // held.
    ReleaseEnvelope(envel);
    return true;
}

}  // namespace wexa
