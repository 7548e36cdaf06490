// audioctl's subcommands: one table that main() walks to build the command line, --help and the
// dispatch, and that the check of the manual page and the completion reads.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace CLI {
class App;
}

// Exit statuses: done, failed (no connection, the service or the simulator said no, no data), a wrong
// command line (nothing was sent), interrupted.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

// The values of every subcommand's options: one set, filled when the command line is parsed and read
// by the subcommand that was given. Subcommands share a field where they take the same thing.
struct Arguments {
    // send
    std::string command;
    std::vector<std::string> words;
    bool force = false;
    bool noWait = false;
    // reg, set
    std::string regName;
    std::string regValue;
    // capture, play, stream
    RouteOptions route;
    double seconds = 0;    // 0: not given
    long long samples = 0; // 0: not given
    std::string from;      // capture: speaker or demod instead of a timeslot
    std::string type;      // capture: the file's format (empty: by its extension)
    bool progress = false;
    int channel = -1;
    int inputRoute = -1;
    int block = FPGA_FRAME_SAMPLES;
    int show = 8;
    bool hex = false;
    // stream, monitor, top: how many to show (0: until interrupted)
    long long count = 0;
    // capture, play, save, restore: the file
    std::string file;
    // state, save, restore, graph, monitor
    bool json = false;
    bool coefficients = false;
    bool routes = false;
    bool dryRun = false;
    std::string output = "-";
    int intervalMs = 100;
};

struct Subcommand {
    const char* name;
    const char* summary; // one line, for --help
    // Adds the subcommand's own options to `sub`, bound to `a`.
    void (*options)(CLI::App& sub, Arguments& a);
    // Carries it out; the session connects when the subcommand needs it. Gives the exit status.
    int (*run)(Session& s, const Arguments& a);
};

// The one table, in the order --help lists them.
const std::vector<Subcommand>& audioctl_subcommands();

// audioctl's whole command line on `app`: its own options into `opt`, then each subcommand of the
// table with its options into `a`.
void add_audioctl_command_line(CLI::App& app, Options& opt, Arguments& a);

// The subcommand `app` parsed, or null.
const Subcommand* parsed_subcommand(const CLI::App& app);

// The families' run and option functions, listed in the table.
int run_send(Session& s, const Arguments& a);
int run_commands(Session& s, const Arguments& a);
int run_report(Session& s, const Arguments& a);
int run_reg(Session& s, const Arguments& a);
int run_regs(Session& s, const Arguments& a);
int run_set(Session& s, const Arguments& a);
int run_capture(Session& s, const Arguments& a);
int run_play(Session& s, const Arguments& a);
int run_stream(Session& s, const Arguments& a);
int run_state(Session& s, const Arguments& a);
int run_save(Session& s, const Arguments& a);
int run_restore(Session& s, const Arguments& a);
int run_graph(Session& s, const Arguments& a);
int run_monitor(Session& s, const Arguments& a);
int run_top(Session& s, const Arguments& a);

void send_options(CLI::App& sub, Arguments& a);
void reg_options(CLI::App& sub, Arguments& a);
void set_options(CLI::App& sub, Arguments& a);
void capture_options(CLI::App& sub, Arguments& a);
void play_options(CLI::App& sub, Arguments& a);
void stream_options(CLI::App& sub, Arguments& a);
void state_options(CLI::App& sub, Arguments& a);
void save_options(CLI::App& sub, Arguments& a);
void restore_options(CLI::App& sub, Arguments& a);
void graph_options(CLI::App& sub, Arguments& a);
void monitor_options(CLI::App& sub, Arguments& a);
void top_options(CLI::App& sub, Arguments& a);
