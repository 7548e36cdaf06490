// A stream client that stops reading (SIGSTOP) while other routes of its processor stream: once it goes
// on (SIGCONT), its "LOST n" lines count only its own route's packets, as many as the simulator dropped
// for that route (`audioctl top` shows them), and each stands where its packets' time stamps show a gap.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "instrument_fixture.h"
#include "running_sim.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Child;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 30000; // a safety net only: filling a stopped client's queue takes seconds

// What a stream printed: LOST and GAP lines by the packet they stand before, and the channel it took.
struct StreamLines {
    std::map<long long, unsigned long long> lost, missing;
    unsigned long long lostTotal = 0;
    int channel = -1;
};
StreamLines read_stream(const std::string& out)
{
    StreamLines s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        long long k = 0;
        unsigned long long n = 0, due = 0, time = 0;
        int chan = 0;
        if (std::sscanf(line.c_str(), "LOST %llu packets before #%lld", &n, &k) == 2) {
            s.lost[k] += n;
            s.lostTotal += n;
        } else if (std::sscanf(line.c_str(), "GAP before #%lld: time %llu where %llu was due, about %llu", &k, &time,
                               &due, &n) == 4) {
            s.missing[k] += n;
        } else if (s.channel < 0 && line.rfind("#1 ", 0) == 0) {
            const size_t at = line.find("chan ");
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "chan %d", &chan) == 1)
                s.channel = chan;
        }
    }
    return s;
}

// Polls `done` until it holds, for at most `ms` of the clock: each look runs `audioctl top`, which takes
// its second.
bool within(int ms, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
        if (std::chrono::steady_clock::now() >= end)
            return false;
    return true;
}

// The dropped count `audioctl top` shows for the route of `slot` on `channel`; -1 when it shows none.
long long dropped_in_top(const RunningSim& sim, int slot, int channel)
{
    const Result top = sim.audioctl({"top", "--count", "1"});
    std::istringstream in(top.out);
    for (std::string line; std::getline(in, line);) {
        int s = -1, cpu = -1, chan = -1;
        unsigned long long dropped = 0;
        char peak[16], rms[16];
        double pps = 0, sps = 0;
        unsigned decim = 0, stamp = 0;
        if (std::sscanf(line.c_str(), " %d %d %d %u %lf %lf %u %15s %15s %llu", &s, &cpu, &chan, &decim, &pps, &sps,
                        &stamp, peak, rms, &dropped) == 10 &&
            s == slot && chan == channel)
            return (long long)dropped;
    }
    return -1;
}

TEST(StreamLoss, AStoppedStreamCountsItsOwnLostPacketsOnly)
{
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening());
    // Routes of the same processor (audioctl's own) that go on streaming.
    Child other4(sim.audioctlCommand({"stream", "--slot", "4", "--length", "48", "--show", "0"}), sim.dir.path(),
                 sim.environment());
    Child other5(sim.audioctlCommand({"stream", "--slot", "5", "--length", "48", "--show", "0"}), sim.dir.path(),
                 sim.environment());
    Child client(sim.audioctlCommand({"stream", "--slot", "3", "--length", "16", "--show", "0"}), sim.dir.path(),
                 sim.environment());
    ASSERT_TRUE(wait_until([&] { return read_stream(client.outputSoFar()).channel >= 0; }, kWaitMs)) << client.err();
    const int channel = read_stream(client.outputSoFar()).channel;

    client.signal(SIGSTOP);
    ASSERT_TRUE(within(kWaitMs, [&] { return dropped_in_top(sim, 3, channel) > 0; }))
        << "nothing dropped for the stopped client";
    client.signal(SIGCONT);
    // Once it has caught up, it has counted what was dropped for its route, no more, no less.
    long long dropped = -1;
    const bool settled = within(kWaitMs, [&] {
        const StreamLines s = read_stream(client.outputSoFar());
        dropped = dropped_in_top(sim, 3, channel);
        return s.lostTotal > 0 && (long long)s.lostTotal == dropped;
    });
    client.signal(SIGINT);
    const Result r = client.waitAtMost(kWaitMs);
    EXPECT_EQ(130, r.status) << r.err;
    const StreamLines s = read_stream(r.out);
    EXPECT_TRUE(settled) << "LOST " << s.lostTotal << " where the simulator dropped " << dropped
                         << " of the client's route";
    // Each loss shows in the time stamps where it is told (a gap may be larger: the simulator itself may
    // fall behind on a loaded machine, but never smaller).
    ASSERT_FALSE(s.lost.empty());
    for (const auto& l : s.lost) {
        SCOPED_TRACE("before #" + std::to_string(l.first));
        const auto gap = s.missing.find(l.first);
        ASSERT_NE(s.missing.end(), gap) << "a loss the time stamps do not show";
        EXPECT_GE(gap->second, l.second);
    }
    other4.signal(SIGINT);
    other5.signal(SIGINT);
    EXPECT_EQ(130, other4.waitAtMost(kWaitMs).status);
    EXPECT_EQ(130, other5.waitAtMost(kWaitMs).status);
    const Result stopped = sim.stop();
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

#endif

} // namespace
