// The start-up line of a UDP port's receive buffer: a grant the kernel capped must not read as
// a full one, although the kernel's doubled figure equals what was asked.

#include "relay/udp_listener.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/unique_fd.hpp"

namespace wexa {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t mib = 1024 * 1024;

TEST(ReceiveBufferLine, TellsACappedGrantFromAFullOne) {
    struct Case {
        const char* name;
        std::int64_t asked;
        std::int64_t reported;
        bool capped;
    };
    const Case cases[] = {
        {"granted whole, reported doubled", 8 * mib, 16 * mib, false},
        // A non-root process asking 8 MiB under net.core.rmem_max = 4 MiB.
        {"capped at half the ask", 8 * mib, 8 * mib, true},
        {"capped a little", 8 * mib, 16 * mib - 2, true},
        // The kernel's floor lifts a tiny ask above twice itself.
        {"below the kernel's floor", 1, 4608, false},
        // The most the kernel grants anyone, with CAP_NET_ADMIN too: no cap of rmem_max.
        {"the kernel's own ceiling", std::int64_t{1} << 30, 2147483646, false},
        {"figure unknown", 256 * 1024, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = ReceiveBufferLine(":8641", c.asked, c.reported);
        if (c.capped) {
            EXPECT_EQ(line, fmt::format("UDP receive buffer on ':8641': {} bytes asked, {} granted "
                                        "({} in force, the kernel's figure), capped by "
                                        "net.core.rmem_max: raise it or give the process "
                                        "CAP_NET_ADMIN",
                                        c.asked, c.reported / 2, c.reported));
        } else {
            EXPECT_EQ(line,
                      fmt::format("UDP receive buffer on ':8641': {} bytes asked, {} in force "
                                  "(the kernel's figure, its overhead included; "
                                  "net.core.rmem_max caps it without CAP_NET_ADMIN)",
                                  c.asked, c.reported));
        }
    }
}

// The kernel's side of the reading above, on a real socket: SO_RCVBUF (unlike SO_RCVBUFFORCE)
// is capped at net.core.rmem_max even for root, and the figure read back is twice the grant.
TEST(ReceiveBufferLine, ReadsWhatTheKernelDoesToARealSocket) {
    std::int64_t rmemMax = 0;
    std::ifstream{"/proc/sys/net/core/rmem_max"} >> rmemMax;
    ASSERT_GT(rmemMax, 0);
    struct Case {
        std::int64_t asked;
        bool capped;
    };
    for (const auto& c : {Case{rmemMax / 2, false}, Case{rmemMax * 2, true}}) {
        SCOPED_TRACE(c.asked);
        UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        ASSERT_TRUE(sock.Valid());
        int size = static_cast<int>(c.asked);
        ASSERT_EQ(::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        int reported = 0;
        socklen_t len = sizeof reported;
        ASSERT_EQ(::getsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &reported, &len), 0);
        const auto line = ReceiveBufferLine(":1", c.asked, reported);
        if (c.capped) {
            EXPECT_THAT(line, HasSubstr(fmt::format("{} granted", rmemMax)));
        } else {
            EXPECT_THAT(line, Not(HasSubstr("capped by")));
        }
    }
}

}  // namespace
}  // namespace wexa
