// audio-panel's command line: its options and where their values go. A function of its own, so that the
// check of the manual page and the completion reads the options the program has.
#pragma once

#include <string>

#include "panel_source.h"

namespace CLI {
class App;
}

struct PanelCommandLine {
    static constexpr int kDefaultPort = 8025;
    PanelSource::Where where{std::string(), 7, 0}; // processor 7: no audio route goes to it unless asked
    std::string address = "127.0.0.1";
    int port = kDefaultPort;
    bool noBrowser = false;
};

void add_panel_command_line(CLI::App& app, PanelCommandLine& c);
