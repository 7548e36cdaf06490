// Where the panel's figures come from: a running simulator (audio-sim --listen), asked over its bus
// socket as audioctl asks it. Everything the panel learns from the simulator, and every command it sends,
// passes here, so that the requests it uses are spelled in this one place.
//
// One thread at a time (the panel's feed serialises its calls). Every call but connect() is false, with
// `error` set, when the simulator did not answer: it is gone, and the caller connects again later.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio_state.h"
#include "bus_client.h"
#include "register_view.h"
#include "sim_answers.h"

class PanelSource {
public:
    struct Where {
        std::string socket; // empty: AUDIO_SIM_SOCKET, else the default socket
        int cpu = 5;        // the processor this client is an endpoint of
        int serviceCpu = 0; // 0: as the simulator announces
    };

    explicit PanelSource(Where where) : where_(std::move(where)) {}
    virtual ~PanelSource() = default;
    PanelSource(const PanelSource&) = delete;
    PanelSource& operator=(const PanelSource&) = delete;

    // The socket it connects to, as a person would be told.
    virtual std::string socketPath() const;
    virtual bool connect(std::string& error);
    virtual void close();

    // The registers, and the whole state decoded from them and the route tables.
    virtual bool state(RegisterSnapshot& registers, AudioState& state, std::string& error);
    // The routes' live figures, as `audioctl top` shows them (rates, losses, levels).
    virtual bool routeFigures(nlohmann::json& figures, std::string& error);
    // The bus's audio messages and the register changes after event `after`, as `audioctl monitor` reads them.
    virtual bool events(uint64_t after, nlohmann::json& events, std::string& error);
    // Every timeslot's level from the matrix model; `live` false (and true returned) when the simulator
    // runs no live matrix.
    virtual bool levels(nlohmann::json& levels, bool& live, std::string& error);
    // Sends one audio command (checked by the caller) and waits until the service has applied it.
    virtual bool send(uint32_t code, const std::vector<uint32_t>& payload, std::string& error);

private:
    bool request(const std::string& text, std::string& reply, std::string& error);
    bool requestJson(const std::string& text, nlohmann::json& out, std::string& error);

    Where where_;
    BusClient bus_;
};
