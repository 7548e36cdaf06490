// audio-sim: the audio service on a simulated instrument, driven by a script, a person at a prompt, or
// other programs through the bus socket.
//
// Brings up the register bank and the simulated FPGA audio driver in a directory, creates the service,
// and applies lines one by one (sim_session.h). With --live the matrix model streams every registered
// slot in real time; with --listen the bus is open to other programs (audioctl) until interrupted.
// The TDM report appears on standard error as the service prints it.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "bus_socket.h"
#include "cli_checks.h"
#include "msgq_observe.h"
#include "route_ledger.h"
#include "sim_bus.h"
#include "sim_command_line.h"
#include "sim_prompt.h"
#include "sim_requests.h"
#include "sim_session.h"
#include "stop_signals.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The signal that ended the run: the exit status is 128 plus it, as a shell reports one.
std::atomic<int> g_signal{0};

// Only async-signal-safe stores; whoever waits sees them within a slice.
void on_signal(int sig)
{
    g_signal.store(sig);
    SimSession::interrupted().store(true);
}

bool stop_asked() { return SimSession::interrupted().load(); }

std::string history_file()
{
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.audio_sim_history" : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The audio service on a simulated instrument, driven by a script, a prompt or other programs"};
    SimCommandLine c;
    add_sim_command_line(app, c);
    std::string& script = c.script;
    SimSession::Options& options = c.options;
    std::string& listen = c.listen;
    const std::vector<std::string>& tones = c.tones;
    const int& service_cpu = c.serviceCpu;
    const bool& keep_going = c.keepGoing;
    bool& prompt = c.prompt;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return kDone;
        }
        std::fprintf(stderr, "audio-sim: %s (audio-sim --help tells more)\n", e.what());
        return kUsage;
    }
    if (app.count("--listen") > 0 && listen.empty()) {
        std::string error;
        listen = default_bus_socket(true, &error);
        if (listen.empty()) {
            std::fprintf(stderr, "audio-sim: %s\n", error.c_str());
            return kFailed;
        }
    }

    std::ifstream file;
    std::istream* in = nullptr;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "audio-sim: cannot open %s: %s\n", script.c_str(), std::strerror(errno));
            return kFailed;
        }
        in = &file;
    }
    const bool terminal = isatty(STDIN_FILENO) != 0;
    if (!in && script.empty() && (terminal || prompt))
        prompt = true;
    else
        prompt = false;
    // Listening without a script: serve until interrupted, with a prompt only for a person at a terminal.
    const bool serve = !listen.empty() && script.empty() && !prompt;
    if (!in && !prompt && !serve)
        in = &std::cin;

    options.dir = c.dir;
    if (in == &file)
        options.source = script;
    options.clientCpu = uint8_t(c.clientCpu);
    options.person = prompt;
    simbus::setServiceCpu(uint8_t(service_cpu));
    catch_stop_signals(on_signal);
    // Past a file size limit a write fails (EFBIG) instead of killing the simulator: a save or a WAV
    // file being replaced is then left as it was, and the failure is said.
    signal(SIGXFSZ, SIG_IGN);

    int status = kDone;
    bool startFailed = false;
    bool outputsFailed = false; // a codec output's file could not be written: a failure however it ended
    try {
        SimSession session(options);
        for (const std::string& t : tones) {
            std::string line = "tone " + t;
            std::replace(line.begin(), line.end(), ':', ' ');
            startFailed = startFailed || !session.run(line);
        }
        std::unique_ptr<BusSocketServer> server;
        std::atomic<BusSocketServer*> serving{nullptr};
        if (!startFailed && !listen.empty()) {
            // The ledger learns from the server which client opened which route, and closes a departed
            // client's routes; the session ends the captures a departed client asked for.
            session.setClientPresence([&serving](uint64_t client) {
                BusSocketServer* s = serving.load();
                return s != nullptr && s->connected(client);
            });
            BusSocketServer::ClientHooks hooks = session.ledger().clientHooks();
            hooks.departed = [&session, routes = hooks.departed](const BusSocketServer::Client& client,
                                                                 const BusSocketServer::ClientSend& send) {
                session.clientDeparted(client.id);
                if (routes)
                    routes(client, send);
            };
            hooks.request = [&session](const BusSocketServer::Client& from, const std::string& request) {
                session.setRequester(from.id);
                const BusSocketServer::ExtraReply reply = answer_request(session, request);
                session.setRequester(0);
                return reply;
            };
            server = std::make_unique<BusSocketServer>(listen, BusSocketServer::ExtraHandler(),
                                                       BusSocketServer::Limits(), hooks);
            serving.store(server.get());
            std::string defaultSocket = default_bus_socket(false, nullptr);
            if (listen == defaultSocket)
                std::printf("bus of processor %d on %s (clients: audioctl)\n", service_cpu, listen.c_str());
            else
                std::printf("bus of processor %d on %s (clients: audioctl --socket %s)\n", service_cpu, listen.c_str(),
                            listen.c_str());
            std::fflush(stdout);
        }

        take_stop_signals_here();

        if (startFailed) {
            status = kUsage;
        } else if (prompt) {
            run_prompt(session, history_file());
        } else if (in) {
            std::string line;
            for (int lineno = 1;
                 !SimSession::interrupted().load() && !session.quitRequested() && std::getline(*in, line); ++lineno) {
                if (!session.run(line, lineno)) {
                    status = kFailed;
                    if (!keep_going)
                        break;
                }
            }
        }
        if (serve && !startFailed) {
            std::printf("running until interrupted (Ctrl-C)\n");
            std::fflush(stdout);
            wait_for_stop_signal(stop_asked);
        }
        serving.store(nullptr);
        server.reset();
        outputsFailed = !session.finishOutputs();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio-sim: %s\n", e.what());
        return kFailed;
    }
    // A wrong --tone: nothing ran, and the codec outputs' files hold nothing worth keeping.
    if (startFailed)
        for (const std::string* f : {&options.wavSpeaker, &options.wavDemod})
            if (!f->empty())
                std::remove(f->c_str());
    if (outputsFailed)
        return kFailed;
    if (SimSession::interrupted().load() && g_signal.load() != 0)
        return 128 + g_signal.load();
    return status;
}
