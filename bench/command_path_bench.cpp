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
//   CommandCount/...        one command at a time, for the instruction counts (callgrind)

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
#include "callgrind_marks.h"
#include "sim_bus.h"

namespace {

constexpr uint32_t kMarkerSlot = OUTROUTE_TIMESLOTS - 1;
constexpr int kCountedCommands = 2000;
constexpr int kWarmupCommands = 200;

enum class Kind { TsScale, SpkrTs };

// Commands per batch: a few milliseconds of work either way.
int batchSize(Kind kind) { return kind == Kind::TsScale ? 4000 : 500; }

uint32_t wordAt(const uint8_t* msg, size_t k)
{
    const uint8_t* b = msg + 4 * k;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Command `i` of a batch of `kind`. Scale commands go to timeslots other than the marker's.
rig::Message batchCommand(Kind kind, int i)
{
    if (kind == Kind::SpkrTs)
        return rig::command(AUD_SPKR_TS, {uint32_t(i % 64)});
    return rig::command(AUD_TS_SCALE, {uint32_t(i % int(kMarkerSlot)), uint32_t(i)});
}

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
// The bare pipeline: the same two hand-offs as the service's command path, with nothing else.

class BarePipeline {
public:
    // With `callback`, the delivery thread hands each message to it instead of copying and queueing it
    // for the consumer, as the bus would: that callback's own queue and task are then the second hand-off.
    explicit BarePipeline(Kind kind, DispatcherCallback* callback = nullptr)
        : register_(kind == Kind::SpkrTs ? new ProcFile("/proc/kavoac97/out_slot1", "r+") : nullptr),
          callback_(callback)
    {
        for (auto& v : scale_)
            v.store(-1);
        pthread_mutex_init(&busLock_, nullptr);
        pthread_cond_init(&busWake_, nullptr);
        pthread_mutex_init(&qLock_, nullptr);
        pthread_cond_init(&qItems_, nullptr);
        pthread_cond_init(&qRoom_, nullptr);
        pthread_mutex_init(&doneLock_, nullptr);
        pthread_cond_init(&doneWake_, nullptr);
        delivery_ = std::thread([this] { deliveryLoop(); });
        if (!callback_)
            consumer_ = std::thread([this] { consumerLoop(); });
    }

    ~BarePipeline()
    {
        pthread_mutex_lock(&busLock_);
        bus_.push_back(nullptr);
        pthread_cond_signal(&busWake_);
        pthread_mutex_unlock(&busLock_);
        delivery_.join();
        if (consumer_.joinable())
            consumer_.join();
        pthread_cond_destroy(&busWake_);
        pthread_mutex_destroy(&busLock_);
        pthread_cond_destroy(&qItems_);
        pthread_cond_destroy(&qRoom_);
        pthread_mutex_destroy(&qLock_);
        pthread_cond_destroy(&doneWake_);
        pthread_mutex_destroy(&doneLock_);
    }

    // The bus's send: one copy of the message, queued for the delivery thread.
    void send(const rig::Message& msg)
    {
        void* copy = std::malloc(msg.size());
        std::memcpy(copy, msg.hdr(), msg.size());
        pthread_mutex_lock(&busLock_);
        bus_.push_back(copy);
        pthread_cond_signal(&busWake_);
        pthread_mutex_unlock(&busLock_);
        ++sent_;
    }

    const std::atomic<int32_t>& scale(uint32_t slot) const { return scale_[slot]; }

    // Waits until the consumer has applied everything sent so far.
    void waitApplied()
    {
        pthread_mutex_lock(&doneLock_);
        // Sequentially consistent with the consumer's count and test: one of the two sees the other.
        target_.store(sent_);
        while (applied_.load() < sent_)
            pthread_cond_wait(&doneWake_, &doneLock_);
        target_.store(UINT64_MAX);
        pthread_mutex_unlock(&doneLock_);
    }

private:
    static constexpr unsigned kSlots = 40; // the service's queue holds 40 pointers

    void deliveryLoop()
    {
        for (;;) {
            pthread_mutex_lock(&busLock_);
            while (bus_.empty())
                pthread_cond_wait(&busWake_, &busLock_);
            void* msg = bus_.front();
            bus_.pop_front();
            pthread_mutex_unlock(&busLock_);
            if (!msg) {
                if (!callback_)
                    put(nullptr);
                return;
            }
            if (callback_) {
                // The callback releases what it was handed to the bus, which knows nothing of it.
                callback_->callback(static_cast<const DispatcherHdr*>(msg));
                std::free(msg);
                continue;
            }
            // The callback's copy, handed on as a pointer through a bounded queue.
            const size_t bytes = size_t(wordAt(static_cast<uint8_t*>(msg), 0) & 0xFFFF) * 4;
            void* copy = std::malloc(bytes);
            std::memcpy(copy, msg, bytes);
            std::free(msg);
            put(copy);
        }
    }

    void put(void* p)
    {
        pthread_mutex_lock(&qLock_);
        while (count_ == kSlots)
            pthread_cond_wait(&qRoom_, &qLock_);
        slots_[(head_ + count_) % kSlots] = p;
        ++count_;
        pthread_cond_signal(&qItems_);
        pthread_mutex_unlock(&qLock_);
    }

    void* take()
    {
        pthread_mutex_lock(&qLock_);
        while (count_ == 0)
            pthread_cond_wait(&qItems_, &qLock_);
        void* p = slots_[head_];
        head_ = (head_ + 1) % kSlots;
        --count_;
        pthread_cond_signal(&qRoom_);
        pthread_mutex_unlock(&qLock_);
        return p;
    }

    void consumerLoop()
    {
        for (;;) {
            void* p = take();
            if (!p)
                return;
            const auto* m = static_cast<const uint8_t*>(p);
            const uint32_t code = wordAt(m, 3) & 0xFFFFFF;
            if (code == AUD_TS_SCALE) {
                const uint32_t slot = wordAt(m, 4);
                if (slot < kSlots)
                    scale_[slot].store(int32_t(wordAt(m, 5)), std::memory_order_release);
            } else if (code == AUD_SPKR_TS && register_) {
                register_->write(wordAt(m, 4));
            }
            std::free(p);
            const uint64_t n = applied_.fetch_add(1) + 1;
            if (n >= target_.load()) {
                pthread_mutex_lock(&doneLock_);
                pthread_cond_signal(&doneWake_);
                pthread_mutex_unlock(&doneLock_);
            }
        }
    }

    std::unique_ptr<ProcFile> register_;
    DispatcherCallback* const callback_;
    std::atomic<int32_t> scale_[kSlots];

    pthread_mutex_t busLock_;
    pthread_cond_t busWake_;
    std::deque<void*> bus_;

    pthread_mutex_t qLock_;
    pthread_cond_t qItems_;
    pthread_cond_t qRoom_;
    void* slots_[kSlots] = {};
    unsigned head_ = 0;
    unsigned count_ = 0;

    pthread_mutex_t doneLock_;
    pthread_cond_t doneWake_;
    uint64_t sent_ = 0; // the sender's own count
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> target_{UINT64_MAX};

    std::thread delivery_;
    std::thread consumer_;
};

// ---------------------------------------------------------------------------------------------------

std::vector<rig::Message> batchOf(Kind kind)
{
    std::vector<rig::Message> batch;
    for (int i = 0; i < batchSize(kind) - 1; ++i)
        batch.push_back(batchCommand(kind, i));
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

// One command at a time, each waited for: every command takes the same way through the threads, so
// the instruction count per command is the same from run to run. The sender's waits are not counted.
void BM_ServiceCommandCount(benchmark::State& state, Kind kind)
{
    try {
        rig::Service& s = rig::service();
        std::vector<rig::Message> cmds;
        for (int i = 0; i < kCountedCommands; ++i)
            cmds.push_back(batchCommand(kind, i));
        for (auto _ : state) {
            for (int i = 0; i < kWarmupCommands; ++i) {
                s.send(cmds[size_t(i)]);
                s.waitApplied();
            }
            rig::Instrumented counting;
            for (const rig::Message& m : cmds) {
                s.send(m);
                rig::Uncounted waiting;
                s.waitApplied();
            }
        }
        state.counters["ops"] = kCountedCommands;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_BaselineCommandCount(benchmark::State& state, Kind kind)
{
    try {
        rig::service();
        BarePipeline bare(kind);
        std::vector<rig::Message> cmds;
        for (int i = 0; i < kCountedCommands; ++i)
            cmds.push_back(batchCommand(kind, i));
        for (auto _ : state) {
            for (int i = 0; i < kWarmupCommands; ++i) {
                bare.send(cmds[size_t(i)]);
                bare.waitApplied();
            }
            rig::Instrumented counting;
            for (const rig::Message& m : cmds) {
                bare.send(m);
                rig::Uncounted waiting;
                bare.waitApplied();
            }
        }
        state.counters["ops"] = kCountedCommands;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK_CAPTURE(BM_CommandPath, ts_scale, Kind::TsScale)->Name("CommandPath/ts_scale")->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandPath, spkr_ts, Kind::SpkrTs)->Name("CommandPath/spkr_ts")->UseRealTime();

BENCHMARK_CAPTURE(BM_ServiceCommandCount, ts_scale, Kind::TsScale)
    ->Name("CommandCount/service/ts_scale")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BaselineCommandCount, ts_scale, Kind::TsScale)
    ->Name("CommandCount/baseline/ts_scale")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ServiceCommandCount, spkr_ts, Kind::SpkrTs)
    ->Name("CommandCount/service/spkr_ts")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BaselineCommandCount, spkr_ts, Kind::SpkrTs)
    ->Name("CommandCount/baseline/spkr_ts")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();

} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
