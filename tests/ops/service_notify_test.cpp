#include "ops/service_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "stats/stats_stats.hpp"
#include "support/notify_socket.hpp"
#include "support/wait.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::waitLimit;

// A notifier on a running io thread, talking to the test's own socket through NOTIFY_SOCKET
// (put back afterwards).
class ServiceNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("NOTIFY_SOCKET")) {
            saved = old;
        }
        ::setenv("NOTIFY_SOCKET", sock.Path().c_str(), 1);
        ioThread = std::thread{[this] { ioc.run(); }};
    }
    void TearDown() override {
        work.reset();
        ioc.stop();
        ioThread.join();
        if (saved) {
            ::setenv("NOTIFY_SOCKET", saved->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
    }

    NotifySocket sock;
    StatsStats counters;
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ioc);
    std::thread ioThread;
    std::optional<std::string> saved;
};

TEST_F(ServiceNotifierTest, ReadyThenStatusFollowsTheCountersUntilStopping) {
    ServiceNotifier notifier{ioc, counters, 30ms};
    notifier.Ready();
    EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=0 packets received, 0 sent");

    for (int i = 0; i < 3; ++i) {
        counters.PacketReceived(10);
    }
    counters.PacketSent(18);
    counters.PacketSent(18);
    EXPECT_TRUE(sock.ReceiveContaining("STATUS=3 packets received, 2 sent", 3s));

    notifier.Stopping();
    EXPECT_EQ(sock.ReceiveContaining("STOPPING=1"),
              "STOPPING=1\nSTATUS=stopping, 3 packets received, 2 sent");
    // Several intervals later still nothing: the updates ended with the stop.
    EXPECT_EQ(sock.Receive(200ms), std::nullopt);
}

// NOTIFY_SOCKET names a link to the manager's socket: while the link is missing the manager is
// gone and every message fails; once it is back, the updates that went on meanwhile reach it.
TEST_F(ServiceNotifierTest, AManagerThatWentAwayDoesNotStopTheProxy) {
    const std::string link = sock.Path() + ".link";
    ::setenv("NOTIFY_SOCKET", link.c_str(), 1);
    ServiceNotifier notifier{ioc, counters, 10ms};
    notifier.Ready();  // fails: no manager
    // Updates fail meanwhile. On a machine too busy to run one in this time the test shows
    // less, but never fails for it.
    std::this_thread::sleep_for(100ms);
    counters.PacketReceived(10);
    ASSERT_EQ(::symlink(sock.Path().c_str(), link.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(sock.ReceiveContaining("STATUS=1 packets received, 0 sent", waitLimit));
    notifier.Stopping();
    EXPECT_EQ(sock.ReceiveContaining("STOPPING=1", waitLimit),
              "STOPPING=1\nSTATUS=stopping, 1 packets received, 0 sent");
    ::unlink(link.c_str());
}

}  // namespace
}  // namespace wexa
