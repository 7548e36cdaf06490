// What the simulator answers its bus socket clients, as data: the one encoding of each answer (JSON,
// one object per reply) and its reading back. The simulator's request handlers (sim_requests.h) and a
// test's stand-in server encode with these; audioctl decodes with them and makes the text for people
// from the values (register_view.h). A failed request is no answer: its reply is the reason, as text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "register_view.h"

using Json = nlohmann::ordered_json;
// Registers in the order the simulator lists them.
using RegisterList = std::vector<std::pair<std::string, RegisterValue>>;

// "reg NAME", "regs": {"registers": {NAME: value, or a coefficient file's [words]}}, in this order.
Json registers_answer(const RegisterList& registers);
// "set NAME VALUE": {"before": {...}, "after": {...}}, the registers that changed, in the same form.
Json changes_answer(const RegisterSnapshot& before, const RegisterSnapshot& after);
// "report": {"report": TEXT}, as the service prints it.
Json report_answer(const std::string& text);
// "channel [CHAN]": {"channel": CHAN}.
Json channel_answer(unsigned channel);
// "capture-output ...": {"capture": ID}.
Json capture_answer(int id);
// "capture-status ID", "capture-end ID": {"written": N, "total": N, "done": bool}.
Json capture_status_answer(uint64_t written, uint64_t total, bool done);
// "settle", "live": nothing to say beyond success: {}.
Json done_answer();

// The reply's text for the wire, and back. False (with `error`) for a text that is no JSON object.
std::string encode_answer(const Json& answer);
bool decode_answer(const std::string& text, Json& answer, std::string& error);

// The registers of a "registers", "before" or "after" member, in its order; false when it is none.
bool answer_registers(const Json& member, RegisterList& out);
bool answer_registers(const Json& member, RegisterSnapshot& out);

// One register as a person reads it, the line of the simulator's `reg` and `regs`:
// "NAME 0x0400 (1024)", or a coefficient file's words in hex.
std::string register_line(const std::string& name, const RegisterValue& value);
