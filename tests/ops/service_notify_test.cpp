#include "ops/service_notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "stats/stats_stats.hpp"
#include "support/notify_socket.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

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

TEST_F(ServiceNotifierTest, AManagerThatWentAwayDoesNotStopTheProxy) {
    ::setenv("NOTIFY_SOCKET", (sock.Path() + ".gone").c_str(), 1);
    ServiceNotifier notifier{ioc, counters, 10ms};
    notifier.Ready();
    std::this_thread::sleep_for(50ms);  // a few failed updates on the io thread
    notifier.Stopping();
    EXPECT_EQ(sock.Receive(50ms), std::nullopt);
}

}  // namespace
}  // namespace wexa
