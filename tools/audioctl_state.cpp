/*
 * Carries out the state, save, restore and graph subcommands. The constructor binds their options
 * to members, so it must run before the command line is parsed, and run() after it. run() fetches
 * the registers and routes over one Link and decodes them into an AudioState, which is printed,
 * saved as a document or drawn as a graph. For restore, a document read beforehand is the target,
 * and the commands to send are worked out from the target and the current state together.
 */
#include "audioctl_state.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "audio.h"
#include "audio_state.h"
#include "bus_client.h"
#include "command_table.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kReplyMs = 30000;

bool complain(const std::string& why)
{
    std::fprintf(stderr, "audioctl: %s\n", why.c_str());
    return false;
}

// Used for the dry-run listing. A code that is not in the table is shown as plain "command", so
// the result is never null.
const char* commandName(uint32_t code)
{
    for (const CommandInfo& c : audio_commands())
        if (c.code == code)
            return c.name;
    return "command";
}

// Reads the connection's values through pointers at the time of each call, so it sees what parsing
// stored after StateCommands was built. It holds a reference to the Connection and must not
// outlive it.
class Link {
public:
    explicit Link(const StateCommands::Connection& c) : c_(c) {}

    bool open()
    {
        std::string path = *c_.socket;
        if (path.empty()) {
            const char* env = std::getenv("AUDIO_SIM_SOCKET");
            path = env ? env : "";
        }
        if (path.empty())
            return complain("no socket: give --socket PATH or set AUDIO_SIM_SOCKET");
        if (!bus_.connect(path, uint8_t(*c_.cpu), kReplyMs))
            return complain(bus_.error());
        return true;
    }

    bool request(const std::string& text, std::string& reply)
    {
        BusClient::Reply r;
        if (!bus_.request(text, r, kReplyMs))
            return complain(bus_.error());
        if (!r.ok)
            return complain(r.text.empty() ? "'" + text + "' failed" : r.text);
        reply = r.text;
        return true;
    }

    bool state(AudioState& s)
    {
        std::string regs, routes, error;
        RegisterValues values;
        // request() prints its own errors, so only false is passed on here. The decoding below
        // needs the values that parse_register_lines() fills in, so the order of the two calls
        // matters.
        if (!request("regs", regs) || !request("routes", routes))
            return false;
        if (!parse_register_lines(regs, values, error) || !decode_state(values, routes, s, error))
            return complain(error);
        return true;
    }

    bool command(const ServiceCommand& c)
    {
        // A service processor of 0 stands for the one the bus reports, which is why open() has to
        // come first.
        const uint8_t dst = *c_.serviceCpu ? uint8_t(*c_.serviceCpu) : bus_.serviceCpu();
        if (!bus_.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | c.code, c.payload))
            return complain(bus_.error());
        return true;
    }

private:
    const StateCommands::Connection& c_;
    BusClient bus_;
};

} // namespace

StateCommands::StateCommands(CLI::App& app, Connection connection) : c_(connection)
{
    state_ = app.add_subcommand("state", "Show the whole audio state, decoded (--json: as a JSON document)");
    state_->add_flag("--json", json_, "One JSON document with the keys that save writes");
    state_->add_flag("--coefficients", coefficients_, "With each filter, its 35 coefficient words");

    save_ = app.add_subcommand("save", "Save the whole audio state to a JSON document");
    save_->add_option("file", file_, "File to write ('-': standard output)")->required();

    restore_ = app.add_subcommand(
        "restore", "Bring the simulator back to a saved state, through the service's own commands");
    restore_->add_option("file", file_, "State document (from save; '-': standard input)")->required();
    restore_->add_flag("--routes", routes_, "Also open the saved output routes (they belong to their clients)");
    restore_->add_flag("--dry-run", dryRun_, "Only list the commands it would send");

    graph_ = app.add_subcommand("graph", "Draw the live routing with Graphviz");
    graph_->add_option("-o,--output", output_, "File: .svg, .png or .dot by its name ('-': DOT on standard output)")
        ->capture_default_str();
}

// True when one of these four subcommands was given, which run() relies on: it tests for three of
// them and takes what is left as restore.
bool StateCommands::parsed() const
{
    return state_->parsed() || save_->parsed() || restore_->parsed() || graph_->parsed();
}

int StateCommands::run()
{
    std::string error;
    AudioState target;
    if (restore_->parsed()) {
        // The whole document is read and checked before anything is sent.
        std::string text;
        // Each step works on the result of the one before, and the first to fail leaves its reason
        // in error. The routes are checked only when --routes asks for them.
        if (!read_state_file(file_, text, error) || !parse_state_document(text, target, error) ||
            (routes_ && !check_routes_restorable(target, error))) {
            complain(file_ + ": " + error);
            complain("nothing sent");
            return kFailed;
        }
    }

    // A dry run connects as well, because the list of commands depends on the state the simulator
    // is in now.
    Link link(c_);
    AudioState now;
    if (!link.open() || !link.state(now))
        return kFailed;

    if (state_->parsed()) {
        const std::string text = json_ ? state_document(now, coefficients_) : state_page(now, coefficients_);
        std::fputs(text.c_str(), stdout);
        // Output is buffered, so a full disk or a closed pipe may show only at the flush; its
        // result decides the exit status.
        return std::fflush(stdout) == 0 ? kDone : kFailed;
    }
    if (save_->parsed()) {
        // A saved document includes the coefficients in any case, while state leaves them to its
        // --coefficients option.
        const std::string text = state_document(now, true);
        if (file_ == "-") {
            std::fputs(text.c_str(), stdout);
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        }
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing writes out what is still buffered and sets the stream's error state if that
        // fails, so the test has to come after it. It also catches a file that could not be
        // opened.
        out.close();
        if (!out) {
            complain("cannot write " + file_);
            return kFailed;
        }
        return kDone;
    }
    if (graph_->parsed()) {
        if (!write_routing_graph(routing_dot(now), output_, error)) {
            complain(error);
            return kFailed;
        }
        return kDone;
    }

    const std::vector<ServiceCommand> commands = restore_commands(target, now, routes_);
    for (const ServiceCommand& c : commands) {
        if (dryRun_) {
            std::printf("%s", commandName(c.code));
            for (uint32_t w : c.payload)
                std::printf(" 0x%x", w);
            std::printf("\n");
        } else if (!link.command(c)) {
            // Stops at the first command that cannot be sent. Those before it are already out and
            // are not taken back.
            return kFailed;
        }
    }
    if (dryRun_)
        return kDone;
    std::string ignored;
    // Here a failed settle makes the whole run fail, because the line below claims that the state
    // has been restored.
    if (!link.request("settle", ignored))
        return kFailed;
    if (!routes_ && !target.outputRoutes.empty())
        std::fprintf(stderr, "audioctl: %zu output route%s of %s not opened (they belong to their clients; --routes "
                             "opens them)\n",
                     target.outputRoutes.size(), target.outputRoutes.size() == 1 ? "" : "s", file_.c_str());
    std::printf("restored %s: %zu commands sent\n", file_.c_str(), commands.size());
    return kDone;
}
