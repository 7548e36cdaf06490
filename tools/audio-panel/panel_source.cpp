/*
 * Puts the panel's questions to the simulator as short text requests over one bus connection and
 * turns the replies into JSON or decoded state. connect() comes first; most calls then go through
 * request(), which closes the connection when no reply comes, so that later calls fail at once
 * until connect() succeeds again. A reply that merely says no leaves the connection open.
 */
#include "panel_source.h"

#include <unistd.h>

#include <cstdlib>

#include "audio.h"

namespace {

// A simulator that does not answer within this long is taken for gone.
constexpr int kReplyMs = 5000;

} // namespace

std::string PanelSource::socketPath() const
{
    // The first that is not empty wins: the configured path, the environment, the default. The
    // result can still be empty, which connect() checks.
    if (!where_.socket.empty())
        return where_.socket;
    const char* env = std::getenv("AUDIO_SIM_SOCKET");
    if (env && *env)
        return env;
    return default_bus_socket(false, nullptr);
}

bool PanelSource::connect(std::string& error)
{
    bus_.close();
    const std::string path = socketPath();
    if (path.empty()) {
        // Asked again only for the reason, which socketPath() does not pass on.
        default_bus_socket(false, &error);
        return false;
    }
    if (::access(path.c_str(), F_OK) != 0) {
        error = "no simulator at " + path + " (start audio-sim --listen)";
        return false;
    }
    // The panel opens no route: it asks for no audio, and what reaches it anyway is dropped on arrival.
    bus_.askOwnAudioOnly();
    if (!bus_.connect(path, uint8_t(where_.cpu), kReplyMs)) {
        error = bus_.error();
        return false;
    }
    bus_.keepAudioOf(0, false);
    return true;
}

void PanelSource::close() { bus_.close(); }

bool PanelSource::request(const std::string& text, std::string& reply, std::string& error)
{
    BusClient::Reply r;
    if (!bus_.connected()) {
        error = "not connected";
        return false;
    }
    // No reply at all, as opposed to a refusal below: the connection is given up. The error is
    // read before close().
    if (!bus_.request(text, r, kReplyMs)) {
        error = bus_.error();
        bus_.close();
        return false;
    }
    // Messages to this endpoint (none is asked for) would only pile up.
    std::vector<uint8_t> ignored;
    while (bus_.receive(ignored, 0) == BusClient::Status::Message) {
    }
    if (!r.ok) {
        error = r.text.empty() ? "'" + text + "' failed" : r.text;
        return false;
    }
    reply = r.text;
    return true;
}

bool PanelSource::requestJson(const std::string& text, nlohmann::json& out, std::string& error)
{
    std::string reply;
    if (!request(text, reply, error))
        return false;
    // Does not throw on bad text but gives a discarded value, so out is of use only when this
    // returns true.
    out = nlohmann::json::parse(reply, nullptr, false);
    if (out.is_discarded()) {
        error = "the simulator's reply to '" + text + "' is no JSON";
        return false;
    }
    return true;
}

bool PanelSource::state(RegisterSnapshot& registers, AudioState& state, std::string& error)
{
    std::string routes, regs;
    // "routes" answers once the service has applied everything sent before it, so the registers read
    // after it hold what was sent.
    if (!request("routes", routes, error) || !request("regs", regs, error))
        return false;
    Json answer;
    RegisterList list;
    RegisterValues values;
    if (!decode_answer(regs, answer, error))
        return false;
    if (!answer_registers(answer.value("registers", Json()), list)) {
        error = "the simulator's registers are no register values";
        return false;
    }
    if (!register_values(list, values, error) || !decode_state(values, routes, state, error))
        return false;
    // Written last, so a call that fails on the way leaves the caller's earlier registers as they
    // were.
    registers = RegisterSnapshot(list.begin(), list.end());
    return true;
}

bool PanelSource::routeFigures(nlohmann::json& figures, std::string& error)
{
    return requestJson("top", figures, error);
}

bool PanelSource::events(uint64_t after, nlohmann::json& events, std::string& error)
{
    return requestJson("monitor " + std::to_string(after), events, error);
}

bool PanelSource::levels(nlohmann::json& levels, bool& live, std::string& error)
{
    // Does not use request(), which would make a refusal a failure. Here a refusal returns true
    // with live false, and its text goes into levels as the reason.
    BusClient::Reply r;
    if (!bus_.connected() || !bus_.request("levels", r, kReplyMs)) {
        error = bus_.connected() ? bus_.error() : "not connected";
        bus_.close();
        return false;
    }
    // A simulator without the live matrix answers, but with no levels.
    live = r.ok;
    levels = live ? nlohmann::json::parse(r.text, nullptr, false) : nlohmann::json{{"reason", r.text}};
    if (levels.is_discarded()) {
        error = "the simulator's levels are no JSON";
        return false;
    }
    return true;
}

bool PanelSource::send(uint32_t code, const std::vector<uint32_t>& payload, std::string& error)
{
    // The system number fills the top 8 bits of the command word, so code must fit in the lower 24
    // or it would change the system.
    const uint8_t dst = where_.serviceCpu ? uint8_t(where_.serviceCpu) : bus_.serviceCpu();
    if (!bus_.connected() || !bus_.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | code, payload)) {
        error = bus_.connected() ? bus_.error() : "not connected";
        bus_.close();
        return false;
    }
    std::string ignored;
    // A false from here can follow a command that was already sent: only the wait for it, or its
    // answer, failed.
    return request("settle", ignored, error);
}
