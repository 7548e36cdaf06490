/*
 * Declares the simulator's options on a CLI11 app and binds each to a field of SimCommandLine,
 * some directly and some in its session options. Nothing is parsed here: the values arrive when
 * the caller parses, so the structure must still exist then. A field whose option is not given
 * keeps its default.
 */
#include "sim_command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cli_checks.h"

void add_sim_command_line(CLI::App& app, SimCommandLine& c)
{
    cli_checks::plainHelp(app);
    app.set_version_flag("--version", "audio-sim " AUDIO_VERSION, "Show the version and exit");
    app.add_option("script", c.script, "Script file (standard input when absent or -; a prompt on a terminal)")
        ->type_name("SCRIPT");
    app.add_option("-d,--dir", c.dir,
                   "Directory of the simulated instrument, kept afterwards (its parent must exist; "
                   "default: a fresh temporary one)")
        ->type_name("DIR");
    // The range check makes the parse fail on a value outside 1..7, so later code does not see one
    // from the command line.
    app.add_option("--cpu", c.serviceCpu, "Processor the service runs on, 1..7 (default 1)")
        ->type_name("N")
        ->check(cli_checks::whole(1, 7));
    app.add_option("--client-cpu", c.clientCpu, "Processor the commands come from, 1..7 (default 5)")
        ->type_name("N")
        ->check(cli_checks::whole(1, 7));
    app.add_flag("-q,--quiet", c.options.quiet, "Do not echo the commands nor what they changed");
    app.add_flag("-k,--keep-going", c.keepGoing, "Go on after a line in error");
    app.add_flag("-i,--interactive", c.prompt, "A prompt even when standard input is no terminal");
    app.add_flag("--live", c.options.live, "Run the live 48 kHz matrix model: frames flow for every registered slot");
    // Accepting zero or one value lets --listen stand alone, which leaves the string empty;
    // telling that from an absent option takes more than looking at the string.
    app.add_option("--listen", c.listen,
                   "Expose the bus on a UNIX socket for audioctl: SOCKET, or without one the "
                   "default socket ($XDG_RUNTIME_DIR/audio-sim.sock); without a script, runs "
                   "until interrupted (with the prompt on a terminal)")
        ->type_name("[SOCKET]")
        ->expected(0, 1);
    app.add_option("--wav-speaker", c.options.wavSpeaker, "With --live: write what the speaker plays to this WAV file")
        ->type_name("FILE");
    app.add_option("--wav-demod", c.options.wavDemod, "With --live: write what the demod output plays to this WAV file")
        ->type_name("FILE");
    // One value each time it is given, so that a script after it stays the script.
    app.add_option("--tone", c.tones,
                   "With --live: a tone at start, SLOT:FREQ_HZ:LEVEL (slot 4..9, 27, or mic, aux1, "
                   "aux2, phone; LEVEL 0..1); may be given again")
        ->type_name("SLOT:FREQ_HZ:LEVEL")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& t) -> std::string {
                // A CLI11 validator returns an empty string to accept and a message to refuse.
                // Only the two colons are checked: 4:1000:0.5 passes and 4:1000 is refused, but
                // a:b:c passes too, so slot, frequency and level still have to be parsed.
                return std::count(t.begin(), t.end(), ':') == 2 ? "" : "'" + t + "' is not SLOT:FREQ_HZ:LEVEL";
            },
            ""));
}
