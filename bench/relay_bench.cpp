// Per-packet cost of a group's choice of target (relayT::pick), which every reader thread
// asks once per packet and group: the strict rotation, and with passive ejection on, while no
// target is out and while some are.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "relay/ejection.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "settings/target_group.hpp"
#include "settings/target_ring.hpp"

namespace wexa {
namespace {

// Arguments: targets in the group, EJECT_AFTER (0: off), targets out (the first ones).
void BM_PickTarget(benchmark::State& state) {
    const auto targets = static_cast<int>(state.range(0));
    const auto out = static_cast<int>(state.range(2));
    ExtraOptions settings;
    settings.EjectAfter = state.range(1);
    settings.EjectSeconds = 3600;

    std::vector<std::string> urls;
    for (int i = 0; i < targets; ++i) {
        urls.push_back(fmt::format("udp://127.0.0.1:{}", 9000 + i));
    }
    auto group = newTargetGroup(urls, 100);
    if (!group) {
        state.SkipWithError("targets");
        return;
    }
    const auto ring = (*group)->getTargetRing();
    // A group name of its own: its tallies start in the rotation.
    static int runs = 0;
    const relayT relay{*ring, fmt::format("bench-{}", ++runs), settings};
    // Out for an hour, their ejection lines unwritten.
    SetLogWriter([](std::string_view) {});
    for (int i = 0; i < out; ++i) {
        ejectionFailed(*relay.Targets().at(static_cast<std::size_t>(i)).tally,
                       {1, 3'600'000'000'000}, SteadyNowNs());
    }
    SetLogWriter(nullptr);

    std::uint64_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(relay.pick(k++));
    }
}
BENCHMARK(BM_PickTarget)
    ->ArgNames({"targets", "after", "out"})
    ->Args({3, 0, 0})
    ->Args({3, 5, 0})
    ->Args({3, 5, 1})
    ->Args({8, 5, 1})
    ->Args({8, 5, 4});

}  // namespace
}  // namespace wexa
