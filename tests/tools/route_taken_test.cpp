// A client whose route is taken away (another client's AUD_CLEAR_ROUTE, a route of a fifth timeslot)
// says what took it and ends with status 1, instead of waiting for packets that never come.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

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

struct Taking {
    const char* name;
    std::vector<std::string> client;
    // True once the client's route streams (its first packet arrived).
    std::function<bool(Child& client)> streaming;
    // What another client does to the route of timeslot 3.
    std::function<void(RunningSim&)> take;
    const char* says;
};

#if AUDIO_HAVE_SNDFILE
std::vector<std::string> route_to_processor_6(unsigned timeslot)
{
    char word1[16];
    std::snprintf(word1, sizeof word1, "0x0060%02x00", timeslot);
    return {"send", "--quiet", "AUD_OUTPUT_ROUTE", "0x06010100", word1, "0", "0"};
}
#endif

TEST(RouteTaken, AClientWhoseRouteIsTakenSaysByWhatAndEnds)
{
    TempDir dir;
    const Taking cases[] = {
        {"an unbounded stream, cleared",
         {"stream", "--slot", "3"},
         [](Child& client) { return client.outputSoFar().find("#1 ") != std::string::npos; },
         [](RunningSim& sim) {
             EXPECT_EQ(0, sim.audioctl({"send", "--quiet", "AUD_CLEAR_ROUTE"}).status);
         },
         "the route of timeslot 3 was closed by AUD_CLEAR_ROUTE from processor 5"},
#if AUDIO_HAVE_SNDFILE
        {"a capture, evicted by a fifth timeslot",
         {"capture", "--slot", "3", "-d", "600", "-o", dir.path() + "/evicted.wav"},
         [&dir](Child&) {
             struct stat st;
             return stat((dir.path() + "/evicted.wav").c_str(), &st) == 0 && st.st_size > 4096;
         },
         [](RunningSim& sim) {
             for (unsigned t : {10u, 11u, 12u, 13u})
                 EXPECT_EQ(0, sim.audioctl(route_to_processor_6(t)).status) << t;
         },
         "the route of timeslot 3 was closed by a route of timeslot 13"},
#endif
    };
    for (const Taking& c : cases) {
        SCOPED_TRACE(c.name);
        FollowingClient f({"--live"}, c.client);
        // Its route streams.
        ASSERT_TRUE(f.follows([&] { return c.streaming(*f.client); }, kWaitMs));
        c.take(f.sim);
        const Result r = f.client->waitAtMost(kWaitMs);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        const Result stopped = f.sim.stop(SIGTERM);
        EXPECT_EQ(143, stopped.status) << stopped.err;
    }
}

#endif

} // namespace
