/*
 * Runs a coroutine on the io_context that writes out held-back log lines about once a second,
 * started only when a rate limit is set.
 */
#include "relay/error_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/task_guard.hpp"

namespace asio = boost::asio;

namespace wexa {

namespace {

// Runs until the io_context ends; it uses nothing but the process-wide list of limits.
asio::awaitable<void> writeHeldLinesEverySecond(asio::io_context::executor_type ex) {
    asio::steady_timer timer{ex};
    for (;;) {
        timer.expires_after(std::chrono::seconds{1});
        // As a tuple, the wait's error is returned and dropped instead of thrown, so a cancelled
        // wait only brings the next write forward and the loop goes on.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        WriteHeldLines();
    }
}

}  // namespace

void StartHeldLinesWriter(asio::io_context& ioc, std::int64_t perSecond) {
    if (perSecond <= 0) {
        return;
    }
    asio::co_spawn(ioc, writeHeldLinesEverySecond(ioc.get_executor()),
                   reportEscaped{"held log lines writer"});
}

}  // namespace wexa
