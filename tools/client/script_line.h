// One line of a simulator script: an audio command with its payload words, or a word of the simulator
// itself (reg, regs, set, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScriptLine {
    enum Kind { Empty, Command, Builtin, Error } kind = Empty;
    uint32_t code = 0;             // Command: the 24-bit audio command
    std::vector<uint32_t> payload; // Command: the words as sent
    std::string name;              // Builtin: its word; Command: the command's name or number as given
    std::vector<std::string> args; // Builtin: the rest of the line
    std::string error;             // Error: what is wrong, for the user
};

// Parses one line. Words are decimal, 0x hexadecimal or negative decimal 32-bit numbers; '#' starts a
// comment. A number that names no known command is sent as it stands when `allow_unknown_codes` is set
// (it must fit 24 bits).
ScriptLine parse_script_line(const std::string& line, bool allow_unknown_codes = true);

// Parses a payload word; false when it is no 32-bit number.
bool parse_word(const std::string& text, uint32_t& value);

// The name among `names` a person most likely meant by `given` (in any case, with or without AUD_ and
// underscores: a part of the name, or a few letters off); empty when none is close.
std::string closest_name(const std::string& given, const std::vector<std::string>& names);
