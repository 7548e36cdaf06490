// What audioctl says when the simulator dies under it: every subcommand that follows it ends with "the
// simulator stopped" and status 1, however it was talking to it (requests, a route's packets, sends).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "following_client.h"
#include "instrument_fixture.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Child;
using testkit::FollowingClient;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 20000; // a safety net only

struct Follower {
    const char* name;
    std::vector<std::string> args;
    // True once the client follows the simulator (it has shown or made something).
    std::function<bool(RunningSim& sim, Child& client)> following;
};

TEST(SimulatorGone, EveryClientThatFollowsItSaysItStopped)
{
    TempDir dir;
    const std::string wav = dir.path() + "/speaker.wav";
    const Follower cases[] = {
        {"monitor",
         {"monitor", "--interval", "20"},
         [](RunningSim& sim, Child& client) {
             // What passes once it looks: sent until it shows one.
             sim.audioctl({"send", "--quiet", "AUD_SPKR_VOL", "3"});
             return client.outputSoFar().find("AUD_SPKR_VOL") != std::string::npos;
         }},
#if AUDIO_HAVE_SNDFILE
        {"capture of the speaker",
         {"capture", "--from", "speaker", "-d", "30", "-o", wav},
         [&wav](RunningSim&, Child&) {
             struct stat st;
             return stat(wav.c_str(), &st) == 0 && st.st_size > 0;
         }},
#endif
        {"stream",
         {"stream", "--slot", "3"},
         [](RunningSim&, Child& client) { return client.outputSoFar().find("#1 ") != std::string::npos; }},
    };
    for (const Follower& c : cases) {
        SCOPED_TRACE(c.name);
        // Its instrument in a directory of the test's: killed, it cannot remove it itself.
        FollowingClient f({"--live", "--dir", dir.path() + "/instrument"}, c.args);
        ASSERT_TRUE(f.follows([&] { return c.following(f.sim, *f.client); }, kWaitMs));
        f.sim.stop(SIGKILL);
        const Result r = f.client->waitAtMost(kWaitMs);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("audioctl: the simulator stopped")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Broken pipe")) << r.err;
    }
}

// Killed, a simulator cannot remove its temporary instrument: the next one started removes it, and
// leaves a running one's alone.
TEST(SimulatorGone, ItsTemporaryInstrumentIsRemovedByTheNextOne)
{
    TempDir tmp;
    const std::vector<std::string> env = {"TMPDIR=" + tmp.path()};
    auto instruments = [&tmp] {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(tmp.path().c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("audio-sim-", 0) == 0)
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> killed;
    {
        RunningSim sim(std::vector<std::string>(), env);
        ASSERT_TRUE(sim.listening());
        killed = instruments();
        ASSERT_EQ(1u, killed.size());
        EXPECT_EQ(128 + SIGKILL, sim.stop(SIGKILL).status);
    }
    ASSERT_EQ(killed, instruments()) << "nothing is left to remove";
    RunningSim running(std::vector<std::string>(), env);
    ASSERT_TRUE(running.listening());
    const std::vector<std::string> own = instruments();
    ASSERT_EQ(1u, own.size());
    EXPECT_NE(killed, own);
    RunningSim next(std::vector<std::string>(), env);
    ASSERT_TRUE(next.listening());
    EXPECT_EQ(2u, instruments().size()) << "a running simulator's instrument was removed";
    EXPECT_EQ(143, running.stop(SIGTERM).status);
    EXPECT_EQ(143, next.stop(SIGTERM).status);
    EXPECT_TRUE(instruments().empty());
}

#endif

} // namespace
