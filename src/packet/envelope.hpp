#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/forward_latency.hpp"

struct sockaddr;

namespace wexa {

class Envelope;

// Where an envelope goes back when its last share is done, when it did not come from the
// process's pools: a UDP reader's own cache. TakeBack may run on any thread and never throws.
class envelopeHome {
public:
    virtual void TakeBack(Envelope* envel) noexcept = 0;
    virtual ~envelopeHome() = default;
    envelopeHome(const envelopeHome&) = delete;
    envelopeHome& operator=(const envelopeHome&) = delete;
    envelopeHome(envelopeHome&&) = delete;
    envelopeHome& operator=(envelopeHome&&) = delete;

protected:
    envelopeHome() = default;
};

// A header revision inside the proxy: the wire revision plus one; 0 = not determined.
using headerRevision = int;
inline constexpr headerRevision hdrRevisionNotSet = 0;
inline constexpr headerRevision hdrRevision0 = 1;  // no header
inline constexpr headerRevision hdrRevision1 = 2;  // "WEXA" + origin IPv4, 8 bytes
inline constexpr headerRevision hdrRevision2 = 3;  // not implemented

// "WEX": the first three bytes of every header.
inline constexpr std::array<std::uint8_t, 3> commonHeader{0x57, 0x45, 0x58};
// "WEXA": the first four bytes of every header the proxy emits.
inline constexpr std::array<std::uint8_t, 4> headerSignature{0x57, 0x45, 0x58, 0x41};
inline constexpr std::uint16_t hdrRev1Len = 8;

// One header, as read from a packet (origHeader) or as it will be emitted (myHeader).
struct packetHeader {
    headerRevision rev = hdrRevisionNotSet;
    std::array<std::uint8_t, 8> rev1bytes{};  // emitted form: "WEXA" + originIP
    std::vector<std::uint8_t> rev2bts;        // never filled
    std::uint16_t len = 0;                    // 8 when emitted as revision 1; not on the wire
    std::array<std::uint8_t, 4> originIP{};   // network order

    // The wire bytes. A revision that is not set, or unknown, is a fault of the proxy itself
    // (only a successful FillUpdatedHeader builds what is written): the process ends.
    std::span<const std::uint8_t> Bytes() const;
};

// One packet in flight. A listener owns it until it is in the inlet, the splitter until it is
// in the outlets; then the senders of all groups share it read-only (WriteTo, HeaderBytes,
// Payload may run on several threads at once) and the last completion step releases it.
// sndDone is guarded by mu; nothing else changes after FillUpdatedHeader.
class Envelope {
public:
    // The sender's IPv4 address (or the fake one), rcvdFromLen 4; or empty, rcvdFromLen 0.
    std::array<std::uint8_t, 4> rcvdFrom{};
    std::uint8_t rcvdFromLen = 0;
    // The sender is outside the trusted senders: a received header's origin is not believed,
    // FillUpdatedHeader writes the address from (as for a packet without a header) instead.
    bool untrustedSender = false;
    std::int64_t bsonDataOffset = 0;  // where the payload starts in buf: 0 or 8
    packetHeader origHeader;
    packetHeader myHeader;
    Buffer* buf = nullptr;  // owned: the packet exactly as received
    int sndNeed = 0;        // sends to finish before release: the target groups in use
    int sndDone = 0;        // guarded by mu
    // When its receiver read it (ForwardClockNs), for the forward times; 0: not timed.
    std::int64_t receivedNs = 0;
    std::mutex mu;
    // Where it came from and goes back to, or null for the process's pools; kept by Reset.
    envelopeHome* home = nullptr;
    Envelope* homeLink = nullptr;  // its home's to use (a list of give-backs)

    Envelope() = default;
    ~Envelope() = default;
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    // Reads the received header from buf into origHeader and bsonDataOffset; refuses packets
    // the proxy cannot forward. Never reads past the content.
    MaybeError Analyze();
    // Builds myHeader for targetRev (only hdrRevision1 can be emitted) with the origin taken
    // from the received header, or from the address from (the splitter passes RcvdFrom(); the
    // IPv4 form of 4 or 16 address bytes) when the packet had none or untrustedSender is set.
    MaybeError FillUpdatedHeader(headerRevision targetRev, std::span<const std::uint8_t> from);

    std::span<const std::uint8_t> RcvdFrom() const { return {rcvdFrom.data(), rcvdFromLen}; }
    // rcvdFrom from an address text host:port or [host]:port: the IPv4 form of the host (also
    // of ::ffff:a.b.c.d), or empty for anything else.
    void setRcvdFrom(std::string_view hostPort);
    // The same result for a socket address, without going through text.
    void setRcvdFromAddr(const sockaddr* sa);

    std::span<const std::uint8_t> HeaderBytes() const { return myHeader.Bytes(); }
    // buf's content from bsonDataOffset.
    std::span<const std::uint8_t> Payload() const;
    // Header and payload as the two pieces of one gather write (sendmsg, sendmmsg): pointers
    // into the envelope, nothing copied. Inline: a batch builds one per message.
    std::array<iovec, 2> WirePieces() const {
        const auto header = HeaderBytes();
        const auto payload = Payload();
        // iovec wants mutable pointers; the send calls only read them.
        // NOLINTBEGIN(cppcoreguidelines-pro-type-const-cast): see above
        return {{{const_cast<std::uint8_t*>(header.data()), header.size()},
                 {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};
        // NOLINTEND(cppcoreguidelines-pro-type-const-cast)
    }

    struct WriteResult {
        std::int64_t n;  // bytes the socket took
        int err;         // errno, 0 on success
    };
    // Header and payload as one block: one sendmsg of two pieces (never copying the payload),
    // so a datagram socket sends one datagram; on a stream socket the rest of a partial write
    // follows. MSG_NOSIGNAL: a closed peer is an EPIPE, not a signal.
    WriteResult WriteTo(int fd) const;

    // The counting half of a sender's completion step: under mu, sndDone + 1, then whether
    // it has reached sndNeed.
    bool IncSent();
    // Empties buf and appends packet.
    Envelope* copyPacketData(std::span<const std::uint8_t> packet);
    // Clears every field but home (buf only forgotten, not given back).
    void Reset();
};

// An envelope from envelPool, cleared; counted in EnvelsInLease.
Envelope* NewEnvelope();
// An envelope holding a copy of packet in a buffer of the smallest class that holds it. A
// packet larger than the largest class ends the process (listeners never read more than
// maxPacketSize).
Envelope* NewEnvelopeWithData(std::span<const std::uint8_t> packet);
// Gives the buffer back to poolSet and the cleared envelope to envelPool, or both to the
// envelope's home. Null is ignored.
void ReleaseEnvelope(Envelope* envel) noexcept;
// A sender's completion step: IncSent, and release when it was the last. True when released;
// the caller must not touch envel afterwards either way.
bool ReleaseEnvelopeIfAllSent(Envelope* envel);

// Listener to splitter: exclusive. Dropping a lease returns envelope and buffer to their pools.
struct envelopeReleaser {
    void operator()(Envelope* e) const noexcept { ReleaseEnvelope(e); }
};
using EnvelopeLease = std::unique_ptr<Envelope, envelopeReleaser>;

// Splitter to sender: one share per group. Dropping it is the sender's completion step, so a
// sender that keeps its socket as a local (dying before its ticket parameter) closes the
// connection before the step. The step counts the share's forward time under its group when
// the packet was stamped at its receive.
class SendTicket {
public:
    SendTicket() = default;  // what a closed outlet hands back
    // shareGroup: the share's (0 main, 1 mirror).
    explicit SendTicket(Envelope* share, std::size_t shareGroup = 0)
        : envel{share}, group{shareGroup} {}
    SendTicket(SendTicket&& other) noexcept
        : envel{std::exchange(other.envel, nullptr)}, group{other.group} {}
    SendTicket(const SendTicket&) = delete;
    SendTicket& operator=(const SendTicket&) = delete;
    SendTicket& operator=(SendTicket&&) = delete;  // a share is handed on, never swapped
    ~SendTicket() {
        if (envel != nullptr) {
            Complete(envel->receivedNs != 0 ? ForwardClockNs() : 0);
        }
    }

    // The completion step now, at nowNs (ForwardClockNs, read by the caller: a batch reads it
    // once for all its shares); the ticket is empty afterwards.
    void Complete(std::int64_t nowNs) {
        Envelope* done = std::exchange(envel, nullptr);
        if (done == nullptr) {
            return;
        }
        // Read before the share is counted: the last share releases the envelope.
        if (done->receivedNs != 0) {
            ObserveForward(group, done->receivedNs, nowNs);
        }
        ReleaseEnvelopeIfAllSent(done);
    }

    const Envelope& operator*() const { return *envel; }  // senders only read
    const Envelope* operator->() const { return envel; }
    explicit operator bool() const { return envel != nullptr; }
    Envelope* get() const { return envel; }

private:
    Envelope* envel = nullptr;
    std::size_t group = 0;
};

}  // namespace wexa
