// Output-route streaming: the service's routes against raw loops that receive the same frames and send
// messages of the same size on the same transport and bus, in the same run.
//
// All are open at once, the service's routes on timeslots 4..7, the raw loops on 8..11, the floors on
// 12..15 and 16..19, so that each can be fed alone. They take short turns, each side a fifth (fast) or
// a tenth (paced) of a second of audio per turn, in an order that rotates from turn to turn, so that a
// change in the host's load falls on every side alike. Messages are 384 samples: one per frame.
//
//   OutRoute/<routes>        frames sent as fast as the simulated driver can send them. Counters:
//                            <who>_samples_per_s (all routes together), ratio; <who>_cpu_ms_per_audio_s,
//                            the CPU time of the streaming threads (route tasks or raw loops, and the
//                            bus's delivery to the client) per second of audio, and cpu_ratio (raw/service)
//   OutRoutePaced/<routes>   frames every 8 ms, as the instrument sends them, to the service's routes, the
//                            raw loops and the floors in turn. Counters: <who>_core_pct, the share of one
//                            core those threads take; floor_ratio, the service's share over the floor's;
//                            <who>_wakeups_per_packet, the waits of those threads that ended with a
//                            wake-up (one per frame and route is what a task per route costs)
//   load1_before, load1_after  the machine's load average around the run
//
// <who> is "service", "raw", "floor": threads on timeslots 12..15 that receive the same frames on the
// same transport and do nothing else, what the kernel's wake-ups and copies cost alone, or "one": a
// single thread in the groups of timeslots 16..19 that receives each timeslot's frame once, the cost of
// receiving without a task per route (information only: the driver's protocol wants one per route).

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "bench_rig.h"
#include "rig_main.h"
#include "stream_rig.h"

namespace {

enum class Who { Service, Raw, Floor, One };

constexpr int kPrerollPeriods = 25;
constexpr unsigned kPeriodUs = 8000;

// The service's routes, the raw loops and the floors side by side, with the client they send to.
struct SideBySide {
    explicit SideBySide(int n)
        : routes(n), service(rig::service(), n), raw(rig::service(), n),
          floor(rig::service(), n, rig::kFloorSlots, rig::RawLoops::Forward::Nothing),
          one(rig::service(), n, rig::kOneThreadSlots, rig::RawLoops::Forward::Nothing, rig::RawLoops::Threads::One),
          serviceFeed(rig::service().instrument.driver, n, rig::kServiceSlots),
          rawFeed(rig::service().instrument.driver, n, rig::kRawSlots),
          floorFeed(rig::service().instrument.driver, n, rig::kFloorSlots),
          oneFeed(rig::service().instrument.driver, n, rig::kOneThreadSlots)
    {
        expected = serviceFeed.send(kPrerollPeriods) + rawFeed.send(kPrerollPeriods);
        floorExpected = floorFeed.send(kPrerollPeriods);
        oneExpected = oneFeed.send(kPrerollPeriods);
        rig::require(sink.waitMessages(expected), "the pre-roll never reached the client");
        rig::require(floor.waitReceived(floorExpected, rig::kWaitMs), "the pre-roll never reached the floor");
        rig::require(one.waitReceived(oneExpected, rig::kWaitMs), "the pre-roll never reached the one thread");
        serviceThreads = service.threads();
        serviceThreads.push_back(sink.deliveryThread());
        rawThreads = raw.threads();
        rawThreads.push_back(sink.deliveryThread());
        floorThreads = floor.threads();
        oneThreads = one.threads();
    }

    // `frames` frames on every route of one side, paced or as fast as the driver goes.
    void turn(Who who, bool paced, rig::Side& side, int frames)
    {
        rig::FrameFeed& feed = who == Who::Service ? serviceFeed
            : who == Who::Raw                      ? rawFeed
            : who == Who::Floor                    ? floorFeed
                                                   : oneFeed;
        const std::vector<pid_t>& tids = who == Who::Service ? serviceThreads
            : who == Who::Raw                                ? rawThreads
            : who == Who::Floor                              ? floorThreads
                                                             : oneThreads;
        const bool receiveOnly = who == Who::Floor || who == Who::One;
        // The one thread takes each timeslot's frame once; every other side once per route.
        const int receivers = who == Who::One ? feed.slots() : routes;
        const int64_t cpu0 = rig::sumThreadCpuNs(tids);
        const int64_t delivery0 = rig::threadCpuNs(sink.deliveryThread());
        const int64_t switches0 = rig::sumThreadSwitches(tids);
        const int64_t wakeups0 = rig::sumThreadWakeups(tids);
        const int64_t deliverySwitches0 = rig::sumThreadSwitches({sink.deliveryThread()});
        const int64_t t0 = rig::monotonicNs();
        const uint64_t reached = paced ? feed.sendPaced(frames, kPeriodUs) : feed.send(frames);
        rig::require(reached == uint64_t(frames) * uint64_t(receivers), "the driver could not hand every frame over");
        if (who == Who::Floor) {
            floorExpected += reached;
            rig::require(floor.waitReceived(floorExpected, rig::kWaitMs), "the floor never got every frame");
        } else if (who == Who::One) {
            oneExpected += reached;
            rig::require(one.waitReceived(oneExpected, rig::kWaitMs), "the one thread never got every frame");
        } else {
            expected += reached;
            rig::require(sink.waitMessages(expected), "the client never got every message");
        }
        side.ns += rig::monotonicNs() - t0;
        const int64_t cpu1 = rig::sumThreadCpuNs(tids);
        rig::require(cpu0 >= 0 && cpu1 >= cpu0, "no CPU clock for the streaming threads");
        side.cpuNs += cpu1 - cpu0;
        if (!receiveOnly) {
            side.deliveryCpuNs += rig::threadCpuNs(sink.deliveryThread()) - delivery0;
            side.deliverySwitches += rig::sumThreadSwitches({sink.deliveryThread()}) - deliverySwitches0;
        }
        side.switches += rig::sumThreadSwitches(tids) - switches0;
        side.wakeups += rig::sumThreadWakeups(tids) - wakeups0;
        ++side.turns;
        // Work is the audio the routes stream, also for the one thread, which receives it for all of them.
        side.work += double(frames) * rig::kFrameSamples * routes;
    }

    const int routes;
    rig::DataSink sink; // made first, ended last: the routes send to it
    rig::ServiceRoutes service;
    rig::RawLoops raw;
    rig::RawLoops floor;
    rig::RawLoops one;
    rig::FrameFeed serviceFeed;
    rig::FrameFeed rawFeed;
    rig::FrameFeed floorFeed;
    rig::FrameFeed oneFeed;
    uint64_t expected = 0;
    uint64_t floorExpected = 0;
    uint64_t oneExpected = 0;
    std::vector<pid_t> serviceThreads;
    std::vector<pid_t> rawThreads;
    std::vector<pid_t> floorThreads;
    std::vector<pid_t> oneThreads;
};

// Seconds of audio on every route that a side's turns carried.
double audioSeconds(const rig::Side& side, int routes)
{
    return side.work / (double(rig::kFramesPerAudioSecond) * rig::kFrameSamples * routes);
}

void BM_Stream(benchmark::State& state, bool paced)
{
    try {
        const double loadBefore = rig::loadAverage();
        const int routes = int(state.range(0));
        SideBySide both(routes);
        rig::Side service, raw, floor, one;
        // Which side goes first changes from turn to turn and from run to run.
        static unsigned first = 0;
        const Who order[] = {Who::Service, Who::Raw, Who::Floor, Who::One};
        const unsigned sides = paced ? 4 : 2;
        // Each second of audio is short turns per side, in turn with the others.
        const int rounds = paced ? 10 : 5;
        const int framesPerTurn = rig::kFramesPerAudioSecond / rounds;
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                for (unsigned k = 0; k < sides; ++k) {
                    const Who who = order[(first + k) % sides];
                    both.turn(who, paced,
                              who == Who::Service     ? service
                                  : who == Who::Raw   ? raw
                                  : who == Who::Floor ? floor
                                                      : one,
                              framesPerTurn);
                }
                first = (first + 1) % sides;
            }
        }
        state.counters["routes"] = routes;
        state.counters["turns"] = service.turns;
        state.counters["load1_before"] = loadBefore;
        state.counters["load1_after"] = rig::loadAverage();
        const double packets = double(service.work) / rig::kPacketSamples;
        state.counters["service_switches_per_packet"] = double(service.switches) / packets;
        state.counters["raw_switches_per_packet"] = double(raw.switches) / packets;
        state.counters["service_us_per_packet"] = double(service.cpuNs) / 1e3 / packets;
        state.counters["raw_us_per_packet"] = double(raw.cpuNs) / 1e3 / packets;
        state.counters["service_wakeups_per_packet"] = double(service.wakeups) / packets;
        state.counters["raw_wakeups_per_packet"] = double(raw.wakeups) / packets;
        if (paced) {
            state.counters["service_core_pct"] = 100.0 * double(service.cpuNs) / double(service.ns);
            state.counters["service_delivery_core_pct"] = 100.0 * double(service.deliveryCpuNs) / double(service.ns);
            // The client endpoint's delivery thread wakes at most once a packet, and only for packets that
            // find a callback already running (others are handed over on the route task's thread).
            state.counters["service_delivery_wakes_per_packet"] = double(service.deliverySwitches) / packets;
            state.counters["raw_core_pct"] = 100.0 * double(raw.cpuNs) / double(raw.ns);
            state.counters["floor_core_pct"] = 100.0 * double(floor.cpuNs) / double(floor.ns);
            state.counters["one_core_pct"] = 100.0 * double(one.cpuNs) / double(one.ns);
            state.counters["floor_us_per_packet"] = double(floor.cpuNs) / 1e3 / packets;
            state.counters["floor_wakeups_per_packet"] = double(floor.wakeups) / packets;
            state.counters["floor_switches_per_packet"] = double(floor.switches) / packets;
            // Shares of a core over turns of the same length: the service's cost over the floor's.
            state.counters["floor_ratio"] =
                (double(service.cpuNs) / double(service.ns)) / (double(floor.cpuNs) / double(floor.ns));
            return;
        }
        const double serviceCpu = double(service.cpuNs) / 1e6 / audioSeconds(service, routes);
        const double rawCpu = double(raw.cpuNs) / 1e6 / audioSeconds(raw, routes);
        state.counters["service_samples_per_s"] = service.perSecond();
        state.counters["raw_samples_per_s"] = raw.perSecond();
        state.counters["ratio"] = service.perSecond() / raw.perSecond();
        state.counters["service_cpu_ms_per_audio_s"] = serviceCpu;
        state.counters["raw_cpu_ms_per_audio_s"] = rawCpu;
        state.counters["cpu_ratio"] = rawCpu / serviceCpu;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK_CAPTURE(BM_Stream, fast, false)->Name("OutRoute")->Arg(1)->Arg(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, paced, true)->Name("OutRoutePaced")->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->UseRealTime();
} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
