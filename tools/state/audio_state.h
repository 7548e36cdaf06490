// The whole audio state of a simulated instrument, decoded: what the registers and the route tables
// mean, as one document that programs read (JSON), a page that people read, a routing picture (DOT),
// and the service commands that bring an instrument back to a saved state.
//
// The state is decoded from two sources: the register values (as the register bank names them) and the
// simulator's record of the routes (the reply to its "routes" request, route_ledger.h). Only what the
// service's own commands can set is kept, so that a saved state can be restored through them alone.
//
// The document (version 1). Keys are part of the interface: they only ever gain siblings.
//
//   format          "audio-state"
//   version         1
//   speaker         on (bool), volume (attenuation 0..31, 0 loudest), gain (0..8), timeslot (0..39,
//                   63 none), timeslot_name, host_audio (bool: the host's audio reaches the speaker)
//   demod           the same for the demod output, with level (0..31) in place of volume
//   microphone      boost_20db (bool)
//   ts10, ts11      input ("mic", "aux1"/"aux2", "phone" or "other"), input_number (the input as
//                   AUD_TS10_INPUT / AUD_TS11_INPUT number it: 0 aux1, 1 aux2, 2 mic, 3 phone; null for
//                   other), input_code (the register's 3 bits), gain (0..15)
//   summing         4 blocks: block, timeslot (36..39), gain (0..7), members [{timeslot, name}]
//   filters         12 filters: filter, timeslot (15..26), source (0..39, or null for none),
//                   source_name (null for none), coefficients (35 signed 32-bit words; on request)
//   scaling         40 signed 32-bit values, one per timeslot 0..39
//   input_routes    4 routes: route, protocol (26..29), channel (0..255, or null for none)
//   output_routes   every route of the service's table: node (0..3), entry (0..4), timeslot (0..39),
//                   processor, channel, length, decimation, typecode, scale, group (group bits
//                   the driver granted to the route's timeslot), packets (AUD_DATA messages the
//                   route sent; a live count)
//
// Numbers are JSON integers; null marks "none". A document is read with the same library that writes
// it, and every value is checked before anything is sent: a value that a service command takes by the
// check `send` applies to that command (sim_checks.h), so a document brings in nothing a person could
// not send. The keys that say where an element belongs (filter, block, route, their timeslot and
// protocol) must agree with its position, and no key may be given twice in one object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_answers.h"

struct AudioState {
    struct Output {
        bool on = false;
        int volume = 0; // speaker: volume attenuation; demod: level
        int gain = 0;
        uint32_t timeslot = 63;
        bool hostAudio = false;
    };
    struct Input {
        int code = 0; // the register's 3 record-select bits
        int gain = 0;
    };
    struct Summing {
        int gain = 0;
        std::vector<int> members; // timeslots 0..35, ascending
    };
    struct Filter {
        int source = -1; // -1: none
        bool haveCoefficients = false;
        std::array<int32_t, 35> coefficients{};
    };
    struct OutRoute {
        int node = 0;
        int entry = 0;
        int timeslot = 0;
        int processor = 0;
        int channel = 0;
        int length = 0;
        int decimation = 0;
        uint32_t typecode = 0;
        int32_t scale = 0;
        uint32_t group = 0;
        uint64_t packets = 0;
    };

    Output speaker;
    Output demod;
    bool micBoost = false;
    Input ts10;
    Input ts11;
    std::array<Summing, 4> summing;
    std::array<Filter, 12> filters;
    std::array<int32_t, 40> scaling{};
    std::array<int, 4> inputRoutes{{-1, -1, -1, -1}}; // channel, -1 none
    std::vector<OutRoute> outputRoutes;
};

// Register values by the register bank's names ("kavoac97/mstr_vol", "kavoaud/sum_s0/reg0", ...), and
// the coefficient words of the filters that were read.
struct RegisterValues {
    std::map<std::string, uint32_t> values;
    std::map<int, std::array<uint32_t, 35>> coefficients;
};

// The registers of the simulator's "regs" answer (sim_answers.h) as the state reads them. False with
// `error` set when a register the state needs is missing.
bool register_values(const RegisterList& registers, RegisterValues& out, std::string& error);

// The decoded state from registers and the "routes" reply (a JSON text). False with `error` set.
bool decode_state(const RegisterValues& regs, const std::string& routesJson, AudioState& out, std::string& error);

// The name of timeslot `t` as the TDM report gives it; 10 and 11 by their record-select codes.
std::string timeslot_name(uint32_t t, int ts10Code, int ts11Code);

// The document, pretty-printed with a final new line. Coefficients only when `withCoefficients`.
std::string state_document(const AudioState& s, bool withCoefficients);
// A readable page.
std::string state_page(const AudioState& s, bool withCoefficients);

// Reads a document; false with `error` naming the key and the reason ("speaker.volume: 40 is out of
// range 0..31"). `text` is bounded by the caller (kMaxDocumentBytes).
constexpr size_t kMaxDocumentBytes = 1u << 20;
bool parse_state_document(const std::string& text, AudioState& out, std::string& error);
// Reads a file of at most kMaxDocumentBytes (a larger one is refused unread); "-" is standard input.
// What a saved document holds, in a few words: "codec, summing, 12 filters with their coefficients,
// scaling, 2 of 4 input routes set, 1 output route".
std::string state_summary(const AudioState& s);
// Its error names the path ("cannot open lab.json: No such file or directory").
bool read_state_file(const std::string& path, std::string& text, std::string& error);
// Writes `text` to the file (replacing it); "-" is standard output. The error names the path once.
bool write_state_file(const std::string& path, const std::string& text, std::string& error);

// False with `error` set when an output route of `s` cannot be opened again (a word the simulator did
// not know when it was saved, shown as 0).
bool check_routes_restorable(const AudioState& s, std::string& error);

// One service command: a 24-bit audio command code and its payload words.
struct ServiceCommand {
    uint32_t code;
    std::vector<uint32_t> payload;
};
// The commands that take an instrument in state `now` to state `target`: only those of what differs,
// so that a restore into an instrument in that state sends nothing and changes no register. In an order
// that passes through no harmful state: the speaker and the demod output muted first and unmuted last
// (when anything else changes), filters loaded before any source is set. Output routes only when
// `withRoutes` (those of `target` that `now` lacks).
std::vector<ServiceCommand> restore_commands(const AudioState& target, const AudioState& now, bool withRoutes);

// The routing as a Graphviz graph (DOT text).
std::string routing_dot(const AudioState& s);
// Writes the graph to `path`: DOT text for .dot (or '-': standard output), drawn by Graphviz's `dot`
// for .svg and .png. False with `error` set.
bool write_routing_graph(const std::string& dot, const std::string& path, std::string& error);
