/*
 * Runs a fixed amount of command or stream work under callgrind, through either the service or a
 * bare counterpart, and returns how many commands or samples the counted part covered. Warm-up
 * comes before instrumentation starts, and the driving thread stops its own collection while it
 * waits.
 */
#include "counted_runs.h"

#include <memory>
#include <vector>

#include "instruction_marks.h"
#include "stream_rig.h"

namespace rig {

namespace {

constexpr int kCountedCommands = 2000;
constexpr int kWarmupCommands = 200;
constexpr int kPrerollPeriods = 25;
constexpr int kCountedFrames = 500;

template <typename Pipeline>
double countOn(Pipeline& pipeline, CommandKind kind)
{
    // Built beforehand, so that constructing messages stays out of the count.
    std::vector<Message> cmds;
    for (int i = 0; i < kCountedCommands; ++i)
        cmds.push_back(commandOf(kind, i));
    for (int i = 0; i < kWarmupCommands; ++i) {
        pipeline.send(cmds[size_t(i)]);
        pipeline.waitApplied();
    }
    Instrumented counting;
    for (const Message& m : cmds) {
        pipeline.send(m);
        // Lives until the end of the iteration: the send is counted, the wait is not.
        Uncounted waiting;
        pipeline.waitApplied();
    }
    return kCountedCommands;
}

} // namespace

double countCommands(CommandKind kind, bool service)
{
    if (service)
        return countOn(rig::service(), kind);
    rig::service();
    BarePipeline bare(kind);
    return countOn(bare, kind);
}

double countStream(bool service)
{
    DataSink sink;
    Service& s = rig::service();
    std::unique_ptr<Streamers> streamers(service ? static_cast<Streamers*>(new ServiceRoutes(s, 1))
                                                 : static_cast<Streamers*>(new RawLoops(s, 1)));
    FrameFeed feed(s.instrument.driver, 1, service ? kServiceSlots : kRawSlots);
    // The sink counts from its creation, so the expected number keeps growing from the pre-roll
    // onwards.
    uint64_t expected = feed.send(kPrerollPeriods);
    require(sink.waitMessages(expected), "the pre-roll never reached the client");
    {
        Instrumented counting;
        for (int f = 0; f < kCountedFrames; ++f) {
            Uncounted driverAndWait;
            expected += feed.send(1);
            require(sink.waitMessages(expected), "the client never got every message");
        }
    }
    return double(kCountedFrames) * kFrameSamples;
}

} // namespace rig
