// What clients of the bus socket may ask the simulator beyond bus messages: one table of requests,
// each with the handler that answers it. Answers are data (sim_answers.h); a failed request's reply
// is its reason, as text.
#pragma once

#include <string>
#include <vector>

#include "bus_socket.h"

class SimSession;

struct SimRequest {
    const char* name;
    const char* arguments; // as a client writes them after the name; empty for none
    BusSocketServer::ExtraReply (*run)(SimSession& session, const std::string& arguments);
};

const std::vector<SimRequest>& sim_requests();

// Answers one request ("NAME ARGUMENTS") from the table.
BusSocketServer::ExtraReply answer_request(SimSession& session, const std::string& request);
