// A simulator of its own for one test, as a person starts it: audio-sim a child process listening on a
// socket of the test's own directory, audioctl run against it. Header only, like child_process.h: the
// programs' paths (AUDIO_SIM_PATH, AUDIOCTL_PATH) and TEST_EMULATOR come from the test that includes it.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"

namespace testkit {

// Whether a simulator listens on `socket`, waited for (a safety net bounds the wait).
inline bool simulatorListens(const std::string& socket, int timeoutMs = 20000)
{
    return wait_until(
        [&] {
            BusClient probe;
            return probe.connect(socket, PARAM_DSP, timeoutMs);
        },
        timeoutMs);
}

#ifdef AUDIO_SIM_PATH
class RunningSim {
public:
    // audio-sim --listen SOCKET --quiet, then `options`; `env` is added to its environment.
    explicit RunningSim(const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {})
        : socket(dir.path() + "/bus")
    {
        std::vector<std::string> argv = commandFor(AUDIO_SIM_PATH);
        argv.insert(argv.end(), {"--listen", socket, "--quiet"});
        argv.insert(argv.end(), options.begin(), options.end());
        sim = std::make_unique<Child>(argv, dir.path(), env);
    }
    // Started and accepting clients.
    bool listening() const { return sim->started() && simulatorListens(socket); }
#ifdef AUDIOCTL_PATH
    // The command line of audioctl at this simulator.
    std::vector<std::string> audioctlCommand(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = commandFor(AUDIOCTL_PATH);
        argv.insert(argv.end(), {"--socket", socket});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    Result audioctl(const std::vector<std::string>& args) const
    {
        return Child(audioctlCommand(args), dir.path()).wait();
    }
#endif
    // Stops the simulator with `signal` and waits for it to end.
    Result stop(int signal = SIGTERM)
    {
        sim->signal(signal);
        return sim->wait();
    }

    TempDir dir;
    const std::string socket;
    std::unique_ptr<Child> sim;
};
#endif

} // namespace testkit
