/*
 * Defines audioctl's command line from one table, in which each row joins a subcommand's name and
 * summary to the function that declares its options and the one that runs it.
 * add_audioctl_command_line() registers the global options and then each row with CLI11, with the
 * caller's Options and Arguments as targets. Once the line is parsed, parsed_subcommand() walks
 * the same table to find the chosen row.
 */
#include "subcommands.h"

#include <CLI/CLI.hpp>

#include "cli_checks.h"

namespace {

// Stands in for subcommands without options, because the registration loop calls c.options without
// a null test.
void no_options(CLI::App&, Arguments&) {}

} // namespace

const std::vector<Subcommand>& audioctl_subcommands()
{
    // Built on the first call and kept until the program ends, so the pointers that
    // parsed_subcommand() returns into it stay valid.
    static const std::vector<Subcommand> table = {
        {"send", "Send an audio command by name or number with its payload words, and show the registers it changed",
         send_options, run_send},
        {"commands", "List the audio commands and their payload words", no_options, run_commands},
        {"report", "Show the TDM report", no_options, run_report},
        {"reg", "Show one register", reg_options, run_reg},
        {"regs", "Show every register", no_options, run_regs},
        {"set", "Set a register as the hardware might, and show the change", set_options, run_set},
        {"capture", "Capture a timeslot, or what a codec output plays, to a WAV file (48 kHz, 32-bit, mono)",
         capture_options, run_capture},
        {"play", "Play a WAV file into a channel at 48 kHz, in real time", play_options, run_play},
        {"stream", "Open a route and show each of its packets", stream_options, run_stream},
        {"state", "Show the whole audio state, decoded (--json: as a JSON document)", state_options, run_state},
        {"save", "Save the whole audio state to a JSON document", save_options, run_save},
        {"restore", "Bring the simulator back to a saved state, through the service's own commands", restore_options,
         run_restore},
        {"graph", "Draw the live routing with Graphviz", graph_options, run_graph},
        {"monitor", "Show every audio message on the bus and every register change", monitor_options, run_monitor},
        {"top", "A live view of the routes: rates, last time stamp and level of each", top_options, run_top},
    };
    return table;
}

// CLI11 keeps references to opt and a and writes to them while parsing, so both must outlive the
// parse.
void add_audioctl_command_line(CLI::App& app, Options& opt, Arguments& a)
{
    using cli_checks::whole;
    cli_checks::plainHelp(app);
    app.set_version_flag("--version", "audioctl " AUDIO_VERSION, "Show the version and exit");
    app.require_subcommand(1);
    // Lets a global option follow the subcommand, as in "audioctl set ... --quiet". Subcommands
    // inherit this and the option defaults when they are created, so both have to be set before
    // the loop below.
    app.fallthrough();
    // Given twice, an option takes its last value, as a person who repeats it means.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--socket", opt.socket,
                   "Bus socket of the simulator (default: $AUDIO_SIM_SOCKET, else the simulator's default socket, "
                   "$XDG_RUNTIME_DIR/audio-sim.sock)")
        ->type_name("PATH");
    app.add_option("--cpu", opt.cpu, "Processor this client is an endpoint of, 1..7 (default 5)")
        ->type_name("N")
        ->check(whole(1, 7));
    // The range leaves out 0, so the 0 in Options keeps its one meaning: take the processor that
    // the server announces.
    app.add_option("--service-cpu", opt.serviceCpu, "Processor of the service, 1..7 (default: as the simulator says)")
        ->type_name("N")
        ->check(whole(1, 7));
    app.add_option("--timeout", opt.timeoutMs, "Milliseconds to wait for a route's next packet (default 10000)")
        ->type_name("MS")
        ->check(whole(1, 3600000));
    app.add_flag("-q,--quiet", opt.quiet, "send, set: do not show the registers they changed");

    for (const Subcommand& c : audioctl_subcommands()) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        // The subcommands share one Arguments, where monitor and top for instance both bind count.
        // That works because exactly one subcommand is required.
        c.options(*sub, a);
        sub->ignore_case();
    }
}

const Subcommand* parsed_subcommand(const CLI::App& app)
{
    // get_subcommand() throws for a name it does not know, so app must have been set up by
    // add_audioctl_command_line(). The result is null when no subcommand was parsed.
    for (const Subcommand& c : audioctl_subcommands())
        if (app.get_subcommand(c.name)->parsed())
            return &c;
    return nullptr;
}
