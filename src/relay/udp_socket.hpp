#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "common/unique_fd.hpp"

namespace wexa {

struct portTally;

// The receive buffer a UDP listening socket asks for when the settings name none: bursts wait
// there, in the kernel, while the reader is busy.
inline constexpr int defaultUdpReceiveBuffer = 8 * 1024 * 1024;

// Opens a listening socket on the port of addr (":port"): IPv4, every local address, asking
// for receiveBuffer bytes of receive buffer (forced past net.core.rmem_max where the process
// may). shared: the port has several readers, each with a socket of its own (SO_REUSEPORT).
Result<UniqueFd> OpenUdpSocket(const std::string& addr, bool shared, int receiveBuffer);

// What a socket's receive buffer holds, as the kernel reports it (twice what it granted: it
// counts its own overhead in); 0 when it cannot be read.
std::int64_t ReceiveBufferInForce(int fd);

// One reader's socket on a UDP port: one it opened, or one the service manager handed over.
// It keeps the reader's place in the port's tally current (its socket's inode, by which the
// kernel's figures are found) and, when the socket closes, the drops the kernel counted on it.
// The reader alone reads and renews it; the stop may wake it from any thread.
class udpSocket {
public:
    // index: the reader's place among the port's readers. waker: valid for a handed-over
    // socket only, an eventfd the stop writes to (see Wake).
    udpSocket(std::string listenAddr, UniqueFd sock, bool sharedPort, int rcvbuf,
              portTally& portCounts, std::size_t index, UniqueFd wakeFd = {});
    ~udpSocket();
    udpSocket(const udpSocket&) = delete;
    udpSocket& operator=(const udpSocket&) = delete;

    int Fd() const { return fd.Get(); }
    bool HandedOver() const { return waker.Valid(); }
    // The flags of a receive: a handed-over socket is read without blocking, and the reader
    // waits in WaitReadable when its queue is empty.
    int ReceiveFlags() const;

    // Wakes a reader blocked on the socket, from any thread: shutdown() makes the pending read
    // return (a close would leave it blocked). A handed-over socket is not touched, since the
    // next process reads it too (a shutdown would stay on it): its reader is woken by waker.
    void Wake();
    // A handed-over socket's queue is empty: waits for a datagram or the stop; false at the
    // stop.
    bool WaitReadable(StopToken& ctx);
    // After a read error: closes the socket, keeping the drops the kernel counted on it, and
    // opens it again, once a second until it opens; a handed-over socket is kept and read
    // again in a second, since the service manager holds its port. False when the stop came
    // first.
    bool Renew(StopToken& ctx);
    // Closes it for good, keeping its drops (the destructor does too).
    void Close();

private:
    // Keeps the closing socket's drops, which the kernel forgets with it; mu held.
    void close();

    std::string addr;
    bool shared;
    int receiveBuffer;
    portTally& tally;
    std::atomic<std::uint64_t>& inode;  // this reader's in the tally
    std::mutex mu;                      // Wake may run while Renew replaces the socket
    UniqueFd fd;                        // guarded by mu for replacement; read by the reader alone
    UniqueFd waker;
};

}  // namespace wexa
