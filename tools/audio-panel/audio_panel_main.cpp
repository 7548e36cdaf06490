// audio-panel: a live page of a running simulator (audio-sim --listen) in the browser: the routing
// picture, a level meter per timeslot, the registers, the route tables, the event log and a command box.
//
// A client of the simulator's bus socket as audioctl is (panel_source.h), and a small HTTP server on
// this machine's loopback address (panel_server.h) that every page must show the printed token to. It
// runs until interrupted, whether or not a simulator is there: the page says when there is none.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <thread>

#include "panel_command_line.h"
#include "panel_feed.h"
#include "panel_hub.h"
#include "panel_server.h"
#include "panel_source.h"
#include "stop_signals.h"

extern char** environ;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

std::atomic<int> g_signal{0};

void on_signal(int sig) { g_signal.store(sig); }

bool stop_asked() { return g_signal.load() != 0; }

// On a terminal, offers to open the address in the person's browser (xdg-open, or $BROWSER).
void offer_browser(const std::string& url)
{
    const char* browser = std::getenv("BROWSER");
    const std::string program = browser && *browser ? browser : "xdg-open";
    std::printf("open it in a browser now (%s)? [y/N] ", program.c_str());
    std::fflush(stdout);
    char answer[16] = {};
    const ssize_t n = ::read(STDIN_FILENO, answer, sizeof answer - 1);
    if (n <= 0 || (answer[0] != 'y' && answer[0] != 'Y')) {
        std::printf("\n");
        return;
    }
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        std::fprintf(stderr, "audio-panel: cannot run %s: open the address by hand\n", program.c_str());
    else {
        // Reaped aside, by a thread that leaves the stop signals to the main thread.
        sigset_t set = stop_signals(), before;
        pthread_sigmask(SIG_BLOCK, &set, &before);
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"A live panel of a running simulator (audio-sim --listen) in the browser"};
    PanelCommandLine c;
    add_panel_command_line(app, c);
    PanelSource::Where& where = c.where;
    std::string& address = c.address;
    const int& port = c.port;
    const bool& noBrowser = c.noBrowser;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return 0;
        }
        std::fprintf(stderr, "audio-panel: %s (audio-panel --help tells more)\n", e.what());
        return kUsage;
    }

    // The Host header of every request must name the panel: a wildcard address is no name to check it by.
    if (address == "0.0.0.0" || address == "::" || address.empty()) {
        std::fprintf(stderr,
                     "audio-panel: --address %s: name the address the page is opened at (audio-panel "
                     "--help tells more)\n",
                     address.c_str());
        return kUsage;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string workDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/audio-panel.XXXXXX";
    if (!mkdtemp(&workDir[0])) {
        std::fprintf(stderr, "audio-panel: cannot make a directory in %s: %s\n", tmp && *tmp ? tmp : "/tmp",
                     std::strerror(errno));
        return kFailed;
    }

    signal(SIGPIPE, SIG_IGN); // a page that went away is a failed write, not the end
    catch_stop_signals(on_signal);
    int status = 0;
    {
        PanelSource source(where);
        PanelHub hub;
        PanelFeed feed(source, hub, workDir);
        PanelServer server(
            hub, {[&feed](const std::string& line) { return feed.command(line); }, [&feed] { return feed.graph(); }});
        std::string error;
        if (!server.bind(address, port, error)) {
            std::fprintf(stderr, "audio-panel: %s\n", error.c_str());
            status = kFailed;
        } else {
            feed.start();
            std::thread http([&server] { server.run(); });
            std::printf("audio-panel: open %s\n", server.gate().url().c_str());
            std::printf("audio-panel: simulator at %s; Ctrl-C ends\n", source.socketPath().c_str());
            std::fflush(stdout);
            take_stop_signals_here();
            if (!noBrowser && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
                offer_browser(server.gate().url());
            wait_for_stop_signal(stop_asked);
            server.stop();
            http.join();
            feed.stop();
            status = 128 + g_signal.load();
        }
    }
    nftw(workDir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    return status;
}
