// Connections that never say hello do not lock people out: with the simulator's connections taken by
// silent ones, from one process or several, `audioctl report` still gets its report at once (not after
// the silent ones' hello time has run out).
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "instrument_fixture.h"
#include "running_sim.h"
#include "silent_flood.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Result;
using testkit::RunningSim;
using testkit::SilentFlood;

TEST(SilentFlood, AClientThatSaysHelloGetsItsReportWhileSilentConnectionsFillTheLimit)
{
    const struct {
        const char* what;
        int processes, each;
    } floods[] = {
        {"one process, as many as the limit", 1, 64},
        {"one process, twice the limit", 1, 128},
        {"many processes, as many as the limit", 16, 4},
    };
    RunningSim sim;
    ASSERT_TRUE(sim.listening());
    for (const auto& f : floods) {
        SCOPED_TRACE(f.what);
        SilentFlood flood(sim.socket, f.processes, f.each);
        ASSERT_EQ(size_t(f.processes), flood.processes());
        const Result r = sim.audioctl({"report"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("too many")) << r.err;
        EXPECT_FALSE(r.out.empty());
    }
    const Result stopped = sim.stop();
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

#endif

} // namespace
