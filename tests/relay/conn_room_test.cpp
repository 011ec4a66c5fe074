#include "relay/conn_room.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "relay/fd_budget.hpp"

namespace wexa {
namespace {

constexpr std::int64_t classBytes = 65536;
constexpr std::int64_t budget = std::int64_t{1} << 20;  // sixteen connections' first buffers

// A room with a budget of 1 MiB of buffers and room for any number of connections; a
// connection is its place, a wake timer and, while it asks to grow, its waiter.
class ConnRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = FdBudgetInForce();
        fdBudget b = saved;
        b.heldConns = 1000;
        b.heldBytes = budget;
        SetFdBudget(b);
    }
    void TearDown() override {
        conns.clear();
        SetFdBudget(saved);
    }

    struct conn {
        explicit conn(const std::shared_ptr<tcpConnRoom>& room, boost::asio::io_context& ioc)
            : place{std::make_unique<heldPlace>(room, classBytes)}, wake{ioc} {}
        std::unique_ptr<heldPlace> place;
        boost::asio::steady_timer wake;
        std::optional<growWaiter> waiter;

        growAnswer ask() {
            waiter.reset();
            waiter.emplace(wake);
            return place->grow(*waiter);
        }
        bool waiting() const { return waiter && !waiter->Granted(); }
    };

    conn& open() {
        conns.push_back(std::make_unique<conn>(room, ioc));
        return *conns.back();
    }
    // Ends a connection: its waiter leaves first, then its place, as in the connection's task.
    void end(conn& c) {
        c.waiter.reset();
        c.place.reset();
    }

    boost::asio::io_context ioc;
    std::shared_ptr<tcpConnRoom> room = newTcpConnRoom(ioc);
    std::vector<std::unique_ptr<conn>> conns;
    fdBudget saved;
};

TEST_F(ConnRoomTest, AGrowthWithinTheBudgetIsCountedAtOnce) {
    auto& c = open();
    EXPECT_EQ(c.ask(), growAnswer::grown);
    EXPECT_EQ(c.place->Bytes(), 2 * classBytes);
    EXPECT_EQ(room->heldBytes, 2 * classBytes);
    EXPECT_EQ(TcpHeldBytes(), 2 * classBytes);
    end(c);
    EXPECT_EQ(room->heldBytes, 0);
    EXPECT_EQ(TcpHeldBytes(), 0);
}

// With the budget spent, the first to ask goes on past it (the leader); the others wait in
// the order they asked, and no newcomer is let in before them. When the leader ends, the
// waiters get what the freed bytes allow, oldest first.
TEST_F(ConnRoomTest, PastTheBudgetTheOldestGoesOnAndTheRestWaitInOrder) {
    for (int i = 0; i < 16; ++i) {
        open();
    }
    ASSERT_EQ(room->heldBytes, budget);
    EXPECT_TRUE(room->full());
    auto& leader = *conns[0];
    EXPECT_EQ(leader.ask(), growAnswer::grown);
    EXPECT_EQ(room->leader, leader.place.get());
    EXPECT_EQ(conns[1]->ask(), growAnswer::wait);
    EXPECT_EQ(conns[2]->ask(), growAnswer::wait);
    EXPECT_EQ(room->waiting.size(), 2U);
    // The leader may keep growing while the others wait.
    EXPECT_EQ(leader.ask(), growAnswer::grown);
    EXPECT_EQ(leader.place->Bytes(), 4 * classBytes);

    end(*conns[15]);  // 64 KiB freed: not enough while the leader is over the budget
    EXPECT_TRUE(conns[1]->waiting());
    EXPECT_TRUE(room->full());
    end(leader);  // 256 KiB freed
    EXPECT_FALSE(conns[1]->waiting());
    EXPECT_FALSE(conns[2]->waiting());
    EXPECT_EQ(conns[1]->place->Bytes(), 2 * classBytes);
    EXPECT_EQ(room->leader, nullptr);
    EXPECT_EQ(room->heldBytes, budget);  // fourteen first buffers and two grown ones
    EXPECT_TRUE(room->waiting.empty());
}

// A waiter that gives up (its deadline passed) leaves the queue; the one behind it moves up.
TEST_F(ConnRoomTest, AWaiterThatGoesLeavesTheQueue) {
    for (int i = 0; i < 16; ++i) {
        open();
    }
    ASSERT_EQ(conns[0]->ask(), growAnswer::grown);
    ASSERT_EQ(conns[1]->ask(), growAnswer::wait);
    ASSERT_EQ(conns[2]->ask(), growAnswer::wait);
    end(*conns[1]);
    EXPECT_EQ(room->waiting.size(), 1U);
    end(*conns[0]);
    EXPECT_FALSE(conns[2]->waiting());
    EXPECT_TRUE(room->waiting.empty());
}

// A buffer that is the whole budget already cannot grow: its packet could never be held.
TEST_F(ConnRoomTest, ABufferOfTheWholeBudgetCannotGrow) {
    auto& c = open();
    while (c.place->Bytes() < budget) {
        ASSERT_EQ(c.ask(), growAnswer::grown);
    }
    EXPECT_EQ(c.place->Bytes(), budget);
    EXPECT_EQ(c.ask(), growAnswer::tooLarge);
}

// Whatever the order of asks and ends: the bytes held stay within the budget plus the leader's
// buffer, someone waits only behind a leader, and everyone who waits is served once the others
// have gone.
TEST_F(ConnRoomTest, HeldBytesStayWithinTheBudgetPlusTheLeader) {
    std::mt19937 rng{20};
    for (int round = 0; round < 2000; ++round) {
        const auto pick = rng() % 3;
        if (pick == 0 || conns.empty()) {
            if (!room->full()) {
                open();
            }
        } else {
            auto& c = *conns[rng() % conns.size()];
            if (!c.place) {
                continue;
            }
            if (pick == 1 && !c.waiting()) {
                c.ask();
            } else if (pick == 2) {
                end(c);
            }
        }
        const std::int64_t leaderBytes = room->leader != nullptr ? room->leader->Bytes() : 0;
        ASSERT_LE(room->heldBytes - leaderBytes, budget) << round;
        ASSERT_LE(leaderBytes, budget);
        ASSERT_TRUE(room->waiting.empty() || room->leader != nullptr) << round;
    }
    // Those served while others end are ended in turn, until nobody is left.
    for (bool ended = true; ended;) {
        ended = false;
        for (auto& c : conns) {
            if (c->place && !c->waiting()) {
                end(*c);
                ended = true;
            }
        }
    }
    EXPECT_EQ(room->heldBytes, 0);
    for (auto& c : conns) {
        EXPECT_FALSE(c->waiting());
    }
}

}  // namespace
}  // namespace wexa
