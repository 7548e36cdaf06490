// The command path: commands per second from a client's send to applied by the command task, beside a
// bare pipeline of the same two hand-offs (a delivery thread, then a consumer thread) with one malloc
// and one copy at each, measured in the same run.
//
// The service: client endpoint -> bus (delivery thread) -> audio_callback (copy, queue) -> command task
// (apply, free). Each batch ends with an AUD_TS_SCALE whose value is unique; the batch is done when
// that value is in place, which the sender looks for without taking any lock the path uses (a waiter
// woken by the path on every command would slow the path it measures).
//
//   CommandPath/<command>   batches of <command>: ts_scale (applying it is one store) or spkr_ts (a
//                           control file write), taking turns between three pipelines:
//                             service   the service on the bus
//                             baseline  the bare pipeline, whose consumer applies the same way
//                             callback  the bare pipeline's delivery thread hands each message to the
//                                       service's control callback: the service without the bus stand-in
//                           Counters: <pipeline>_per_s, ratio (service/baseline), callback_ratio.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_rig.h"
#include "command_rig.h"
#include "rig_main.h"
#include "sim_bus.h"

namespace {

using rig::BarePipeline;
using Kind = rig::CommandKind;
using rig::kMarkerSlot;

// Commands per batch: a few milliseconds of work either way.
int batchSize(Kind kind) { return kind == Kind::TsScale ? 4000 : 500; }

rig::Message marker(uint32_t batch) { return rig::command(AUD_TS_SCALE, {kMarkerSlot, batch}); }

// Looks for the marker every 20 microseconds. A waiter that spins would take a processor from the
// pipeline it waits for (wherever the scheduler puts the two together), and one that the pipeline wakes
// would add a wake-up to every command; between two looks the sender sleeps and costs nothing. A batch
// takes milliseconds, so the few microseconds a look can come late hardly count.
void waitForMarker(const std::atomic<int32_t>& value, int32_t wanted)
{
    static bool slackSet = false;
    if (!slackSet) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); // sleeps end within a microsecond of their time
        slackSet = true;
    }
    const int64_t deadline = rig::monotonicNs() + int64_t(rig::kWaitMs) * 1000000;
    const timespec look = {0, 20 * 1000};
    while (value.load(std::memory_order_acquire) != wanted) {
        if (rig::monotonicNs() > deadline)
            throw std::runtime_error("the batch was never applied");
        nanosleep(&look, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------

std::vector<rig::Message> batchOf(Kind kind)
{
    std::vector<rig::Message> batch;
    for (int i = 0; i < batchSize(kind) - 1; ++i)
        batch.push_back(rig::commandOf(kind, i));
    return batch;
}

// Marker values of the service's scale entry, never used twice in a process.
int32_t nextMarker()
{
    static int32_t n = 0;
    return ++n;
}

// Sends one batch through `send`, its marker last, and waits until the marker is in `applied`.
template <typename Send>
void runBatch(const std::vector<rig::Message>& batch, Send&& send, const std::atomic<int32_t>& applied, rig::Side& side)
{
    const int32_t mark = nextMarker();
    const rig::Message last = marker(uint32_t(mark));
    const int64_t t0 = rig::monotonicNs();
    for (const rig::Message& m : batch)
        send(m);
    send(last);
    waitForMarker(applied, mark);
    side.ns += rig::monotonicNs() - t0;
    side.work += double(batch.size() + 1);
}

// The three take turns, a batch each per iteration, in an order that rotates.
void BM_CommandPath(benchmark::State& state, Kind kind)
{
    try {
        rig::Service& s = rig::service();
        BarePipeline bare(kind);
        BarePipeline viaCallback(kind, s.base->Callbck);
        const std::vector<rig::Message> batch = batchOf(kind);
        const uint64_t droppedBefore = simbus::droppedMessages();
        rig::Side service, baseline, callback;
        int turn = 0;
        for (auto _ : state) {
            for (int k = 0; k < 3; ++k) {
                switch ((turn + k) % 3) {
                case 0:
                    runBatch(
                        batch, [&](const rig::Message& m) { s.send(m); }, OutputRoute::Scaling[kMarkerSlot], service);
                    break;
                case 1:
                    runBatch(
                        batch, [&](const rig::Message& m) { bare.send(m); }, bare.scale(kMarkerSlot), baseline);
                    break;
                default:
                    runBatch(
                        batch, [&](const rig::Message& m) { viaCallback.send(m); }, OutputRoute::Scaling[kMarkerSlot],
                        callback);
                    break;
                }
            }
            ++turn;
        }
        s.waitApplied();
        rig::require(simbus::droppedMessages() == droppedBefore, "the bus dropped commands");
        if (kind == Kind::SpkrTs)
            rig::require(s.instrument.bank.get("kavoac97/out_slot1") == uint32_t((batchSize(kind) - 2) % 64),
                         "the last speaker timeslot is not in its register");
        state.counters["service_per_s"] = service.perSecond();
        state.counters["baseline_per_s"] = baseline.perSecond();
        state.counters["callback_per_s"] = callback.perSecond();
        state.counters["ratio"] = service.perSecond() / baseline.perSecond();
        state.counters["callback_ratio"] = callback.perSecond() / baseline.perSecond();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK_CAPTURE(BM_CommandPath, ts_scale, Kind::TsScale)->Name("CommandPath/ts_scale")->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandPath, spkr_ts, Kind::SpkrTs)->Name("CommandPath/spkr_ts")->UseRealTime();

} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
