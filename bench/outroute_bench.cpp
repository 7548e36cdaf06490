// Output-route streaming: the service's routes against raw loops that receive the same frames and send
// messages of the same size on the same transport and bus, in the same run.
//
// Both are open at once, the service's routes on timeslots 4..7 and the raw loops on 8..11, so that
// either can be fed alone; they take turns, one second of audio (125 frames of 384 samples on every
// route) each per iteration, the first one alternating. Messages are 384 samples: one per frame.
//
//   OutRoute/<routes>        frames sent as fast as the simulated driver can send them. Counters:
//                            <who>_samples_per_s (all routes together), ratio; <who>_cpu_ms_per_audio_s,
//                            the CPU time of the streaming threads (route tasks or raw loops, and the
//                            bus's delivery to the client) per second of audio, and cpu_ratio (raw/service)
//   OutRoutePaced/<routes>   frames every 8 ms, as the instrument sends them, to the service's routes, the
//                            raw loops and the floor in turn. Counters: <who>_core_pct, the share of one
//                            core those threads take; floor_ratio, the service's share over the floor's
//   OutRouteCount/<who>/1    one frame at a time, for the instruction counts (callgrind)
//
// <who> is "service", "raw" or "floor": threads on timeslots 12..15 that receive the same frames on
// the same transport and do nothing else, what the kernel's wake-ups and copies cost alone.

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "bench_rig.h"
#include "callgrind_marks.h"
#include "stream_rig.h"

namespace {

enum class Who { Service, Raw, Floor };

constexpr int kPrerollPeriods = 25;
constexpr unsigned kPeriodUs = 8000;
constexpr int kCountedFrames = 500;

// The service's routes and the raw loops side by side, with the client they both send to.
struct SideBySide {
    explicit SideBySide(int n)
        : routes(n), service(rig::service(), n), raw(rig::service(), n),
          floor(rig::service(), n, rig::kFloorSlots, rig::RawLoops::Forward::Nothing),
          serviceFeed(rig::service().instrument.driver, n, rig::kServiceSlots),
          rawFeed(rig::service().instrument.driver, n, rig::kRawSlots),
          floorFeed(rig::service().instrument.driver, n, rig::kFloorSlots)
    {
        expected = serviceFeed.send(kPrerollPeriods) + rawFeed.send(kPrerollPeriods);
        floorExpected = floorFeed.send(kPrerollPeriods);
        rig::require(sink.waitMessages(expected), "the pre-roll never reached the client");
        rig::require(floor.waitReceived(floorExpected, rig::kWaitMs), "the pre-roll never reached the floor");
        serviceThreads = service.threads();
        serviceThreads.push_back(sink.deliveryThread());
        rawThreads = raw.threads();
        rawThreads.push_back(sink.deliveryThread());
        floorThreads = floor.threads();
    }

    // `frames` frames on every route of one side, paced or as fast as the driver goes.
    void turn(Who who, bool paced, rig::Side& side, int frames = rig::kFramesPerAudioSecond)
    {
        rig::FrameFeed& feed = who == Who::Service ? serviceFeed : who == Who::Raw ? rawFeed : floorFeed;
        const std::vector<pid_t>& tids = who == Who::Service ? serviceThreads
            : who == Who::Raw                                ? rawThreads
                                                             : floorThreads;
        const int64_t cpu0 = rig::sumThreadCpuNs(tids);
        const int64_t delivery0 = rig::threadCpuNs(sink.deliveryThread());
        const int64_t switches0 = rig::sumThreadSwitches(tids);
        const int64_t deliverySwitches0 = rig::sumThreadSwitches({sink.deliveryThread()});
        const int64_t t0 = rig::monotonicNs();
        const uint64_t reached = paced ? feed.sendPaced(frames, kPeriodUs) : feed.send(frames);
        rig::require(reached == uint64_t(frames) * uint64_t(routes), "the driver could not hand every frame over");
        if (who == Who::Floor) {
            floorExpected += reached;
            rig::require(floor.waitReceived(floorExpected, rig::kWaitMs), "the floor never got every frame");
        } else {
            expected += reached;
            rig::require(sink.waitMessages(expected), "the client never got every message");
        }
        side.ns += rig::monotonicNs() - t0;
        const int64_t cpu1 = rig::sumThreadCpuNs(tids);
        rig::require(cpu0 >= 0 && cpu1 >= cpu0, "no CPU clock for the streaming threads");
        side.cpuNs += cpu1 - cpu0;
        if (who != Who::Floor) {
            side.deliveryCpuNs += rig::threadCpuNs(sink.deliveryThread()) - delivery0;
            side.deliverySwitches += rig::sumThreadSwitches({sink.deliveryThread()}) - deliverySwitches0;
        }
        side.switches += rig::sumThreadSwitches(tids) - switches0;
        side.work += double(frames) * rig::kFrameSamples * routes;
    }

    const int routes;
    rig::DataSink sink; // made first, ended last: the routes send to it
    rig::ServiceRoutes service;
    rig::RawLoops raw;
    rig::RawLoops floor;
    rig::FrameFeed serviceFeed;
    rig::FrameFeed rawFeed;
    rig::FrameFeed floorFeed;
    uint64_t expected = 0;
    uint64_t floorExpected = 0;
    std::vector<pid_t> serviceThreads;
    std::vector<pid_t> rawThreads;
    std::vector<pid_t> floorThreads;
};

// Seconds of audio on every route that a side's turns carried.
double audioSeconds(const rig::Side& side, int routes)
{
    return side.work / (double(rig::kFramesPerAudioSecond) * rig::kFrameSamples * routes);
}

void BM_Stream(benchmark::State& state, bool paced)
{
    try {
        const int routes = int(state.range(0));
        SideBySide both(routes);
        rig::Side service, raw, floor;
        // Which side goes first changes from iteration to iteration and from run to run.
        static unsigned first = 0;
        const Who order[] = {Who::Service, Who::Raw, Who::Floor};
        const unsigned sides = paced ? 3 : 2;
        // Paced, each second of audio is five short turns per side, in turn with the others, so that
        // a change in the host's load between turns falls on every side alike.
        const int rounds = paced ? 5 : 1;
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                for (unsigned k = 0; k < sides; ++k) {
                    const Who who = order[(first + k) % sides];
                    both.turn(who, paced,
                              who == Who::Service   ? service
                                  : who == Who::Raw ? raw
                                                    : floor,
                              rig::kFramesPerAudioSecond / rounds);
                }
                first = (first + 1) % sides;
            }
        }
        state.counters["routes"] = routes;
        const double packets = double(service.work) / rig::kPacketSamples;
        state.counters["service_switches_per_packet"] = double(service.switches) / packets;
        state.counters["raw_switches_per_packet"] = double(raw.switches) / packets;
        state.counters["service_us_per_packet"] = double(service.cpuNs) / 1e3 / packets;
        state.counters["raw_us_per_packet"] = double(raw.cpuNs) / 1e3 / packets;
        if (paced) {
            state.counters["service_core_pct"] = 100.0 * double(service.cpuNs) / double(service.ns);
            state.counters["service_delivery_core_pct"] = 100.0 * double(service.deliveryCpuNs) / double(service.ns);
            // The client endpoint's delivery thread wakes at most once a packet, and only for packets that
            // find a callback already running (others are handed over on the route task's thread).
            state.counters["service_delivery_wakes_per_packet"] = double(service.deliverySwitches) / packets;
            state.counters["raw_core_pct"] = 100.0 * double(raw.cpuNs) / double(raw.ns);
            state.counters["floor_core_pct"] = 100.0 * double(floor.cpuNs) / double(floor.ns);
            state.counters["floor_us_per_packet"] = double(floor.cpuNs) / 1e3 / packets;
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

std::unique_ptr<rig::Streamers> open(Who who, int routes)
{
    rig::Service& s = rig::service();
    if (who == Who::Service)
        return std::unique_ptr<rig::Streamers>(new rig::ServiceRoutes(s, routes));
    return std::unique_ptr<rig::Streamers>(new rig::RawLoops(s, routes));
}

// One frame at a time, each waited for at the client: every packet takes the same way, so the count
// per sample repeats from run to run. The driver's sends and the waits are not counted.
void BM_StreamCount(benchmark::State& state, Who who)
{
    try {
        rig::DataSink sink;
        std::unique_ptr<rig::Streamers> streamers = open(who, 1);
        rig::FrameFeed feed(rig::service().instrument.driver, 1,
                            who == Who::Service ? rig::kServiceSlots : rig::kRawSlots);
        uint64_t expected = feed.send(kPrerollPeriods);
        rig::require(sink.waitMessages(expected), "the pre-roll never reached the client");
        for (auto _ : state) {
            rig::Instrumented counting;
            for (int f = 0; f < kCountedFrames; ++f) {
                rig::Uncounted driverAndWait;
                expected += feed.send(1);
                rig::require(sink.waitMessages(expected), "the client never got every message");
            }
        }
        state.counters["ops"] = double(kCountedFrames) * rig::kFrameSamples;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK_CAPTURE(BM_Stream, fast, false)->Name("OutRoute")->Arg(1)->Arg(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, paced, true)->Name("OutRoutePaced")->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamCount, service, Who::Service)
    ->Name("OutRouteCount/service")
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamCount, raw, Who::Raw)
    ->Name("OutRouteCount/raw")
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();

} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
