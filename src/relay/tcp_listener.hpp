#pragma once

#include <memory>
#include <string>

#include "common/stop_token.hpp"
#include "common/unique_fd.hpp"
#include "settings/extra_options.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class splitterT;
struct tcpConnRoom;

// Accepts TCP connections on addr (":port", IPv4 and IPv6) on the io thread; each connection
// is one packet, everything its peer sends until it closes, read under the TCP read timeout and
// handed to the splitter. A listening socket that cannot be opened ends the process. After ctx
// is cancelled it stops accepting, waits for its connections and calls wg.Done(). The room is
// shared by every TCP listener: past it they leave new connections in the kernel's queue.
// inherited, when valid, is a listening socket for the port handed over by the service manager:
// it is used instead of a new one, and the stop closes only this process's descriptor of it, so
// connections that come later wait in its queue for the next process. settings: the PROXY
// protocol, the trusted senders, the receive errors' log limit.
void startTcpListener(boost::asio::io_context& ioc, StopToken& ctx, WaitGroup& wg,
                      const std::string& addr, splitterT& splitInlet,
                      std::shared_ptr<tcpConnRoom> room, const ExtraOptions& settings,
                      UniqueFd inherited = {});

}  // namespace wexa
