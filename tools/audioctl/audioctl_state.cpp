/*
 * Registers six audioctl subcommands and runs the one that was parsed, over a bus connection
 * opened for that run. The command line fills members that several subcommands share, and run()
 * then dispatches on them. The monitor and the live view poll the simulator in loops of their own;
 * the rest take one decoded snapshot of registers and routes and print, save or draw it, or
 * compare it with a saved document to get the commands that restore it. Failures are reported on
 * standard error where they are found, so callers only pass on an exit status.
 */
#include "audioctl_state.h"

#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "audio_state.h"
#include "bus_client.h"
#include "command_table.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kReplyMs = 30000;
constexpr int kInterrupted = 130;

// The result is false in every case, so a bool method can report and fail in one return statement.
bool complain(const std::string& why)
{
    std::fprintf(stderr, "audioctl: %s\n", why.c_str());
    return false;
}

// Takes the first table entry with this code; a code the table lacks still gets a word, so a
// dry-run line never starts empty.
const char* commandName(uint32_t code)
{
    for (const CommandInfo& c : audio_commands())
        if (c.code == code)
            return c.name;
    return "command";
}

// One connection for the length of a subcommand. It keeps a reference to the Connection, which
// must outlive it, and reads the option values through its pointers only when a method runs, after
// the command line has been parsed. Each method prints its own error before returning false.
class Link {
public:
    explicit Link(const StateCommands::Connection& c) : c_(c) {}

    bool open()
    {
        // A path given as an option wins; the environment is asked only when that is empty. An
        // unset variable and an empty one end in the same complaint.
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

    // Two failures are told apart: the exchange itself failing, with the client's error, and the
    // simulator answering no, with its own text if it gave one. The reply is left untouched in
    // both.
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
        // "routes" answers once the service has applied everything sent before it, so the registers
        // read after it hold what was sent.
        if (!request("routes", routes) || !request("regs", regs))
            return false;
        // The register lines must be parsed first, since decoding reads the values they fill in
        // together with the routes text.
        if (!parse_register_lines(regs, values, error) || !decode_state(values, routes, s, error))
            return complain(error);
        return true;
    }

    // Success means only that the message was sent; restore asks for "settle" afterwards to learn
    // that the service has applied it.
    bool command(const ServiceCommand& c)
    {
        // A service processor of 0 means none was chosen: the one the connection knows of is used.
        const uint8_t dst = *c_.serviceCpu ? uint8_t(*c_.serviceCpu) : bus_.serviceCpu();
        // The system number fills the top byte of the message code, so a command code has to fit
        // in the lower 24 bits.
        if (!bus_.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | c.code, c.payload))
            return complain(bus_.error());
        return true;
    }

private:
    const StateCommands::Connection& c_;
    BusClient bus_;
};

} // namespace

// The options are bound to members by reference, so this object must stay where it is until
// parsing is over. Some members serve two subcommands: json_ for state and monitor, file_ for save
// and restore, count_ for monitor and top. A new default for one of these changes both.
StateCommands::StateCommands(CLI::App& app, Connection connection) : c_(connection)
{
    state_ = app.add_subcommand("state", "Show the whole audio state, decoded (--json: as a JSON document)");
    state_->add_flag("--json", json_, "One JSON document with the keys that save writes");
    state_->add_flag("--coefficients", coefficients_, "With each filter, its 35 coefficient words");

    save_ = app.add_subcommand("save", "Save the whole audio state to a JSON document");
    save_->add_option("file", file_, "File to write ('-': standard output)")->required();

    restore_ =
        app.add_subcommand("restore", "Bring the simulator back to a saved state, through the service's own commands");
    restore_->add_option("file", file_, "State document (from save; '-': standard input)")->required();
    restore_->add_flag("--routes", routes_, "Also open the saved output routes (they belong to their clients)");
    restore_->add_flag("--dry-run", dryRun_, "Only list the commands it would send");

    graph_ = app.add_subcommand("graph", "Draw the live routing with Graphviz");
    graph_->add_option("-o,--output", output_, "File: .svg, .png or .dot by its name ('-': DOT on standard output)")
        ->capture_default_str();

    monitor_ = app.add_subcommand("monitor", "Show every audio message on the bus and every register change");
    monitor_->add_flag("--json", json_, "One JSON object a line");
    monitor_->add_option("--count", count_, "Events to show (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    monitor_->add_option("--interval", intervalMs_, "Milliseconds between two looks at the simulator")
        ->check(CLI::Range(10, 10000))
        ->capture_default_str();

    top_ = app.add_subcommand("top", "A live view of the routes: rates, last time stamp and level of each");
    top_->add_option("--count", count_, "Refreshes to show (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
}

namespace {

std::string clock(double t)
{
    const time_t s = time_t(t);
    tm local;
    localtime_r(&s, &local);
    char text[32];
    // The fraction left after whole seconds gives the milliseconds, cut and not rounded: .0625 s
    // prints as 062.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int((t - double(s)) * 1000) % 1000);
    return text;
}

// One event as a line: time, then who to whom and what, or the register, old -> new, and its meaning.
std::string eventLine(const nlohmann::json& e)
{
    char text[512];
    const std::string kind = e.value("kind", "");
    const std::string at = clock(e.value("time", 0.0));
    if (kind == "register") {
        std::snprintf(text, sizeof text, "%s  %s 0x%04x → 0x%04x", at.c_str(), e.value("register", "").c_str(),
                      e.value("old", 0u), e.value("new", 0u));
        std::string line = text;
        const std::string meaning = e.value("meaning", "");
        return meaning.empty() ? line : line + ": " + meaning;
    }
    std::string name = e.value("command", "");
    if (name.empty()) {
        std::snprintf(text, sizeof text, "0x%06x", e.value("code", 0u));
        name = text;
    }
    std::snprintf(text, sizeof text, "%s  %u -> %u  %s", at.c_str(), e.value("src", 0u), e.value("dst", 0u),
                  name.c_str());
    std::string line = text;
    // A data event sums up many packets, so it gets totals and returns before the word list.
    if (kind == "data") {
        std::snprintf(text, sizeof text, " chan %u slot %u: %llu packets, %llu samples in %.2f s",
                      e.value("channel", 0u), e.value("slot", 0u), (unsigned long long)e.value("packets", 0ull),
                      (unsigned long long)e.value("samples", 0ull), e.value("seconds", 0.0));
        return line + text;
    }
    for (const auto& w : e.value("words", nlohmann::json::array())) {
        std::snprintf(text, sizeof text, " 0x%x", w.get<uint32_t>());
        line += text;
    }
    // The event may carry fewer words than the message had. The figure printed is the full length,
    // not the remainder: 8 words carried of 40 end in "... (40 words)".
    const size_t shown = e.value("words", nlohmann::json::array()).size();
    const size_t length = e.value("length", size_t(0));
    if (length > shown)
        line += " ... (" + std::to_string(length) + " words)";
    return line;
}

} // namespace

// Polls with a cursor: each reply names the event to ask from next. If the first reply to "monitor
// 0" says next is 57, its events are skipped and the following request is "monitor 57".
int StateCommands::runMonitor()
{
    Link link(c_);
    if (!link.open())
        return kFailed;
    uint64_t next = 0;
    long long shown = 0;
    bool first = true;
    for (;;) {
        std::string text;
        // A stop signal can make the request itself fail, so the stop flag decides which status is
        // returned.
        if (!link.request("monitor " + std::to_string(next), text))
            return *c_.stop ? kInterrupted : kFailed;
        nlohmann::json reply;
        try {
            reply = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            complain("the simulator's monitor said no JSON");
            return kFailed;
        }
        // What happened before this client came is not its to show.
        if (!first) {
            // The loss is told on standard error, which keeps standard output to event lines
            // alone, as readers of --json need.
            const uint64_t dropped = reply.value("dropped", 0ull);
            if (dropped)
                std::fprintf(stderr, "audioctl: %llu events dropped: shown more slowly than they came\n",
                             (unsigned long long)dropped);
            for (const auto& e : reply["events"]) {
                if (json_)
                    std::printf("%s\n", e.dump().c_str());
                else
                    std::printf("%s\n", eventLine(e).c_str());
                // A count of 0 or less sets no limit. Reaching the limit ends the run inside a
                // batch, so the output is flushed here as well.
                if (count_ > 0 && ++shown >= count_)
                    return std::fflush(stdout) == 0 ? kDone : kFailed;
            }
            if (std::fflush(stdout) != 0)
                return kFailed; // standard output closed
        }
        first = false;
        // A reply without "next" leaves the cursor where it was.
        next = reply.value("next", next);
        // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second
        // or nanosleep refuses it.
        timespec pause{intervalMs_ / 1000, long(intervalMs_ % 1000) * 1000000L};
        // nanosleep writes the time left back into pause, so a signal that does not ask for a stop
        // only resumes the wait, without lengthening it.
        while (!*c_.stop && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (*c_.stop)
            return kInterrupted;
    }
}

bool StateCommands::parsed() const
{
    return state_->parsed() || save_->parsed() || restore_->parsed() || graph_->parsed() || monitor_->parsed() ||
        top_->parsed();
}

// Call only when parsed() is true: the code after the last test is restore's, and it would run for
// no subcommand at all.
int StateCommands::run()
{
    if (monitor_->parsed())
        return runMonitor();
    if (top_->parsed())
        return runTop();
    std::string error;
    AudioState target;
    if (restore_->parsed()) {
        // The whole document is read and checked before anything is sent.
        std::string text;
        // The tests run in order and stop at the first failure; whether the routes can be restored
        // matters only when --routes asks for them.
        if (!read_state_file(file_, text, error) || !parse_state_document(text, target, error) ||
            (routes_ && !check_routes_restorable(target, error))) {
            complain(file_ + ": " + error);
            complain("nothing sent");
            return kFailed;
        }
    }

    // Restore needs the present state too, to work out its commands, so even --dry-run wants a
    // running simulator.
    Link link(c_);
    AudioState now;
    if (!link.open() || !link.state(now))
        return kFailed;

    if (state_->parsed()) {
        const std::string text = json_ ? state_document(now, coefficients_) : state_page(now, coefficients_);
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kDone : kFailed;
    }
    if (save_->parsed()) {
        // Coefficients are always included here, whereas state leaves them to its flag.
        const std::string text = state_document(now, true);
        if (file_ == "-") {
            std::fputs(text.c_str(), stdout);
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        }
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the test matters: buffered text may reach the file only now, and a failed
        // write then shows in the stream's state.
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
    // Commands go out in the order restore_commands gave them. The first that cannot be sent ends
    // the run, with those before it already on the bus.
    for (const ServiceCommand& c : commands) {
        if (dryRun_) {
            std::printf("%s", commandName(c.code));
            for (uint32_t w : c.payload)
                std::printf(" 0x%x", w);
            std::printf("\n");
        } else if (!link.command(c)) {
            return kFailed;
        }
    }
    if (dryRun_)
        return kDone;
    // Done once the service has applied it all.
    std::string ignored;
    if (!link.request("settle", ignored))
        return kFailed;
    // Routes left closed do not make the restore fail; the note goes to standard error and the
    // status stays 0.
    if (!routes_ && !target.outputRoutes.empty())
        std::fprintf(stderr,
                     "audioctl: %zu output route%s of %s not opened (they belong to their clients; --routes "
                     "opens them)\n",
                     target.outputRoutes.size(), target.outputRoutes.size() == 1 ? "" : "s", file_.c_str());
    std::printf("restored %s: %zu commands sent\n", file_.c_str(), commands.size());
    return kDone;
}

namespace {

std::string level(const nlohmann::json& v)
{
    // A level that is no number, such as null, is shown as minus infinity. Both forms are seven
    // characters wide, which keeps the columns aligned: -12.5 gives "  -12.5".
    if (!v.is_number())
        return "   -inf";
    char text[16];
    std::snprintf(text, sizeof text, "%7.1f", v.get<double>());
    return text;
}

// One refresh of the view, as lines.
std::string topPage(const nlohmann::json& t)
{
    std::string page;
    char line[256];
    std::snprintf(line, sizeof line, "output routes (figures of the last %.1f s; bus dropped %llu messages)\n",
                  t.value("seconds", 0.0), (unsigned long long)t.value("bus_dropped", 0ull));
    page += line;
    page += "  slot  cpu chan decim  packets/s  samples/s   last stamp  peak dBFS  RMS dBFS\n";
    for (const auto& r : t["output_routes"]) {
        std::snprintf(line, sizeof line, "  %4d %4d %4d %5d %10.1f %10.0f %12u    %s   %s\n", r.value("timeslot", 0),
                      r.value("processor", 0), r.value("channel", 0), r.value("decimation", 0),
                      r.value("packets_per_second", 0.0), r.value("samples_per_second", 0.0),
                      r.value("last_timestamp", 0u), level(r["peak_dbfs"]).c_str(), level(r["rms_dbfs"]).c_str());
        page += line;
    }
    if (t["output_routes"].empty())
        page += "  none\n";
    page += "input routes\n  route protocol chan  blocks/s  datagrams\n";
    for (const auto& r : t["input_routes"]) {
        const std::string chan = r["channel"].is_number() ? std::to_string(r["channel"].get<int>()) : "none";
        // The protocol column is derived from the route number: route 0 shows 26, route 1 shows
        // 27.
        std::snprintf(line, sizeof line, "  %5d %8d %4s %9.1f %10llu\n", r.value("route", 0), 26 + r.value("route", 0),
                      chan.c_str(), r.value("blocks_per_second", 0.0), (unsigned long long)r.value("datagrams", 0ull));
        page += line;
    }
    return page;
}

} // namespace

int StateCommands::runTop()
{
    Link link(c_);
    if (!link.open())
        return kFailed;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    for (long long shown = 0; count_ <= 0 || shown < count_; ++shown) {
        // The pause comes before every refresh but the first, so the view appears at once and
        // --count 3 ends after about two seconds, with no wait behind the last.
        if (shown > 0) {
            timespec pause{1, 0};
            while (!*c_.stop && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            if (*c_.stop)
                return kInterrupted;
        }
        std::string text;
        if (!link.request("top", text))
            return *c_.stop ? kInterrupted : kFailed;
        nlohmann::json figures;
        try {
            figures = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            complain("the simulator's figures are no JSON");
            return kFailed;
        }
        // On a terminal the view is redrawn in place; elsewhere each refresh follows the last.
        std::printf("%s%s%s", terminal ? "\033[H\033[J" : "", topPage(figures).c_str(), terminal ? "" : "\n");
        // Flushing each refresh makes it appear at once even through a pipe, and shows here when
        // the output can no longer be written.
        if (std::fflush(stdout) != 0)
            return kFailed;
    }
    return kDone;
}
