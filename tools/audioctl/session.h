// audioctl's one connection to a running simulator: where it is (the socket named, else the default
// one), as whom (the processor of this client), and what every subcommand asks of it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "register_view.h"
#include "sim_answers.h"

struct AudioState;

// The stop signal that arrived (SIGINT, SIGTERM, SIGHUP), else 0: the subcommand ends at its next look,
// and audioctl with 128 plus it.
extern volatile sig_atomic_t g_stop;
// Readable once a stop signal arrived; every wait of the session's bus client ends on it (-1: none).
extern int g_stopFd;

// audioctl's own options, given before the subcommand.
struct Options {
    std::string socket; // empty: $AUDIO_SIM_SOCKET, else the simulator's default socket
    int cpu = PARAM_DSP;
    int serviceCpu = 0;    // 0: as the server announces
    int timeoutMs = 10000; // for the next packet of a route
    bool quiet = false;    // send, set: do not show what changed
};

// A route this client opens (capture, stream) and the channel it claims.
struct RouteOptions {
    int slot = -1;
    int channel = -1; // -1: one no other route uses, as the simulator gives it
    int length = FPGA_FRAME_SAMPLES;
    int decimation = 1;
    uint32_t typecode = 0;
    int32_t scale = 0;
};

class Session {
public:
    explicit Session(const Options& o) : opt(o) {}

    // Connects, once: later calls find it open. False (said on standard error) when no simulator is
    // there.
    bool open();

    uint8_t service() const { return opt.serviceCpu ? uint8_t(opt.serviceCpu) : bus.serviceCpu(); }

    bool command(uint32_t code, const std::vector<uint32_t>& payload);

    // An extra request; prints a failed reply on standard error.
    bool request(const std::string& text, std::string* reply = nullptr);
    // The same, for a request whose answer is data (sim_answers.h); also false for an answer that is none.
    bool ask(const std::string& text, Json& answer);

    // Waits until the service has applied everything sent so far. Only a warning when it cannot be
    // told: what was sent is sent.
    void settle();

    // Before a route is opened: the simulator must be live (or no packet comes), and the route's channel
    // one that no other client's route uses (closing a route closes every route of its channel).
    bool claimRoute(RouteOptions& r);

    // Every register, as the simulator shows them; empty when it cannot tell.
    RegisterSnapshot registers();

    // What changed since `before`, as amixer shows it (unless --quiet).
    // When nothing changed, says so of the registers in `touched` (those the command writes).
    void showChanges(const RegisterSnapshot& before, const std::vector<std::string>& touched = {});

    // The whole audio state, decoded, once the service has applied everything sent before.
    bool state(AudioState& s);

    static bool complain(const std::string& why);
    // Says why the bus client failed: that the simulator stopped when it went, else the client's error.
    bool busFailed();
    static constexpr const char* kSimulatorStopped = "the simulator stopped (it closed the connection)";

    const Options& opt;
    BusClient bus;
};
