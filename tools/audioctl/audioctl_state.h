// audioctl's state subcommands: state, save, restore and graph (audio_state.h), and monitor
// (bus_monitor.h).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}

class StateCommands {
public:
    // Where and as whom to connect: the values of audioctl's own options, read when a subcommand runs.
    struct Connection {
        const std::string* socket;
        const int* cpu;
        const int* serviceCpu;             // 0: as the simulator announces
        const volatile sig_atomic_t* stop; // set on Ctrl-C
    };
    // Adds the subcommands to `app`.
    StateCommands(CLI::App& app, Connection connection);

    // Whether one of them was given on the command line; run() carries it out and gives the exit status.
    bool parsed() const;
    int run();

private:
    Connection c_;
    CLI::App* state_;
    CLI::App* save_;
    CLI::App* restore_;
    CLI::App* graph_;
    CLI::App* monitor_;
    CLI::App* top_;
    int runMonitor();
    int runTop();
    bool json_ = false;
    bool coefficients_ = false;
    bool routes_ = false;
    bool dryRun_ = false;
    std::string file_;
    std::string output_ = "-";
    long long count_ = 0;
    int intervalMs_ = 100;
};
