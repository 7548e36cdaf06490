// audioctl: talks to a running simulator (audio-sim --listen) over its bus socket, as an endpoint of one
// processor of the instrument. Its subcommands are one table (subcommands.h); every one of them talks
// through the one Session, which finds the simulator's default socket when none is named.
//
// Exit status: 0 done, 1 failed (no connection, the service or the simulator said no, no data), 2 the
// command line is wrong (nothing was sent), 128 plus the signal when stopped by one (130 SIGINT, 143
// SIGTERM, 129 SIGHUP), however long the simulator takes to answer, or if it never does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "script_line.h"
#include "session.h"
#include "subcommands.h"

namespace {

int g_stopPipe[2] = {-1, -1};

// Only async-signal-safe work: the flag, and a byte that makes the stop descriptor readable for every
// wait still to come (a signal that arrives just before a wait begins is not missed).
void on_signal(int sig)
{
    const int saved = errno;
    g_stop = sig;
    if (g_stopPipe[1] >= 0) {
        ssize_t ignored = ::write(g_stopPipe[1], "", 1);
        (void)ignored;
    }
    errno = saved;
}

void catch_signals()
{
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) == 0)
        g_stopFd = g_stopPipe[0];
    struct sigaction sa;
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait returns, and the loop looks at g_stop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The terminal went: a capture finishes its file as for any other stop.
    sigaction(SIGHUP, &sa, nullptr);
}

// What a wrong command line gets: one line in audioctl's own form, naming what was typed.
int usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv)
{
    // A word where the subcommand belongs that names none: say which, and which was meant.
    if (app.get_subcommands().empty()) {
        static const char* const valued[] = {"--socket", "--cpu", "--service-cpu", "--timeout"};
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("-", 0) == 0) {
                i += std::any_of(std::begin(valued), std::end(valued), [&](const char* v) { return a == v; });
                continue;
            }
            std::vector<std::string> names;
            for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
                names.push_back(sub->get_name());
            // Lower case: the subcommands are words, not AUD_ names.
            std::string close = closest_name(a, names);
            for (char& ch : close)
                ch = char(std::tolower((unsigned char)ch));
            std::fprintf(stderr, "audioctl: no subcommand '%s'%s; audioctl --help lists them\n", a.c_str(),
                         close.empty() ? "" : (" (did you mean " + close + "?)").c_str());
            return kUsage;
        }
    }
    // The help of the subcommand that was given tells of its own options.
    std::string help = "audioctl --help";
    for (const CLI::App* sub : app.get_subcommands())
        help = "audioctl " + sub->get_name() + " --help";
    std::fprintf(stderr, "audioctl: %s (%s tells more)\n", e.what(), help.c_str());
    return kUsage;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Talks to a running audio-sim over its bus socket, as an endpoint of one processor"};
    Options opt;
    Arguments args;
    add_audioctl_command_line(app, opt, args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return kDone;
        }
        return usage_error(app, e, argc, argv);
    }
    const Subcommand* sub = parsed_subcommand(app);
    if (!sub)
        return kUsage;
    catch_signals();
    signal(SIGPIPE, SIG_IGN);
    // Past a file size limit a write fails (EFBIG) instead of killing us: the file being replaced is
    // then left as it was and the exit status says so.
    signal(SIGXFSZ, SIG_IGN);
    Session session(opt);
    const int status = sub->run(session, args);
    // However the subcommand ended, a stop signal says how, as a shell reports one: 130 for Ctrl-C, 143
    // for SIGTERM, 129 for a hang-up.
    return g_stop ? 128 + int(g_stop) : status;
}
