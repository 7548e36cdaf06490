// The audio commands by name, for the simulator's scripts and the command-line client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CommandInfo {
    const char* name;
    uint32_t code;         // the 24-bit command within AUDIO_SYSTEM
    int words;             // payload words the service reads (0 for none, and for a command it ignores)
    const char* arguments; // what the words mean, for help texts
};

const std::vector<CommandInfo>& audio_commands();
// By name (in any case) or by number (decimal or 0x hex); null when neither.
const CommandInfo* find_command(const std::string& name_or_number);
// By its 24-bit code; null for a code the table does not hold.
const CommandInfo* find_command_code(uint32_t code);
