// The API's HTTP handling without a socket: the input is what a client sent on one
// connection. Beast's request parser reads requests from it one after another, as the
// server's connection loop does, and each request gets the server's answer (the same
// routing, the statistics and settings handlers, the profiling endpoints), which is then
// serialised as the server would send it.

#include <date/tz.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "api/api_server.hpp"
#include "api/exchange.hpp"
#include "api/router.hpp"
#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "settings/config.hpp"
#include "stats/stats.hpp"

namespace {

using namespace wexa;  // a harness of one subsystem
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// More requests than this on one input add little but time.
constexpr int maxRequestsPerInput = 8;

// Settings and statistics as a started proxy has them; the process keeps them to the end.
ConfigT& settings() {
    static ConfigT& cfg = []() -> ConfigT& {
        SetLogWriter([](std::string_view) {});
        SetOutWriter([](std::string_view) {});
        auto* c = new ConfigT;  // NOLINT(cppcoreguidelines-owning-memory): lives to the end
        c->Targets = {"udp://127.0.0.1:9000"};
        c->MirrorTargets = {"tcp://[::1]:9100"};
        c->mirroring = true;
        c->ListenUdpPorts = {8641};
        c->ListenTcpPorts = {8651};
        c->ApiIP = "127.0.0.1";
        c->ApiPort = 8080;
        c->ApiAddr = "127.0.0.1:8080";
        c->TimezoneStr = "UTC";
        c->Timezone = date::locate_zone("UTC");
        c->TcpReadTimeout = 60;
        c->Initialized = true;
        config = c;
        globalStats = NewStats(*c);
        stats = globalStats->Stats.get();
        MountApiRoutes();
        return *c;
    }();
    return cfg;
}

// A CPU profile holds the answer for seconds (30 by default): the fuzzer would stall, so such
// requests are left out. The server decodes the path before the query once, and so does this.
bool profileRequest(std::string_view target) {
    std::string path;
    if (!percentDecode(target.substr(0, target.find('?')), path)) {
        return false;  // answered with 400 before any route
    }
    return path.find("/debug/pprof/profile") != std::string::npos;
}

// The server's answer to req, run to completion on a private io_context.
apiAnswer answer(apiHttpRequest req, beast::error_code readError) {
    asio::io_context ioc;
    std::optional<apiAnswer> got;
    asio::co_spawn(ioc, answerRequest(std::move(req), readError),
                   [&got](const std::exception_ptr& e, apiAnswer a) {
                       if (e) {
                           std::rethrow_exception(e);  // escapes to the fuzzer as a crash
                       }
                       got = std::move(a);
                   });
    ioc.run_for(std::chrono::seconds{5});
    fuzzCheck(got.has_value(), "an answer without waiting");
    return std::move(*got);
}

// The answer as the server writes it; Beast refuses what is not a valid response.
void serialise(const apiAnswer& a, unsigned version) {
    fuzzCheck(a.w.status >= 100 && a.w.status <= 599, "a valid status code");
    http::response<http::string_body> res{http::status::ok, version};
    copyHeader(a.w, a.keepAlive, res);
    res.body() = a.head ? std::string{} : a.w.body;
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    fuzzCheck(out.str().starts_with("HTTP/"), "a status line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ConfigT& cfg = settings();
    asio::const_buffer rest{data, size};

    for (int i = 0; i < maxRequestsPerInput; ++i) {
        http::request_parser<http::string_body> parser;
        parser.eager(true);
        beast::error_code ec;
        // Fed the way the server's read is: after "need more" the parser is given more bytes
        // than before or none at all, and here every byte there is was given already.
        while (!ec && !parser.is_done() && rest.size() > 0) {
            const std::size_t used = parser.put(rest, ec);
            rest += used;
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (used == 0) {
                break;
            }
        }
        if (!ec && !parser.is_done()) {
            if (!parser.got_some()) {
                break;  // the client closed the connection between requests
            }
            parser.put_eof(ec);  // ... or within one
        }
        apiHttpRequest req;
        if (!ec) {
            req = parser.release();
        }
        if (!ec && profileRequest(req.target())) {
            break;
        }
        const unsigned version = req.version();
        const apiAnswer a = answer(std::move(req), ec);
        serialise(a, version);
        if (!a.keepAlive) {
            break;
        }
    }

    // The settings routes change these: every input starts from the same settings.
    cfg.SetVerbose(false);
    cfg.SetTcpReadTimeout(60);
    return 0;
}
