// audio-sim: the audio service on a simulated instrument, driven by a script, a person at a prompt, or
// other programs through the bus socket.
//
// Brings up the register bank and the simulated FPGA audio driver in a directory, creates the service,
// and applies lines one by one (sim_session.h). With --live the matrix model streams every registered
// slot in real time; with --listen the bus is open to other programs (audioctl) until interrupted.
// The TDM report appears on standard error as the service prints it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_socket.h"
#include "msgq_observe.h"
#include "sim_bus.h"
#include "sim_prompt.h"
#include "sim_session.h"

namespace {

// Only an async-signal-safe store; whoever waits sees it within a slice.
void on_signal(int) { SimSession::interrupted().store(true); }

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Threads started from here on do not take the signals: only the main thread, which waits for them.
void catch_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read at the prompt returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_signals_here()
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wait_for_signal()
{
    sigset_t set = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    while (!SimSession::interrupted().load())
        sigsuspend(&before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// What clients of the bus socket may ask beyond bus messages. Everything but the report is a line of
// the simulator's language, so a client sees the same texts a script would.
BusSocketServer::ExtraReply answer(SimSession& session, const std::string& request)
{
    BusSocketServer::ExtraReply reply;
    const std::string word = request.substr(0, request.find(' '));
    if (request == "settle") {
        // What the client sent before asking is on the bus already (the server forwards a connection's
        // messages as it reads them): applied once the bus has delivered everything and the command
        // task waits on an empty queue.
        constexpr int kSettleMs = 20000;
        reply.ok = simbus::waitIdle(kSettleMs) && msgQWaitIdle(session.service().Busy, kSettleMs);
        if (!reply.ok)
            reply.text = "the service did not settle within " + std::to_string(kSettleMs) + " ms";
        return reply;
    }
    if (request == "report") {
        reply.text = session.report();
        return reply;
    }
    if (request == "regs" || word == "reg" || word == "set") {
        reply.text = session.runCaptured(request, &reply.ok);
        return reply;
    }
    reply.ok = false;
    reply.text = "unknown request '" + request + "' (report, reg NAME, regs, set NAME VALUE, settle)";
    return reply;
}

std::string history_file()
{
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.audio_sim_history" : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The audio service on a simulated instrument, driven by a script, a prompt or other programs"};
    std::string script;
    SimSession::Options options;
    std::string dir;
    std::string listen;
    std::vector<std::string> tones;
    int service_cpu = HOST;
    int client_cpu = PARAM_DSP;
    bool keep_going = false;
    bool prompt = false;
    app.add_option("script", script, "Script file (standard input when absent or -; a prompt on a terminal)");
    app.add_option("-d,--dir", dir, "Directory of the simulated instrument (kept afterwards); a fresh temporary one "
                                    "when absent");
    app.add_option("--cpu", service_cpu, "Processor the service runs on")->check(CLI::Range(1, 7));
    app.add_option("--client-cpu", client_cpu, "Processor the commands come from")->check(CLI::Range(1, 7));
    app.add_flag("-q,--quiet", options.quiet, "Do not echo the commands");
    app.add_flag("-k,--keep-going", keep_going, "Go on after a line in error");
    app.add_flag("-i,--interactive", prompt, "A prompt even when standard input is no terminal");
    app.add_flag("--live", options.live, "Run the live 48 kHz matrix model: frames flow for every registered slot");
    app.add_option("--listen", listen, "Expose the bus on this UNIX socket (for audioctl); runs until interrupted "
                                       "when there is no script");
    app.add_option("--wav-speaker", options.wavSpeaker, "With --live: write what the speaker plays to this WAV file");
    app.add_option("--wav-demod", options.wavDemod, "With --live: write what the demod output plays to this WAV file");
    app.add_option("--tone", tones, "With --live: SLOT:FREQ_HZ:LEVEL (slot 4..9, 27, or mic, aux1, aux2, phone)")
        ->take_all();
    CLI11_PARSE(app, argc, argv);

    std::ifstream file;
    std::istream* in = nullptr;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "audio-sim: cannot open %s\n", script.c_str());
            return 2;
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

    options.dir = dir;
    options.clientCpu = uint8_t(client_cpu);
    options.person = prompt;
    simbus::setServiceCpu(uint8_t(service_cpu));
    catch_signals();

    int status = 0;
    try {
        SimSession session(options);
        for (const std::string& t : tones) {
            std::string line = "tone " + t;
            for (char& c : line)
                if (c == ':')
                    c = ' ';
            if (!session.run(line))
                return 2;
        }
        std::unique_ptr<BusSocketServer> server;
        if (!listen.empty()) {
            server = std::make_unique<BusSocketServer>(
                listen, [&session](const std::string& request) { return answer(session, request); });
            std::printf("bus of processor %d on %s (clients: audioctl --socket %s)\n", service_cpu, listen.c_str(),
                        listen.c_str());
            std::fflush(stdout);
        }

        take_signals_here();

        if (prompt) {
            run_prompt(session, history_file());
        } else if (in) {
            std::string line;
            for (int lineno = 1; !SimSession::interrupted().load() && !session.quitRequested() && std::getline(*in, line);
                 ++lineno) {
                if (!session.run(line, lineno)) {
                    status = 1;
                    if (!keep_going)
                        break;
                }
            }
        }
        if (serve) {
            std::printf("running until interrupted (Ctrl-C)\n");
            std::fflush(stdout);
            wait_for_signal();
        }
        server.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio-sim: %s\n", e.what());
        return 2;
    }
    return status;
}
