// What clients of the bus socket may ask the simulator beyond bus messages: one table of requests,
// each with the handler that answers it. Answers are data, one JSON object each (sim_answers.h); a
// failed request's reply is its reason, as text.
//
//   "report"          {"report": TEXT}: the TDM report, as the service prints it
//   "reg NAME"        {"registers": {NAME: VALUE}}: one register (NAME as a person gives it: mstr_vol,
//                     sum_s0/reg0, ...; the answer has the register bank's full name)
//   "regs"            {"registers": {...}}: every register, in the bank's order (a filter's coefficient
//                     file as an array of its words)
//   "set NAME VALUE"  {"before": {...}, "after": {...}}: sets a register as the hardware might (VALUE a
//                     32-bit number, decimal or 0x hex); the registers that changed
//   "settle"          {}, once the service has applied every message sent before the request (fails
//                     when the simulator begins to stop meanwhile: its shutdown never waits for it)
//   "live"            {} when the live matrix runs; fails otherwise
//   "channel [CHAN]"  {"channel": N}: a channel no route uses for a client's route, or CHAN if free
//   "capture-output speaker|demod SAMPLES PATH"
//                     {"capture": ID}: what a codec output plays, into a WAV file, while other
//                     requests are answered; PATH is a regular file (replaced once the capture
//                     ends well) or a new name: a FIFO or device is refused, never opened. The
//                     capture ends when the connection that asked for it ends; at most 8 run at once
//                     (SimSession::kMaxClientCaptures), beyond that the request is refused
//   "capture-status ID", "capture-end ID" (which ends it early)
//                     {"written": N, "total": N, "done": BOOL}
//   "routes"          the service's route tables, once it has applied every message sent before the
//                     request: "scaling" (40 values), "input_routes" (4 of {channel}), "output_routes"
//                     (keys as in state/audio_state.h) (route_ledger.h)
//   "route TIMESLOT CHANNEL PROCESSOR"
//                     {"open": BOOL, "closed_by": TEXT or null}: whether that route is in the table, and
//                     if it was but is no more, what closed it (route_ledger.h)
//   "monitor N"       the audio messages that passed on the bus and the register changes since event N
//                     (bus_monitor.h), a page of at most 64 KiB: "more" says whether to ask again at once
//                     (the monitor's taps run from the first request until the last client that asked
//                     has gone; a client that comes after that starts them afresh, from event 0)
//   "top"             the routes' figures since the asking client last asked, and the drops (route_ledger.h)
//   "keep-route CPU SLOT CHAN"
//                     {}: the route a client opened (to processor CPU, of timeslot SLOT on channel
//                     CHAN) is the instrument's from now on: it outlives that client's connection
//   "levels"          every timeslot's and both codec outputs' peak and RMS in dBFS over the last tenth
//                     of a second, from the live matrix (stream_levels.h); fails when not live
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
