// A simulator of its own and one audioctl that follows it (a stream, a capture, a monitor), started
// and waited for until it follows: how the tools' tests of what becomes of such a client begin. Header
// only, like running_sim.h: AUDIO_SIM_PATH and AUDIOCTL_PATH come from the test that includes it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "instrument_fixture.h"
#include "running_sim.h"

namespace testkit {

#if defined(AUDIO_SIM_PATH) && defined(AUDIOCTL_PATH)
class FollowingClient {
public:
    // audio-sim with `simOptions` (running_sim.h), and once it listens, audioctl `clientArgs` at it.
    FollowingClient(const std::vector<std::string>& simOptions, const std::vector<std::string>& clientArgs)
        : sim(simOptions)
    {
        if (sim.listening())
            client = std::make_unique<Child>(sim.audioctlCommand(clientArgs), sim.dir.path(), sim.environment());
    }

    // Waits until `following` holds (what the client shows or makes says it follows the simulator).
    ::testing::AssertionResult follows(const std::function<bool()>& following, int timeoutMs = 20000)
    {
        if (!client)
            return ::testing::AssertionFailure() << "the simulator does not listen: " << sim.sim->err();
        if (!wait_until(following, timeoutMs))
            return ::testing::AssertionFailure() << "the client does not follow it: " << client->err();
        return ::testing::AssertionSuccess();
    }

    RunningSim sim;
    std::unique_ptr<Child> client;
};
#endif

} // namespace testkit
