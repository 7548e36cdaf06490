/*
 * Carries audioctl's talk with the simulator over one bus connection and turns failures into a
 * line on standard error and a false result. open() has to succeed first; after that command()
 * sends a bus message without waiting for its effect, while request() sends a text line and waits
 * for the reply. ask() adds JSON decoding to request(), and state() combines the two. registers()
 * and settle() go to the bus client directly, because their callers carry on when they fail.
 */
#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "audio_state.h"

volatile sig_atomic_t g_stop = 0;
int g_stopFd = -1;

namespace {

// Replies to extra requests, the acceptance included: "settle" may wait for a route's release.
constexpr int kReplyMs = 30000;

} // namespace

bool Session::open()
{
    if (bus.connected())
        return true;
    std::string path = opt.socket;
    if (path.empty()) {
        // An AUDIO_SIM_SOCKET that is set but empty counts as unset: path stays empty and the
        // default socket is looked up.
        const char* env = std::getenv("AUDIO_SIM_SOCKET");
        path = env ? env : "";
    }
    const bool byDefault = path.empty();
    std::string error;
    if (byDefault && (path = default_bus_socket(false, &error)).empty())
        return complain(error + " (give --socket PATH or set AUDIO_SIM_SOCKET)");
    if (byDefault && ::access(path.c_str(), F_OK) != 0)
        return complain("no simulator at " + path +
                        " (start audio-sim --listen, give --socket PATH or set "
                        "AUDIO_SIM_SOCKET)");
    bus.stopWaitingOn(g_stopFd);
    // Every subcommand takes the audio of its own routes only (most open none).
    bus.askOwnAudioOnly();
    if (!bus.connect(path, uint8_t(opt.cpu), kReplyMs))
        return complain(bus.error());
    return true;
}

bool Session::command(uint32_t code, const std::vector<uint32_t>& payload)
{
    // The system number takes the top byte and the code the 24 bits below it, so a code above
    // 0xffffff would corrupt the system number. True means sent, not yet applied; settle() waits
    // for that.
    if (!bus.sendCommand(service(), uint32_t(AUDIO_SYSTEM) << 24 | code, payload))
        return busFailed();
    return true;
}

bool Session::request(const std::string& text, std::string* reply)
{
    BusClient::Reply r;
    if (!bus.request(text, r, kReplyMs))
        return busFailed();
    if (!r.ok) {
        // The simulator's own words for a line it refused, without its "error: " and its line end.
        std::string why = r.text;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        if (why.rfind("error: ", 0) == 0)
            why = why.substr(7);
        // A refusal without text still names the request, as in "'settle' failed".
        return complain(why.empty() ? "'" + text + "' failed" : why);
    }
    if (reply)
        *reply = r.text;
    return true;
}

bool Session::ask(const std::string& text, Json& answer)
{
    std::string reply, error;
    if (!request(text, &reply))
        return false;
    if (!decode_answer(reply, answer, error))
        return complain(error);
    return true;
}

void Session::settle()
{
    BusClient::Reply r;
    const bool answered = bus.request("settle", r, kReplyMs);
    if (!answered || !r.ok) {
        const std::string why = answered ? r.text : bus.error();
        std::fprintf(stderr, "audioctl: warning: cannot tell whether the service has applied it%s\n",
                     why.empty() ? "" : (" (" + why + ")").c_str());
    }
}

bool Session::claimRoute(RouteOptions& r)
{
    BusClient::Reply live;
    if (!bus.request("live", live, kReplyMs))
        return busFailed();
    if (!live.ok)
        return complain("the simulator is not live: no frames flow, so no packet would come (start audio-sim "
                        "with --live)");
    Json granted;
    // Channel 3 is asked for as "channel 3" and -1 as a bare "channel", which leaves the choice to
    // the simulator.
    if (!ask(r.channel >= 0 ? "channel " + std::to_string(r.channel) : "channel", granted))
        return false;
    if (!granted.value("channel", Json()).is_number_unsigned())
        return complain("the simulator granted no channel");
    // The granted number replaces the -1, so the caller must open its route with r.channel as it
    // stands after this call.
    r.channel = granted["channel"].get<int>();
    return true;
}

RegisterSnapshot Session::registers()
{
    BusClient::Reply r;
    Json answer;
    std::string error;
    RegisterSnapshot out;
    // Each step uses what the one before it filled in, so their order matters. A failure at any of
    // them gives an empty snapshot, which showChanges() takes as nothing to compare with.
    if (!bus.request("regs", r, kReplyMs) || !r.ok || !decode_answer(r.text, answer, error) ||
        !answer_registers(answer.value("registers", Json()), out))
        return {};
    return out;
}

void Session::showChanges(const RegisterSnapshot& before, const std::vector<std::string>& touched)
{
    if (opt.quiet || before.empty())
        return;
    // Read at once, without a settle(): the caller must have waited for its command to be applied,
    // or the old values show as unchanged.
    const RegisterSnapshot after = registers();
    std::vector<std::string> lines = register_changes(before, after);
    if (lines.empty())
        lines = register_unchanged(after, touched);
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
}

bool Session::state(AudioState& s)
{
    std::string routes, error;
    Json regs;
    RegisterList registers;
    RegisterValues values;
    // "routes" answers once the service has applied everything sent before it, so the registers
    // read after it hold what was sent.
    if (!request("routes", &routes) || !ask("regs", regs))
        return false;
    if (!answer_registers(regs.value("registers", Json()), registers))
        return complain("the simulator's registers are no register values");
    if (!register_values(registers, values, error) || !decode_state(values, routes, s, error))
        return complain(error);
    return true;
}

bool Session::busFailed() { return complain(bus.serverGone() ? kSimulatorStopped : bus.error()); }

// The constant false lets a caller print the reason and fail in one return statement.
bool Session::complain(const std::string& why)
{
    std::fprintf(stderr, "audioctl: %s\n", why.c_str());
    return false;
}
