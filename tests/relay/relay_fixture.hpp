#pragma once

// The relay in-process: settings with the test's target groups, the extra settings a test sets
// (a value of its own, handed to what it builds), a statistics root, an io thread for the TCP
// sends that wait, and the process log captured.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"
#include "relay/senders.hpp"
#include "relay/splitter.hpp"
#include "settings/config.hpp"
#include "settings/extra_options.hpp"
#include "settings/target_group.hpp"
#include "stats/stats.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogWriter([this](std::string_view line) {
            const std::lock_guard lock{logMu};
            logged += line;
        });
        SetOutWriter([](std::string_view) {});
        ioThread = std::thread{[this] { ioc.run(); }};
    }
    void TearDown() override {
        work.reset();
        ioc.stop();
        ioThread.join();
        stats = nullptr;
        globalStats = nullptr;
        config = nullptr;
        SetLogWriter(nullptr);
        SetOutWriter(nullptr);
    }

    // The settings and a fresh statistics root for these groups.
    void configure(const std::vector<std::string>& mainTargets,
                   const std::vector<std::string>& mirrorTargets = {}) {
        cfg = std::make_unique<ConfigT>();
        cfg->Targets = mainTargets;
        cfg->MirrorTargets = mirrorTargets;
        cfg->mirroring = !mirrorTargets.empty();
        for (const auto* list : {&mainTargets, &mirrorTargets}) {
            auto group = newTargetGroup(*list, 100);
            ASSERT_TRUE(group.has_value()) << group.error().Text();
            cfg->targetGroups.push_back(std::move(*group));
        }
        cfg->TcpReadTimeout = 60;
        config = cfg.get();
        root.reset(NewStats(*cfg));
        globalStats = root.get();
        stats = root->Stats.get();
    }

    // A ticket for one packet (header already rewritten for origin 10.0.0.5), as the splitter
    // hands it to one group's sender. A payload beyond the largest buffer class grows its
    // buffer, as a long TCP packet does.
    static SendTicket ticketFor(std::string_view payload) {
        auto leased = poolSet.GetBuffer(
            std::min<std::int64_t>(static_cast<std::int64_t>(payload.size()), maxPacketSize));
        EXPECT_TRUE(leased.has_value());
        BufferLease buf{*leased};
        buf->Append(payload.data(), payload.size());
        EnvelopeLease envel{NewEnvelope()};
        envel->buf = buf.release();
        envel->sndNeed = 1;
        envel->setRcvdFrom("10.0.0.5:1234");
        EXPECT_FALSE(envel->Analyze());
        EXPECT_FALSE(envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom()));
        return SendTicket{envel.release()};
    }

    // The revision 1 packet a target gets for a payload from origin a.b.c.d.
    static std::string rev1(const std::string& origin, std::string_view payload) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(origin.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        std::string out = "WEXA";
        for (const unsigned byte : {a, b, c, d}) {
            out += static_cast<char>(byte);
        }
        out += payload;
        return out;
    }

    // What the splitter does with one group's share of the packet numbered k: the target of
    // the group's turn gets it, sent at once.
    void take(const relayT& relay, SendTicket ticket, std::uint64_t k) {
        const std::size_t node = relay.pick(k);
        directSender{ioc, std::chrono::seconds{settings.TcpConnectTimeout}}.Send(
            std::move(ticket), share{0, node, &relay.Targets()[node]});
    }

    std::string capturedLog() {
        const std::lock_guard lock{logMu};
        return logged;
    }

    // Waits (bounded) until nothing is leased any more.
    bool waitNothingLeased() {
        for (int i = 0; i < 500; ++i) {
            if (processPoolStats != nullptr && processPoolStats->EnvelsInLease.load() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return false;
    }

    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ioc);
    std::thread ioThread;
    std::unique_ptr<ConfigT> cfg;
    std::unique_ptr<Stats> root;
    std::mutex logMu;
    std::string logged;  // guarded by logMu
    ExtraOptions settings;
};

}  // namespace wexa
