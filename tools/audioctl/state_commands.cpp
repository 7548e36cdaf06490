// The subcommands of the whole audio state: state, save, restore, graph (audio_state.h), and the live
// views monitor and top.
#include <poll.h>
#include <termios.h>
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
#include "cli_checks.h"
#include "command_table.h"
#include "route_records.h"
#include "subcommands.h"

namespace {

bool complain(const std::string& why) { return Session::complain(why); }

// A code that the table lacks still gets its line in a dry run, under the plain word "command".
const char* command_name(uint32_t code)
{
    const CommandInfo* c = find_command_code(code);
    return c ? c->name : "command";
}

} // namespace

void state_options(CLI::App& sub, Arguments& a)
{
    sub.add_flag("--json", a.json, "One JSON document with the keys that save writes");
    sub.add_flag("--coefficients", a.coefficients, "With each filter, its 35 coefficient words");
}

void save_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("file", a.file, "File to write ('-': standard output)")->type_name("FILE")->required();
}

void restore_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("file", a.file, "State document (from save; '-': standard input)")->type_name("FILE")->required();
    sub.add_flag("--routes", a.routes, "Also open the saved output routes (they belong to their clients)");
    sub.add_flag("--dry-run", a.dryRun, "Only list the commands it would send");
}

void graph_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("-o,--output", a.output,
                   "File: .svg, .png or .dot by its name (default '-': DOT on standard output)")
        ->type_name("FILE");
}

void monitor_options(CLI::App& sub, Arguments& a)
{
    sub.add_flag("--json", a.json, "One JSON object a line");
    // 0 passes the check and means no limit, since run_monitor() counts events only when a.count
    // is above 0.
    sub.add_option("--count", a.count, "Events to show (default: until interrupted)")
        ->type_name("N")
        ->check(cli_checks::whole(0, INT64_MAX));
    sub.add_option("--interval", a.intervalMs,
                   "Milliseconds between two looks at the simulator, 10..10000 (default 100)")
        ->type_name("MS")
        ->check(cli_checks::whole(10, 10000));
}

void top_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("--count", a.count, "Refreshes to show (default: until interrupted)")
        ->type_name("N")
        ->check(cli_checks::whole(0, INT64_MAX));
}

namespace {

// Local time of day from seconds since the epoch. The fraction is cut, not rounded: .9996 gives
// 999, so the milliseconds never reach 1000 while the seconds beside them stay behind.
std::string clock(double t)
{
    const time_t s = time_t(t);
    tm local;
    localtime_r(&s, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int((t - double(s)) * 1000) % 1000);
    return text;
}

// One event as a line: time, then who to whom and what, or the register, old -> new, and its meaning.
std::string event_line(const nlohmann::json& e)
{
    char text[512];
    // value() supplies a default for a missing key, so an event that lacks a field still gets a
    // line, with zero or empty text in that place.
    const std::string kind = e.value("kind", "");
    const std::string at = clock(e.value("time", 0.0));
    if (kind == "register") {
        std::snprintf(text, sizeof text, "%s  %s 0x%04x → 0x%04x", at.c_str(), e.value("register", "").c_str(),
                      e.value("old", 0u), e.value("new", 0u));
        // The meaning is joined as a string rather than printed into text, so its length is not
        // bound by the 512 bytes there.
        std::string line = text;
        const std::string meaning = e.value("meaning", "");
        return meaning.empty() ? line : line + ": " + meaning;
    }
    std::string name = e.value("command", "");
    // A command without a name shows its code in six hex digits, 258 as 0x000102. name takes its
    // own copy, because the next snprintf overwrites text.
    if (name.empty()) {
        std::snprintf(text, sizeof text, "0x%06x", e.value("code", 0u));
        name = text;
    }
    std::snprintf(text, sizeof text, "%s  %u -> %u  %s", at.c_str(), e.value("src", 0u), e.value("dst", 0u),
                  name.c_str());
    std::string line = text;
    // A data event sums up many packets, so it ends here with its totals and has no payload words
    // to list.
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
    // The event may carry fewer words than the message had: with 8 words listed and a length of 40
    // the line ends in " ... (40 words)". A missing length reads as 0 and adds nothing.
    const size_t shown = e.value("words", nlohmann::json::array()).size();
    const size_t length = e.value("length", size_t(0));
    if (length > shown)
        line += " ... (" + std::to_string(length) + " words)";
    return line;
}

} // namespace

// Polls with a cursor: each request names the event to go on from, and each reply gives the next
// cursor. The first reply only sets the starting point, and its events are not printed. The loop
// ends on the count, a stop signal or a failure.
int run_monitor(Session& s, const Arguments& a)
{
    if (!s.open())
        return kFailed;
    uint64_t next = 0;
    long long shown = 0;
    bool first = true;
    for (;;) {
        std::string text;
        // A stop signal also ends the wait inside the request, so g_stop decides whether a failed
        // request is an interruption or an error.
        if (!s.request("monitor " + std::to_string(next), &text))
            return g_stop ? kInterrupted : kFailed;
        nlohmann::json reply;
        try {
            reply = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            complain("the simulator's monitor said no JSON");
            return kFailed;
        }
        // What happened before this client came is not its to show.
        if (!first) {
            // The loss is told on standard error, which keeps the lines of --json on standard
            // output pure JSON.
            const uint64_t dropped = reply.value("dropped", 0ull);
            if (dropped)
                std::fprintf(stderr, "audioctl: %llu events dropped: shown more slowly than they came\n",
                             (unsigned long long)dropped);
            for (const auto& e : reply["events"]) {
                if (a.json)
                    std::printf("%s\n", e.dump().c_str());
                else
                    std::printf("%s\n", event_line(e).c_str());
                // Events are counted only under a limit. With --count 3 and five events in the
                // reply, the last two are not printed. The flush is needed here because this
                // return skips the one after the loop.
                if (a.count > 0 && ++shown >= a.count)
                    return std::fflush(stdout) == 0 ? kDone : kFailed;
            }
            if (std::fflush(stdout) != 0)
                return kFailed; // standard output closed
        }
        // The first look starts from now (the newest event), wherever its page ends.
        next = first ? reply.value("latest", reply.value("next", next)) : reply.value("next", next);
        // The first reply never counts as having more: its cursor has jumped to the newest event,
        // so the rest of its page is to be passed over.
        const bool more = !first && reply.value("more", false);
        first = false;
        if (more)
            continue; // the rest of what came meanwhile, at once
        // Split into seconds and nanoseconds, as tv_nsec must stay below one second: 1500 ms
        // becomes 1 s and 500000000 ns. nanosleep() writes the time left back into pause, so after
        // an unrelated signal the loop sleeps only the remainder.
        timespec pause{a.intervalMs / 1000, long(a.intervalMs % 1000) * 1000000L};
        while (!g_stop && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (g_stop)
            return kInterrupted;
    }
}

namespace {

// The state now, decoded; false (said) when the simulator cannot give it.
bool state_now(Session& s, AudioState& now) { return s.open() && s.state(now); }

// fputs() may only fill the buffer; the flush brings out a write error such as a full disk, so
// that the caller can return kFailed.
bool write_out(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0;
}

} // namespace

int run_state(Session& s, const Arguments& a)
{
    AudioState now;
    if (!state_now(s, now))
        return kFailed;
    return write_out(a.json ? state_document(now, a.coefficients) : state_page(now, a.coefficients)) ? kDone : kFailed;
}

// The coefficients are always written, whereas run_state() leaves them to its flag. With "-" the
// document itself goes to standard output, so the closing message is left out there.
int run_save(Session& s, const Arguments& a)
{
    AudioState now;
    if (!state_now(s, now))
        return kFailed;
    std::string error;
    if (!write_state_file(a.file, state_document(now, true), error)) {
        complain(error);
        return kFailed;
    }
    // As the prompt says it: what was saved, and where.
    if (a.file != "-")
        std::printf("saved the audio state in %s (%s)\n", a.file.c_str(), state_summary(now).c_str());
    return kDone;
}

int run_graph(Session& s, const Arguments& a)
{
    AudioState now;
    if (!state_now(s, now))
        return kFailed;
    std::string error;
    if (!write_routing_graph(routing_dot(now), a.output, error)) {
        complain(error);
        return kFailed;
    }
    return kDone;
}

// Works in phases: check the document, read the present state, derive the commands from both, send
// them, wait, then keep the opened routes. The wait is a plain request for "settle" and not
// Session::settle(), because an unconfirmed restore has to fail here and not merely warn.
int run_restore(Session& s, const Arguments& a)
{
    std::string error;
    AudioState target;
    // The whole document is read and checked before anything is sent.
    std::string text;
    if (!read_state_file(a.file, text, error)) {
        complain(error + "; nothing sent");
        return kFailed;
    }
    // The routes are checked only when --routes asks for them, so a document whose routes cannot
    // be restored still serves for the rest of the state.
    if (!parse_state_document(text, target, error) || (a.routes && !check_routes_restorable(target, error))) {
        complain(a.file + ": " + error + "; nothing sent");
        return kFailed;
    }
    // A dry run needs a running simulator too, since the list of commands depends on the present
    // state as well as on the saved one.
    AudioState now;
    if (!state_now(s, now))
        return kFailed;

    const std::vector<ServiceCommand> commands = restore_commands(target, now, a.routes);
    // Sending stops at the first failure, and nothing is rolled back: the commands before it
    // remain sent.
    for (const ServiceCommand& c : commands) {
        if (a.dryRun) {
            std::printf("%s", command_name(c.code));
            for (uint32_t w : c.payload)
                std::printf(" 0x%x", w);
            std::printf("\n");
        } else if (!s.command(c.code, c.payload)) {
            return kFailed;
        }
    }
    if (a.dryRun)
        return kDone;
    // Done once the service has applied it all.
    if (!s.request("settle"))
        return kFailed;
    // The routes it opened are the instrument's state, not this connection's: they stay when it goes.
    for (const ServiceCommand& c : commands) {
        OUTPUT_ROUTE r;
        // Only commands that open an output route go on. The order of the tests matters:
        // output_route_record() has to fill r before r.enable is read.
        if (c.code != AUD_OUTPUT_ROUTE || !output_route_record(c.payload, r) || r.enable == 0)
            continue;
        // Sent after the settle, when the service has applied the commands, so the route named by
        // processor, timeslot and channel is already open.
        if (!s.request("keep-route " + std::to_string(unsigned(r.cpuID)) + " " + std::to_string(unsigned(r.timeslot)) +
                       " " + std::to_string(unsigned(r.channel))))
            return kFailed;
    }
    if (!a.routes && !target.outputRoutes.empty())
        std::fprintf(stderr,
                     "audioctl: %zu output route%s of %s not opened (they belong to their clients; --routes "
                     "opens them)\n",
                     target.outputRoutes.size(), target.outputRoutes.size() == 1 ? "" : "s", a.file.c_str());
    // The count covers the service commands only, without the settle and keep-route requests.
    std::printf("restored %s: %zu commands sent\n", a.file.c_str(), commands.size());
    return kDone;
}

namespace {

// JSON has no number for infinity, so any value that is not a number shows as -inf. Both forms are
// seven characters wide, which keeps the columns aligned: -12.34 becomes "  -12.3".
std::string level(const nlohmann::json& v)
{
    if (!v.is_number())
        return "   -inf";
    char text[16];
    std::snprintf(text, sizeof text, "%7.1f", v.get<double>());
    return text;
}

// One refresh of the view, as lines.
std::string top_page(const nlohmann::json& t)
{
    std::string page;
    char line[256];
    // Drops are counts since the route was made (the bus's and the socket's since the simulator started):
    // a loss a second ago must not vanish with the next refresh.
    std::snprintf(line, sizeof line,
                  "output routes (figures of the last %.1f s; bus dropped %llu messages, the socket %llu for its "
                  "clients)\n",
                  t.value("seconds", 0.0), (unsigned long long)t.value("bus_dropped", 0ull),
                  (unsigned long long)t.value("socket_dropped", 0ull));
    page += line;
    page += "  slot  cpu chan decim  packets/s  samples/s   last stamp  peak dBFS  RMS dBFS   dropped\n";
    for (const auto& r : t["output_routes"]) {
        std::snprintf(line, sizeof line, "  %4d %4d %4d %5d %10.1f %10.0f %12u    %s   %s %9llu\n",
                      r.value("timeslot", 0), r.value("processor", 0), r.value("channel", 0), r.value("decimation", 0),
                      r.value("packets_per_second", 0.0), r.value("samples_per_second", 0.0),
                      r.value("last_timestamp", 0u), level(r["peak_dbfs"]).c_str(), level(r["rms_dbfs"]).c_str(),
                      (unsigned long long)r.value("dropped", 0ull));
        page += line;
    }
    if (t["output_routes"].empty())
        page += "  none\n";
    page += "input routes\n  route protocol chan  blocks/s  datagrams\n";
    for (const auto& r : t["input_routes"]) {
        // Kept as text so that "none" and a number share one four-character column. The protocol
        // column beside it is worked out from the route number: route 0 shows 26 and route 3 shows
        // 29.
        const std::string chan = r["channel"].is_number() ? std::to_string(r["channel"].get<int>()) : "none";
        std::snprintf(line, sizeof line, "  %5d %8d %4s %9.1f %10llu\n", r.value("route", 0), 26 + r.value("route", 0),
                      chan.c_str(), r.value("blocks_per_second", 0.0), (unsigned long long)r.value("datagrams", 0ull));
        page += line;
    }
    return page;
}

} // namespace

namespace {

// A terminal's keys, one at a time and unechoed, while top runs: q quits, as in top and pw-top.
class Keys {
public:
    // on_ is true only if standard input is a terminal and its settings could be read. Otherwise
    // the terminal is left alone, here and in the destructor.
    Keys() : on_(isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0)
    {
        if (!on_)
            return;
        termios raw = saved_;
        // Only line buffering and echo are switched off. ISIG stays as it was, so Ctrl-C still
        // raises its signal.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        // With both at 0 a read() returns at once even without a key; the waiting is left to
        // poll() in waitASecond().
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Puts the old settings back on each return from run_top(). Without it the shell would be left
    // with a terminal that does not echo.
    ~Keys()
    {
        if (on_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would restore the terminal when it is destroyed, while the original still relies on
    // the changed settings.
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    // Waits a second; false when q was pressed or the run was interrupted before it passed.
    bool waitASecond()
    {
        timespec end;
        // A fixed end on the monotonic clock: neither a change of the system time nor a series of
        // other keys stretches or shortens the second.
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += 1;
        for (;;) {
            if (g_stop)
                return false;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and is made up by the seconds: from 10.9 s to an
            // end at 11.2 s it is 1000 - 700 = 300 ms.
            const long long leftMs =
                (long long)(end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
            if (leftMs <= 0)
                return true;
            pollfd in = {STDIN_FILENO, POLLIN, 0};
            // Without a terminal poll() gets no descriptor and serves as a plain sleep, so piped
            // input is not consumed. A signal makes it return -1, and the loop then looks at
            // g_stop again.
            const int ready = on_ ? poll(&in, 1, int(leftMs)) : poll(nullptr, 0, int(leftMs));
            if (ready > 0 && (in.revents & POLLIN)) {
                char key = 0;
                // Any other key is read and dropped. Left unread, it would make each following
                // poll() return at once and the loop spin.
                if (read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q')) {
                    quit_ = true;
                    return false;
                }
            }
        }
    }
    bool quit() const { return quit_; }

private:
    // Must stay declared before on_: members are initialised in this order, and the tcgetattr() in
    // the initialiser of on_ fills saved_. The other way round, the {} would wipe the settings
    // just read.
    termios saved_{};
    const bool on_;
    bool quit_ = false;
};

} // namespace

int run_top(Session& s, const Arguments& a)
{
    if (!s.open())
        return kFailed;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    // Lives as long as the function, so the terminal is restored on each of the returns below,
    // failures included.
    Keys keys;
    // The simulator's figures cover the time since they were last asked for: a first look, not shown,
    // makes the first page cover the time since top started.
    std::string text;
    if (!s.request("top", &text))
        return g_stop ? kInterrupted : kFailed;
    // A count of 0 or less runs without limit. The first look above is not counted, so --count 3
    // shows three pages after four requests.
    for (long long shown = 0; a.count <= 0 || shown < a.count; ++shown) {
        // waitASecond() gives false for two reasons, and quit() tells them apart: q is a normal
        // end, a stop signal an interruption.
        if (!keys.waitASecond())
            return keys.quit() ? kDone : kInterrupted;
        if (!s.request("top", &text))
            return g_stop ? kInterrupted : kFailed;
        nlohmann::json figures;
        try {
            figures = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            complain("the simulator's figures are no JSON");
            return kFailed;
        }
        // On a terminal the view is redrawn in place; elsewhere each refresh follows the last.
        std::printf("%s%s%s", terminal ? "\033[H\033[J" : "", top_page(figures).c_str(),
                    terminal ? (keys.quit() ? "" : "(q quits)\n") : "\n");
        if (std::fflush(stdout) != 0)
            return kFailed;
    }
    return kDone;
}
