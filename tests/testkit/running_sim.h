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
inline bool simulator_listens(const std::string& socket, int timeoutMs = 20000)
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
        : socket(dir.path() + "/bus"), env_(env)
    {
        start({"--listen", socket}, options);
    }

    // As a person runs both: the runtime directory ($XDG_RUNTIME_DIR, the test's own directory) for the
    // simulator and every audioctl, `audio-sim --listen` without a path and audioctl without --socket, so
    // that both find the default socket there.
    struct AtDefaultSocket {};
    explicit RunningSim(AtDefaultSocket, const std::vector<std::string>& options = {})
        : socket(dir.path() + "/audio-sim.sock"), env_({"XDG_RUNTIME_DIR=" + dir.path()}), byDefault_(true)
    {
        start({"--listen"}, options);
    }

    // Started and accepting clients.
    bool listening() const { return sim->started() && simulator_listens(socket); }
    // What audioctl and the simulator find in their environment beyond the test's.
    const std::vector<std::string>& environment() const { return env_; }
#ifdef AUDIOCTL_PATH
    // The command line of audioctl at this simulator.
    std::vector<std::string> audioctlCommand(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = command_for(AUDIOCTL_PATH);
        if (!byDefault_)
            argv.insert(argv.end(), {"--socket", socket});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    Result audioctl(const std::vector<std::string>& args) const
    {
        return Child(audioctlCommand(args), dir.path(), env_).wait();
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

private:
    void start(const std::vector<std::string>& listen, const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = command_for(AUDIO_SIM_PATH);
        argv.insert(argv.end(), listen.begin(), listen.end());
        argv.push_back("--quiet");
        argv.insert(argv.end(), options.begin(), options.end());
        sim = std::make_unique<Child>(argv, dir.path(), env_);
    }

    const std::vector<std::string> env_;
    const bool byDefault_ = false;
};
#endif

} // namespace testkit
