// Per-packet costs of the packet unit: header rewrite, buffer lease and release, envelope
// lease and release, the completion step. The allocs/iter counter (tcmalloc builds) counts
// allocations on the benchmark's thread inside the timed loop: 0 in steady state.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"
#include "packet/forward_latency.hpp"

#if WEXA_HAVE_TCMALLOC
#include <gperftools/malloc_hook_c.h>
#endif

namespace wexa {
namespace {

#if WEXA_HAVE_TCMALLOC
thread_local bool countAllocs = false;
thread_local std::int64_t allocs = 0;

void onNew(const void* /*ptr*/, std::size_t /*size*/) {
    if (countAllocs) {
        allocs++;
    }
}
#endif

// Counts the allocations of this thread while it lives, and reports them per iteration.
class allocCounter {
public:
    explicit allocCounter(benchmark::State& st) : state{st} {
#if WEXA_HAVE_TCMALLOC
        MallocHook_AddNewHook(&onNew);
        allocs = 0;
        countAllocs = true;
#endif
    }
    allocCounter(const allocCounter&) = delete;
    allocCounter& operator=(const allocCounter&) = delete;
    ~allocCounter() {
#if WEXA_HAVE_TCMALLOC
        countAllocs = false;
        MallocHook_RemoveNewHook(&onNew);
        state.counters["allocs/iter"] =  // after counting: adding the key allocates
            benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
#endif
    }

private:
    benchmark::State& state;
};

// Counts into a record of its own, as the running process does, for the benchmark's length.
class withPoolStats {
public:
    withPoolStats() : before{processPoolStats} { processPoolStats = &counted; }
    withPoolStats(const withPoolStats&) = delete;
    withPoolStats& operator=(const withPoolStats&) = delete;
    ~withPoolStats() { processPoolStats = before; }

private:
    poolStats counted;
    poolStats* before;
};

// The counter's own check: one allocation per iteration must read 1.
void BM_AllocCounterReadsOne(benchmark::State& state) {
    const allocCounter count{state};
    for (auto _ : state) {
        auto block = std::make_unique<std::array<char, 100>>();
        benchmark::DoNotOptimize(block.get());
    }
}
BENCHMARK(BM_AllocCounterReadsOne);

std::vector<std::uint8_t> packetOf(std::int64_t size, bool withHeader) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(size), 0x11);
    if (withHeader && size >= 8) {
        const std::uint8_t header[] = {'W', 'E', 'X', 'A', 192, 168, 0, 7};
        std::copy(std::begin(header), std::end(header), p.begin());
    }
    return p;
}

void BM_AnalyzeFillUpdatedHeader(benchmark::State& state) {
    const withPoolStats counting;
    const EnvelopeLease envel{NewEnvelopeWithData(packetOf(state.range(0), state.range(1) != 0))};
    envel->setRcvdFrom("10.0.0.5:8641");
    const allocCounter count{state};
    for (auto _ : state) {
        auto err = envel->Analyze();
        if (!err) {
            err = envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom());
        }
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(envel->HeaderBytes().data());
    }
}
BENCHMARK(BM_AnalyzeFillUpdatedHeader)->ArgNames({"bytes", "rev1"})->Args({100, 0})->Args({100, 1});

void BM_GetReleaseBuffer(benchmark::State& state) {
    const withPoolStats counting;
    const std::int64_t size = state.range(0);
    poolSet.ReleaseBuffer(*poolSet.GetBuffer(size));  // the class has its buffer from now on
    const allocCounter count{state};
    for (auto _ : state) {
        Buffer* buf = *poolSet.GetBuffer(size);
        benchmark::DoNotOptimize(buf);
        poolSet.ReleaseBuffer(buf);
    }
}
BENCHMARK(BM_GetReleaseBuffer)->Arg(100)->Arg(1400)->Arg(maxPacketSize);

// Two threads sharing the pools, as two UDP readers do.
poolStats sharedCounted;
void countShared(const benchmark::State& /*state*/) { processPoolStats = &sharedCounted; }
void stopCountingShared(const benchmark::State& /*state*/) { processPoolStats = nullptr; }

void BM_GetReleaseBufferShared(benchmark::State& state) {
    for (auto _ : state) {
        Buffer* buf = *poolSet.GetBuffer(100);
        benchmark::DoNotOptimize(buf);
        poolSet.ReleaseBuffer(buf);
    }
}
BENCHMARK(BM_GetReleaseBufferShared)
    ->Setup(countShared)
    ->Teardown(stopCountingShared)
    ->Threads(2)
    ->UseRealTime();

void BM_NewEnvelopeWithDataRelease(benchmark::State& state) {
    const withPoolStats counting;
    const auto packet = packetOf(state.range(0), false);
    ReleaseEnvelope(NewEnvelopeWithData(packet));
    {
        const allocCounter count{state};
        for (auto _ : state) {
            Envelope* envel = NewEnvelopeWithData(packet);
            benchmark::DoNotOptimize(envel);
            ReleaseEnvelope(envel);
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NewEnvelopeWithDataRelease)->Arg(100)->Arg(1400)->Arg(maxPacketSize);

// What one UDP packet costs the unit from the read to the last completion step, with mirroring:
// copy in, set the origin, rewrite, two shares, two completion steps.
void BM_PacketLifeWithMirror(benchmark::State& state) {
    const withPoolStats counting;
    const auto packet = packetOf(100, false);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000005);
    ReleaseEnvelope(NewEnvelopeWithData(packet));
    const allocCounter count{state};
    for (auto _ : state) {
        Envelope* envel = NewEnvelopeWithData(packet);
        envel->sndNeed = 2;
        envel->setRcvdFromAddr(reinterpret_cast<const sockaddr*>(&from));
        if (envel->Analyze() || envel->FillUpdatedHeader(hdrRevision1, envel->RcvdFrom())) {
            state.SkipWithError("refused");
            ReleaseEnvelope(envel);
            break;
        }
        const SendTicket mainGroup{envel};
        const SendTicket mirrorGroup{envel};
        benchmark::DoNotOptimize(mainGroup->Payload().data());
    }
}
BENCHMARK(BM_PacketLifeWithMirror);

void BM_SetRcvdFrom(benchmark::State& state) {
    Envelope envel;
    const std::string text = "10.0.0.5:40000";
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000005);
    const bool viaText = state.range(0) != 0;
    const allocCounter count{state};
    for (auto _ : state) {
        if (viaText) {
            envel.setRcvdFrom(text);
        } else {
            envel.setRcvdFromAddr(reinterpret_cast<const sockaddr*>(&from));
        }
        benchmark::DoNotOptimize(envel.rcvdFrom);
    }
}
BENCHMARK(BM_SetRcvdFrom)->ArgName("text")->Arg(0)->Arg(1);

// What the forward times add to a batch of packets while the metrics listener is on: the
// receive's clock read and the completion's (one each a batch), and each share's count in the
// thread's slot. At 50 000 packets a second a reader that keeps up takes about one a receive
// (batch 1); under load its batches fill. Per item: per packet of one group.
void BM_ForwardTimes(benchmark::State& state) {
    const auto batch = state.range(0);
    for (auto _ : state) {
        const std::int64_t receivedAt = ForwardClockNs();
        const std::int64_t now = ForwardClockNs();
        for (std::int64_t i = 0; i < batch; ++i) {
            ObserveForward(0, receivedAt, now);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ForwardTimes)->ArgName("batch")->Arg(1)->Arg(8)->Arg(64);

}  // namespace
}  // namespace wexa
