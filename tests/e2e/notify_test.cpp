// The built proxy under a service manager's notification socket (systemd's Type=notify), played
// by a socket of the test's own: READY=1 once every port answers, STOPPING=1 with the last
// counts at the first termination signal, and no other change to what the proxy does or says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"
#include "support/notify_socket.hpp"

namespace wexa::testing {
namespace {

class NotifyTest : public ProxyFixture {
protected:
    // The environment the fixture's start() gives, for a proxy started by hand.
    [[nodiscard]] Environment env(const UdpSink& target, std::uint16_t udpPort2) const {
        return {{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", target.Port())},
                {"LISTEN_UDP", fmt::format("{},{}", udpPort, udpPort2)},
                {"LISTEN_TCP", std::to_string(tcpPort)},
                {"API_PORT", std::to_string(apiPort)},
                {"API_IP", "127.0.0.1"},
                {"TZ", "UTC"}};
    }
};

TEST_F(NotifyTest, ReadyWhenEveryPortAnswersThenStoppingWithTheLastCounts) {
    NotifySocket notify;
    UdpSink target;
    const auto udpPort2 = FreeUdpPort();
    auto settings = env(target, udpPort2);
    settings["NOTIFY_SOCKET"] = notify.Path();
    proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{}, settings);

    auto ready = notify.Receive(startTimeout);
    ASSERT_TRUE(ready.has_value()) << proxy->Stderr();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=0 packets received, 0 sent");
    // No wait and no retry: a datagram sent to a port not yet bound would be lost.
    EXPECT_TRUE(SendUdp(udpPort, "first packet"));
    EXPECT_TRUE(SendUdp(udpPort2, "second packet"));
    EXPECT_TRUE(SendTcp("127.0.0.1", tcpPort, "third packet"));
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", apiPort, "/stats").status, 200);
    ASSERT_TRUE(target.WaitFor(3)) << proxy->Stderr();
    ASSERT_EQ(waitFigure("SentPackets", 3), 3);

    ASSERT_TRUE(proxy->WaitSignalsHandled({SIGTERM}));
    proxy->Signal(SIGTERM);
    EXPECT_EQ(notify.ReceiveContaining("STOPPING=1"),
              "STOPPING=1\nSTATUS=stopping, 3 packets received, 3 sent");
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << proxy->Stderr();
}

// The log lines without their time prefix, sorted: the two UDP readers log from threads of
// their own, so only the set of lines is fixed.
std::vector<std::string> logLines(const std::string& text) {
    static const std::regex prefix{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"};
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::regex_replace(line, prefix, ""));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(NotifyTest, NotificationChangesNothingTheProxyPrintsOrLogs) {
    UdpSink target;
    const auto udpPort2 = FreeUdpPort();
    struct run {
        std::string out;
        std::vector<std::string> log;
        bool notified = false;
    };
    // One start and stop on the same ports; with NOTIFY_SOCKET when notify is set.
    auto startAndStop = [&](NotifySocket* notify) {
        auto settings = env(target, udpPort2);
        if (notify != nullptr) {
            settings["NOTIFY_SOCKET"] = notify->Path();
        }
        proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{}, settings);
        EXPECT_TRUE(waitReady(true, true)) << proxy->Stderr();
        EXPECT_TRUE(waitSocket({"/proc/net/udp"}, udpPort2, "07"));
        proxy->Signal(SIGTERM);
        const auto status = proxy->WaitExit();
        EXPECT_TRUE(status.has_value() && status->code == 0) << proxy->Stderr();
        return run{proxy->Stdout(), logLines(proxy->Stderr()),
                   notify != nullptr && notify->Receive(0ms).has_value()};
    };
    NotifySocket notify;
    const auto plain = startAndStop(nullptr);
    const auto notified = startAndStop(&notify);
    EXPECT_TRUE(notified.notified);
    EXPECT_EQ(notified.out, plain.out);
    EXPECT_EQ(notified.log, plain.log);
}

}  // namespace
}  // namespace wexa::testing
