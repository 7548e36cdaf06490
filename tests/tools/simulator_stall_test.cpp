// No request to the simulator holds up the others' requests or its shutdown: what it writes for a
// client it opens without blocking, and only as a regular file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "running_sim.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Child;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 20000; // a safety net only
// The behaviour under test is a bound: each of these is answered at once; asked for generously.
constexpr int kBoundMs = 10000;

// Some thread of `pid` is asleep opening a FIFO (waiting for its other end).
bool opens_a_fifo(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool waiting = false;
    if (DIR* d = opendir(tasks.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::ifstream in(tasks + "/" + e->d_name + "/wchan");
            std::string wchan;
            in >> wchan;
            waiting = waiting || wchan.find("partner") != std::string::npos || wchan.find("fifo") != std::string::npos;
        }
        closedir(d);
    }
    return waiting;
}

TEST(SimulatorStall, ACaptureToAFifoHoldsUpNeitherOtherClientsNorShutdown)
{
#if !AUDIO_HAVE_SNDFILE
    GTEST_SKIP() << "this build writes no WAV files";
#endif
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening());
    const std::string fifo = sim.dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    Child capture(sim.audioctlCommand({"capture", "--from", "speaker", "-d", "30", "-o", fifo}), sim.dir.path(),
                  sim.environment());
    // Either refused already (ended: a zombie until waited for), or the simulator is at the FIFO.
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in("/proc/" + std::to_string(capture.pid()) + "/stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t paren = stat.rfind(')');
            const bool ended = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
            return ended || opens_a_fifo(sim.sim->pid());
        },
        kWaitMs));

    const Result other = Child(sim.audioctlCommand({"send", "AUD_SPKR_VOL", "3"}), sim.dir.path(), sim.environment())
                             .waitAtMost(kBoundMs);
    EXPECT_EQ(0, other.status) << "another client's command was held up: " << other.err;
    sim.sim->signal(SIGTERM);
    EXPECT_EQ(143, sim.sim->waitAtMost(kBoundMs).status) << "SIGTERM was not honoured in time";

    const Result r = capture.waitAtMost(kWaitMs);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is a FIFO, not a regular file")) << r.err;
}

#endif

} // namespace
