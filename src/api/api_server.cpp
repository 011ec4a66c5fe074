#include "api/api_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "api/config_handler.hpp"
#include "api/exchange.hpp"
#include "api/pprof.hpp"
#include "api/router.hpp"
#include "api/stats_handler.hpp"
#include "common/host_port.hpp"
#include "common/log.hpp"
#include "common/parse_decimal.hpp"
#include "common/task_guard.hpp"
#include "settings/config.hpp"
#include "stats/stats.hpp"

namespace wexa {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view pprofPrefix = "/debug/pprof/";

// The first read of a request: what a client sends at once usually fits.
constexpr std::size_t firstReadSize = 1024;

std::mutex routesMu;
std::shared_ptr<const apiRouter> mountedRoutes;  // guarded by routesMu

std::shared_ptr<const apiRouter> currentRoutes() {
    const std::lock_guard lock{routesMu};
    return mountedRoutes;
}

void mountRoutes(std::shared_ptr<const apiRouter> routes) {
    const std::lock_guard lock{routesMu};
    mountedRoutes = std::move(routes);
}

// The request target split into the decoded path and the raw query; false for a malformed
// escape. An absolute target ("http://host/stats") counts by its path.
bool splitTarget(std::string_view target, apiRequest& req) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.starts_with(scheme)) {
            target.remove_prefix(scheme.size());
            const auto slash = target.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view{"/"} : target.substr(slash);
        }
    }
    const auto question = target.find('?');
    if (question != std::string_view::npos) {
        req.rawQuery = target.substr(question + 1);
        target = target.substr(0, question);
    }
    return percentDecode(target, req.path);
}

asio::awaitable<apiResponse> cpuProfile(std::string rawQuery) {
    apiResponse w;
    auto run = cpuProfileRun::start();
    if (!run) {
        writeText(w, 500, run.error().Text() + "\n");
        co_return w;
    }
    // Waits on a timer: the io thread keeps serving everything else meanwhile. If the server
    // goes away first, dropping the run stops the profiler.
    asio::steady_timer timer{co_await asio::this_coro::executor, profileSeconds(rawQuery)};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    writeProfile((*run)->finish(), w);
    co_return w;
}

// The multiplexer: the profiling endpoints below /debug/pprof/, everything else to the
// mounted router.
asio::awaitable<apiResponse> dispatch(apiRequest req) {
    apiResponse w;
    if (req.path + "/" == pprofPrefix) {
        w.status = 301;
        w.setHeader("Location", std::string{pprofPrefix});
        co_return w;
    }
    if (req.path.starts_with(pprofPrefix)) {
        const std::string name = req.path.substr(pprofPrefix.size());
        if (name == "profile") {
            co_return co_await cpuProfile(std::move(req.rawQuery));
        }
        servePprof(name, req, w);
        co_return w;
    }
    if (const auto routes = currentRoutes()) {
        routes->serve(std::move(req), w);
    } else {
        writeNotFound(w);
    }
    co_return w;
}

// Sends w; a HEAD request gets the header only, with the length of the body it would get.
asio::awaitable<beast::error_code> sendResponse(beast::tcp_stream& stream, apiResponse w,
                                                unsigned version, bool head, bool keepAlive) {
    if (head) {
        http::response<http::empty_body> res{http::status::ok, version};
        copyHeader(w, keepAlive, res);
        res.content_length(w.body.size());
        auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    http::response<http::string_body> res{http::status::ok, version};
    copyHeader(w, keepAlive, res);
    res.body() = std::move(w.body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// What answers a request that was read: the API's multiplexer, or another server's routes.
using httpDispatch = std::function<asio::awaitable<apiResponse>(apiRequest)>;

// Connections open on the API server and on the metrics server; the API server's cap.
std::atomic<std::int64_t> apiConnsOpen{0};
std::atomic<std::int64_t> metricsConnsOpen{0};
std::atomic<std::int64_t> apiConnsLimit{0};

// A server's open connections, least recently active first. The io_context may have more
// than one thread (tests run it so): the list, each connection's busy and pos, and
// acceptWaits are guarded by mu; each connection runs on a strand of its own, where the close
// that makes room for a newcomer runs too, and the accept loop runs on a strand of its own,
// where room is woken.
struct apiConn;
struct apiServerT {
    apiServerT(apiLimits l, httpDispatch d, std::atomic<std::int64_t>& open,
               const asio::any_io_executor& acceptEx)
        : limits{l}, dispatch{std::move(d)}, openCount{open}, room{acceptEx} {}
    const apiLimits limits;
    const httpDispatch dispatch;
    std::atomic<std::int64_t>& openCount;  // a counter of static lifetime
    std::mutex mu;
    std::list<std::shared_ptr<apiConn>> conns;  // guarded by mu
    bool acceptWaits = false;  // guarded by mu; the accept loop waits on room for a place
    // Never expires: the accept loop waits on it, and a connection that leaves or finishes an
    // answer cancels it (on the loop's strand) to say a place may be free.
    asio::steady_timer room;

    // Whether a newcomer would have a place now: below the cap, or a connection not in the
    // middle of an answer; when not, the accept loop is to wait on room. Called with mu held.
    bool placeOrWait();
};

struct apiConn {
    apiConn(tcp::socket sock, std::atomic<std::int64_t>& open)
        : stream{std::move(sock)}, openCount{open} {
        openCount.fetch_add(1, std::memory_order_relaxed);
    }
    apiConn(const apiConn&) = delete;
    apiConn& operator=(const apiConn&) = delete;
    ~apiConn() { openCount.fetch_sub(1, std::memory_order_relaxed); }
    beast::tcp_stream stream;  // used on its strand only
    std::atomic<std::int64_t>& openCount;
    bool busy = false;  // guarded by the server's mu; answering a request: never closed for room
    std::optional<std::list<std::shared_ptr<apiConn>>::iterator> pos;  // guarded by mu; listed
};

bool apiServerT::placeOrWait() {
    const bool place =
        conns.size() < limits.maxConns ||
        std::any_of(conns.begin(), conns.end(), [](const auto& c) { return !c->busy; });
    acceptWaits = !place;
    return place;
}

// Tells a waiting accept loop to look again. Called with the server's mu held.
void wakeAccept(const std::shared_ptr<apiServerT>& server) {
    if (!server->acceptWaits) {
        return;
    }
    server->acceptWaits = false;
    asio::post(server->room.get_executor(), [server] { server->room.cancel(); });
}

// Returns once a newcomer would have a place, waiting on the server's room timer meanwhile.
// Runs on the accept loop's strand.
asio::awaitable<void> waitForPlace(apiServerT& server) {
    for (;;) {
        {
            const std::lock_guard lock{server.mu};
            if (server.placeOrWait()) {
                co_return;
            }
        }
        server.room.expires_at(asio::steady_timer::time_point::max());
        co_await server.room.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Takes the least recently active connection that is not answering a request off the list and
// closes it on its strand (its task sees the close and ends); false when every one is busy.
// Called with the server's mu held.
bool closeIdlest(apiServerT& server) {
    for (auto it = server.conns.begin(); it != server.conns.end(); ++it) {
        auto conn = *it;
        if (!conn->busy) {
            server.conns.erase(it);
            conn->pos.reset();
            asio::post(conn->stream.get_executor(), [conn] {
                beast::error_code ignored;
                conn->stream.socket().close(ignored);
            });
            return true;
        }
    }
    return false;
}

// One client connection: requests one after another until the client closes, asks to close,
// sends something that is not HTTP, or keeps the server waiting. A new connection has the
// request timeout for its first request; between requests it may stay idle for the idle
// timeout, and from the first byte of a request on, the request timeout bounds the rest of it.
// Answering takes as long as it takes (a CPU profile runs its seconds). Errors while writing
// end the connection quietly.
asio::awaitable<void> serveConnection(std::shared_ptr<apiConn> conn,
                                      std::shared_ptr<apiServerT> server) {
    const apiLimits& limits = server->limits;
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
        if (buf.size() == 0) {
            stream.expires_after(first ? limits.requestTimeout : limits.idleTimeout);
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(firstReadSize),
                                                           asio::as_tuple(asio::use_awaitable));
            buf.commit(n);
            if (ec) {
                break;  // closed by the client, timed out, or closed to make room
            }
        }
        first = false;
        stream.expires_after(limits.requestTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.headerLimit);
        parser.body_limit(limits.bodyLimit);
        auto [ec, n] =
            co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::end_of_stream) {
            break;
        }
        if (ec && ec.category() != http::make_error_code(http::error::bad_target).category()) {
            break;  // the connection failed or timed out
        }
        {
            const std::lock_guard lock{server->mu};
            if (!conn->pos) {
                break;  // closed for room while its request came in: no answer begins
            }
            conn->busy = true;
        }
        const unsigned version = parser.get().version();
        apiAnswer a = co_await answerWith(server->dispatch, parser.release(), ec);
        stream.expires_after(limits.idleTimeout);  // for writing the answer
        const auto wec =
            co_await sendResponse(stream, std::move(a.w), version, a.head, a.keepAlive);
        {
            const std::lock_guard lock{server->mu};
            conn->busy = false;
            wakeAccept(server);
            if (wec || !a.keepAlive || !conn->pos) {
                break;
            }
            server->conns.splice(server->conns.end(), server->conns, *conn->pos);
        }
    }
    bool listed = false;
    {
        const std::lock_guard lock{server->mu};
        if (conn->pos) {
            server->conns.erase(*conn->pos);
            conn->pos.reset();
            listed = true;
            wakeAccept(server);
        }
    }
    if (listed) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

bool temporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

// Runs on a strand of its own (see apiServerT). At the cap, a newcomer takes the place of the
// connection idle longest: a flood of idle clients then cannot lock an operator out, and the
// count never passes the cap. While every connection is in the middle of an answer, newcomers
// wait in the kernel's accept queue until one is done: one that has just written its answer
// gives way a moment later, so a client that comes straight after it is not turned away.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::string apiAddr,
                                 std::shared_ptr<apiServerT> server) {
    const auto ex = co_await asio::this_coro::executor;
    std::chrono::milliseconds pause{0};
    for (;;) {
        // A client first, then room for it, so that no one gives way for a newcomer that is
        // not there yet. A failed wait shows again in the accept.
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        co_await waitForPlace(*server);
        // Each connection gets a strand of its own (see apiServerT).
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec && temporaryAcceptError(ec)) {
            // Out of descriptors or memory for a moment: wait a little longer each time
            // instead of spinning, then try again.
            pause = std::min(std::max(pause * 2, std::chrono::milliseconds{5}),
                             std::chrono::milliseconds{1000});
            asio::steady_timer timer{ex, pause};
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (ec) {
            Fatalf("accept tcp {}: {}", apiAddr, ec.message());
        }
        pause = std::chrono::milliseconds{0};
        // The place seen before the accept may have been taken since (an idle connection began
        // a request): then the newcomer, accepted, waits for the next.
        std::shared_ptr<apiConn> conn;
        for (;;) {
            {
                const std::lock_guard lock{server->mu};
                if (server->placeOrWait()) {
                    if (server->conns.size() >= server->limits.maxConns) {
                        closeIdlest(*server);
                    }
                    conn = std::make_shared<apiConn>(std::move(sock), server->openCount);
                    conn->pos = server->conns.insert(server->conns.end(), conn);
                    break;
                }
            }
            co_await waitForPlace(*server);
        }
        auto connEx = conn->stream.get_executor();
        asio::co_spawn(connEx, serveConnection(std::move(conn), server),
                       reportEscaped{"API connection"});
    }
}

Result<tcp::acceptor> listenOn(asio::io_context& ioc, const tcp::endpoint& ep,
                               const std::string& apiAddr) {
    tcp::acceptor acceptor{ioc};
    beast::error_code ec;
    const auto fail = [&](std::string_view op) {
        return Error{fmt::format("listen tcp {}: {}: {}", apiAddr, op, ec.message())};
    };
    if (acceptor.open(ep.protocol(), ec); ec) {
        return fail("socket");
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (acceptor.bind(ep, ec); ec) {
        return fail("bind");
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail("listen");
    }
    return acceptor;
}

Result<tcp::acceptor> bindApiAddr(asio::io_context& ioc, const std::string& apiAddr) {
    // The same rules as every host:port of the proxy: an IPv6 host needs its brackets, so
    // "::1:8080" does not split.
    auto split = SplitHostPort(apiAddr);
    if (!split) {
        return Error{fmt::format("listen tcp {}: {}", apiAddr, split.error().Text())};
    }
    const std::string& host = split->host;
    const std::string& portText = split->port;
    const auto parsedPort = ParseDecimal<std::uint16_t>(portText);
    if (!parsedPort) {
        return Error{fmt::format("listen tcp {}: address {}: invalid port", apiAddr, portText)};
    }
    const std::uint16_t port = *parsedPort;
    if (host.empty()) {
        // Every address: IPv6 and IPv4 on one socket, or IPv4 alone without IPv6.
        auto v6 = listenOn(ioc, {tcp::v6(), port}, apiAddr);
        if (v6) {
            return v6;
        }
        return listenOn(ioc, {tcp::v4(), port}, apiAddr);
    }
    beast::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        return listenOn(ioc, {addr, port}, apiAddr);
    }
    tcp::resolver resolver{ioc};
    const auto found = resolver.resolve(host, portText, tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        return Error{fmt::format("listen tcp {}: lookup {}: {}", apiAddr, host,
                                 ec ? ec.message() : "no such host")};
    }
    tcp::endpoint ep = found.begin()->endpoint();
    for (const auto& entry : found) {
        if (entry.endpoint().address().is_v4()) {
            ep = entry.endpoint();
            break;
        }
    }
    return listenOn(ioc, ep, apiAddr);
}

Result<std::uint16_t> startServerOn(asio::io_context& ioc, const std::string& addr,
                                    const apiLimits& limits, httpDispatch dispatch,
                                    std::atomic<std::int64_t>& openCount, std::string_view name) {
    auto acceptor = bindApiAddr(ioc, addr);
    if (!acceptor) {
        return acceptor.error();
    }
    const std::uint16_t port = acceptor->local_endpoint().port();
    const auto acceptEx = asio::make_strand(ioc);
    auto server = std::make_shared<apiServerT>(limits, std::move(dispatch), openCount, acceptEx);
    // The server is vital: whatever ends it ends the process.
    asio::co_spawn(acceptEx, acceptLoop(std::move(*acceptor), addr, std::move(server)),
                   [name = std::string{name}](const std::exception_ptr& e) {
                       if (e) {
                           ReportEscaped(name, e);
                           Fatalf("{} stopped: {}", name, ExceptionText(e));
                       }
                   });
    return port;
}

}  // namespace

asio::awaitable<apiAnswer> answerRequest(apiHttpRequest req, beast::error_code readError) {
    co_return co_await answerWith(dispatch, std::move(req), readError);
}

asio::awaitable<apiAnswer> answerWith(const httpDispatch& answer, apiHttpRequest req,
                                      beast::error_code readError) {
    apiAnswer a;
    apiRequest r;
    if (readError || !splitTarget(req.target(), r)) {
        writeText(a.w, 400, "400 Bad Request");
        co_return a;
    }
    r.method = req.method_string();
    r.body = std::move(req.body());
    a.head = req.method() == http::verb::head;
    a.keepAlive = req.keep_alive();
    a.w = co_await answer(std::move(r));
    co_return a;
}

Result<std::uint16_t> startApiServerOn(asio::io_context& ioc, const std::string& apiAddr,
                                       const apiLimits& limits) {
    auto port = startServerOn(ioc, apiAddr, limits, dispatch, apiConnsOpen, "API server");
    if (port) {
        apiConnsLimit.store(static_cast<std::int64_t>(limits.maxConns), std::memory_order_relaxed);
    }
    return port;
}

Result<std::uint16_t> startRoutesServerOn(asio::io_context& ioc, const std::string& addr,
                                          const apiLimits& limits,
                                          std::shared_ptr<const apiRouter> routes) {
    auto answer = [routes = std::move(routes)](apiRequest req) -> asio::awaitable<apiResponse> {
        apiResponse w;
        routes->serve(std::move(req), w);
        co_return w;
    };
    return startServerOn(ioc, addr, limits, std::move(answer), metricsConnsOpen, "metrics server");
}

std::int64_t ApiConnectionsOpen() { return apiConnsOpen.load(std::memory_order_relaxed); }

std::int64_t ApiConnectionsLimit() { return apiConnsLimit.load(std::memory_order_relaxed); }

void StartApiServer(asio::io_context& ioc, ConfigT& cfg, const apiLimits& limits) {
    auto port = startApiServerOn(ioc, cfg.ApiAddr, limits);
    if (!port) {
        Fatal(port.error().Text());
    }
}

void MountApiRoutes() {
    auto routes = std::make_shared<apiRouter>();
    routes->handleExact("/stats", GetStatsHandler(*globalStats));
    auto settings = std::make_shared<const apiRouter>(GetConfigHandler(*config));
    routes->handlePrefix(
        "/conf", [settings](const apiRequest& req, apiResponse& w) { settings->serve(req, w); });
    mountRoutes(std::move(routes));
}

void unmountApiRoutes() { mountRoutes(nullptr); }

}  // namespace wexa
