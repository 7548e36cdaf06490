// What the service costs in memory: heap allocations per command, per input block and per streamed
// packet in steady state (counted, and put down to the service's own code or to the stand-ins it calls),
// and the peak resident memory with 20 output routes open.
//
//   Footprint/memory/20               VmHWM and VmRSS with the service up, then with 20 routes streaming
//                                     (run it in a process of its own: the peak is the process's)
//   Footprint/allocs/commands         per command, every thread, from the client's send to applied
//   Footprint/allocs/blocks           per AUD_DATA block, on the thread that delivers it
//   Footprint/allocs/raw_blocks       the same datagrams sent by a raw nl_sendto loop
//   Footprint/allocs/route_tasks/20   per packet, on the 20 route tasks
//   Footprint/allocs/delivery/20      per packet, on the bus's delivery thread to the client
//   Footprint/allocs/raw_loops/20     per packet, on 20 raw loops doing the routes' work
//
// Counters: ops (commands, blocks or packets counted), then allocations per op: service (the innermost
// frame of ours on the stack is the service's, libaudio.so), standin (the bus, queue or transport,
// libaudio_platform.so), other (the simulated driver, the benchmark, the runtime on its own).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>

#include "alloc_watch.h"
#include "bench_rig.h"
#include "nlsock.h"
#include "rig_main.h"
#include "stream_rig.h"

namespace {

constexpr int kWarmup = 100;
constexpr int kCountedCommands = 1000;
constexpr int kCountedBlocks = 1000;
constexpr int kBlockSamples = 384;
constexpr uint8_t kChannel = 7;
constexpr int kInputProtocol = 26;

void report(benchmark::State& state, const allocwatch::Counts& c, uint64_t ops)
{
    const double n = double(ops ? ops : 1);
    state.counters["ops"] = double(ops);
    state.counters["total"] = double(c.total) / n;
    state.counters["service"] = double(c.by[allocwatch::kService]) / n;
    state.counters["standin"] = double(c.by[allocwatch::kStandIn]) / n;
    state.counters["other"] = double(c.by[allocwatch::kOther]) / n;
}

void BM_Memory(benchmark::State& state)
{
    try {
        rig::Service& s = rig::service();
        for (auto _ : state) {
            state.counters["hwm_kb_service"] = double(rig::statusKb("VmHWM"));
            state.counters["rss_kb_service"] = double(rig::statusKb("VmRSS"));
            rig::DataSink sink;
            rig::ServiceRoutes routes(s, rig::kMaxRoutes);
            rig::FrameFeed feed(s.instrument.driver, rig::kMaxRoutes, rig::kServiceSlots);
            const uint64_t expected = feed.send(rig::kFramesPerAudioSecond);
            rig::require(sink.waitMessages(expected), "the client never got every message");
            state.counters["hwm_kb_routes"] = double(rig::statusKb("VmHWM"));
            state.counters["rss_kb_routes"] = double(rig::statusKb("VmRSS"));
            state.counters["routes"] = double(routes.count());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_CommandAllocs(benchmark::State& state)
{
    try {
        rig::Service& s = rig::service();
        allocwatch::prepare();
        std::vector<rig::Message> cmds;
        for (int i = 0; i < kWarmup + kCountedCommands; ++i)
            cmds.push_back(rig::command(AUD_TS_SCALE, {uint32_t(i % 32), uint32_t(i)}));
        for (auto _ : state) {
            for (int i = 0; i < kWarmup + kCountedCommands; ++i) {
                if (i == kWarmup)
                    allocwatch::start({});
                s.send(cmds[size_t(i)]);
                s.waitApplied();
            }
            allocwatch::stop();
        }
        report(state, allocwatch::counts(), kCountedCommands);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

rig::Service& forwardingService()
{
    rig::Service& s = rig::service();
    s.send(rig::inputRoute(0, kChannel, true));
    s.waitApplied();
    s.instrument.driver.setRecording(false);
    return s;
}

void BM_BlockAllocs(benchmark::State& state)
{
    try {
        rig::Service& s = forwardingService();
        FpgaDriver& driver = s.instrument.driver;
        allocwatch::prepare();
        rig::Message block = rig::dataBlock(kChannel, kBlockSamples);
        DispatcherCallback* callback = s.base->Callbck2;
        size_t expected = driver.datagramCount(kInputProtocol);
        for (auto _ : state) {
            for (int i = 0; i < kWarmup; ++i)
                callback->callback(block.hdr());
            allocwatch::start({rig::threadId()});
            for (int i = 0; i < kCountedBlocks; ++i)
                callback->callback(block.hdr());
            allocwatch::stop();
            expected += kWarmup + kCountedBlocks;
            rig::require(driver.waitForDatagrams(kInputProtocol, expected, rig::kWaitMs),
                         "the driver never got every block");
        }
        report(state, allocwatch::counts(), kCountedBlocks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_RawBlockAllocs(benchmark::State& state)
{
    try {
        rig::Service& s = forwardingService();
        FpgaDriver& driver = s.instrument.driver;
        allocwatch::prepare();
        rig::Message block = rig::dataBlock(kChannel, kBlockSamples);
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(block.hdr()) + 4 * AUDIO_DATA_HDR_WORDS;
        int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, kInputProtocol);
        sockaddr_nl local;
        std::memset(&local, 0, sizeof local);
        local.nl_family = AF_NETLINK;
        local.nl_pid = uint32_t(getpid()) ^ 0x40000000u;
        rig::require(fd >= 0 && nl_bind(fd, &local) == 0, "no socket for the raw loop");
        sockaddr_nl to;
        std::memset(&to, 0, sizeof to);
        to.nl_family = AF_NETLINK;
        size_t expected = driver.datagramCount(kInputProtocol);
        for (auto _ : state) {
            for (int i = 0; i < kWarmup; ++i)
                nl_sendto(fd, payload, kBlockSamples * 4, MSG_DONTWAIT, &to);
            allocwatch::start({rig::threadId()});
            for (int i = 0; i < kCountedBlocks; ++i)
                nl_sendto(fd, payload, kBlockSamples * 4, MSG_DONTWAIT, &to);
            allocwatch::stop();
            expected += kWarmup + kCountedBlocks;
        }
        const bool ok = driver.waitForDatagrams(kInputProtocol, expected, rig::kWaitMs);
        nl_close(fd);
        rig::require(ok, "the driver never got every block");
        report(state, allocwatch::counts(), kCountedBlocks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

enum class Watch { RouteTasks, Delivery, RawLoops };

void BM_PacketAllocs(benchmark::State& state, Watch watch)
{
    try {
        const int routes = int(state.range(0));
        rig::Service& s = rig::service();
        allocwatch::prepare();
        rig::DataSink sink;
        std::unique_ptr<rig::Streamers> streamers;
        if (watch == Watch::RawLoops)
            streamers.reset(new rig::RawLoops(s, routes));
        else
            streamers.reset(new rig::ServiceRoutes(s, routes));
        rig::FrameFeed feed(s.instrument.driver, routes,
                            watch == Watch::RawLoops ? rig::kRawSlots : rig::kServiceSlots);
        uint64_t expected = feed.send(rig::kFramesPerAudioSecond);
        rig::require(sink.waitMessages(expected), "the pre-roll never reached the client");
        uint64_t packets = 0;
        for (auto _ : state) {
            if (watch == Watch::Delivery)
                allocwatch::start({sink.deliveryThread()});
            else
                allocwatch::start(streamers->threads());
            packets = feed.send(rig::kFramesPerAudioSecond);
            expected += packets;
            rig::require(sink.waitMessages(expected), "the client never got every message");
            allocwatch::stop();
        }
        report(state, allocwatch::counts(), packets);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_Memory)->Name("Footprint/memory/20")->Iterations(1)->Repetitions(1)->UseRealTime();
BENCHMARK(BM_CommandAllocs)->Name("Footprint/allocs/commands")->Iterations(1)->Repetitions(1)->UseRealTime();
BENCHMARK(BM_BlockAllocs)->Name("Footprint/allocs/blocks")->Iterations(1)->Repetitions(1)->UseRealTime();
BENCHMARK(BM_RawBlockAllocs)->Name("Footprint/allocs/raw_blocks")->Iterations(1)->Repetitions(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PacketAllocs, route_tasks, Watch::RouteTasks)
    ->Name("Footprint/allocs/route_tasks")
    ->Arg(20)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PacketAllocs, delivery, Watch::Delivery)
    ->Name("Footprint/allocs/delivery")
    ->Arg(20)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PacketAllocs, raw_loops, Watch::RawLoops)
    ->Name("Footprint/allocs/raw_loops")
    ->Arg(20)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime();

} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
