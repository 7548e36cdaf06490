/*
 * Declares the panel's options and binds each to a field of the caller's PanelCommandLine. Nothing
 * is parsed here: the values arrive when the caller runs app.parse, so the struct must outlive
 * that call. A field whose option is not given keeps the default from its declaration.
 */
#include "panel_command_line.h"

#include <CLI/CLI.hpp>

#include "cli_checks.h"

void add_panel_command_line(CLI::App& app, PanelCommandLine& c)
{
    cli_checks::plainHelp(app);
    // AUDIO_VERSION must be a string literal, since it is joined to the text before it at compile
    // time.
    app.set_version_flag("--version", "audio-panel " AUDIO_VERSION, "Show the version and exit");
    app.add_option("--socket", c.where.socket,
                   "The simulator's socket (default: $AUDIO_SIM_SOCKET, else the default socket of audio-sim "
                   "--listen, $XDG_RUNTIME_DIR/audio-sim.sock)")
        ->type_name("PATH");
    app.add_option("--cpu", c.where.cpu, "Processor the panel is an endpoint of, 1..7 (default 7)")
        ->type_name("N")
        ->check(cli_checks::whole(1, 7));
    app.add_option("--service-cpu", c.where.serviceCpu,
                   "Processor of the service, 1..7 (default: as the simulator says)")
        ->type_name("N")
        ->check(cli_checks::whole(1, 7));
    // 0 is inside the range on purpose, while both processor options start at 1.
    app.add_option("--port", c.port, "TCP port of the page (default 8025; 0: any free one)")
        ->type_name("N")
        ->check(cli_checks::whole(0, 65535));
    app.add_option("--address", c.address,
                   "Address to listen on (default 127.0.0.1, this machine only); another only when named, "
                   "and the page must be opened at it")
        ->type_name("ADDR");
    app.add_flag("--no-browser", c.noBrowser, "Do not offer to open a browser");
}
