// audio-sim's command line: its options and where their values go. A function of its own, so that the
// check of the manual page and the completion reads the options the program has.
#pragma once

#include <string>
#include <vector>

#include "audio.h"
#include "sim_session.h"

namespace CLI {
class App;
}

struct SimCommandLine {
    std::string script;
    SimSession::Options options;
    std::string dir;
    std::string listen; // empty after --listen alone: the default socket
    std::vector<std::string> tones;
    int serviceCpu = HOST;
    int clientCpu = PARAM_DSP;
    bool keepGoing = false;
    bool prompt = false;
};

void add_sim_command_line(CLI::App& app, SimCommandLine& c);
