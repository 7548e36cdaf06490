// Registers as a person reads them: what a value means, and what a command changed (old -> new).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every register by its full name ("kavoac97/mstr_vol"): a value, or a coefficient file's words.
struct RegisterValue {
    uint32_t value = 0;
    std::vector<uint32_t> words; // a coefficient file
    bool operator==(const RegisterValue& o) const { return value == o.value && words == o.words; }
    bool operator!=(const RegisterValue& o) const { return !(*this == o); }
};
using RegisterSnapshot = std::map<std::string, RegisterValue>;

// What a register's value means, as far as the service sets it ("speaker volume 6, on"); empty for a
// register with nothing to say.
std::string describe_register(const std::string& name, uint32_t value);

// One line per register that differs: "mstr_vol 0x0400 -> 0x0600: speaker volume 6, on".
std::vector<std::string> register_changes(const RegisterSnapshot& before, const RegisterSnapshot& after);

// The registers an audio command writes (full names), for saying that it changed nothing: empty for a
// command that writes none, or whose words name none.
std::vector<std::string> command_registers(uint32_t code, const std::vector<uint32_t>& payload);

// "mstr_vol 0x8600 unchanged: speaker volume 6, off", for each of `names` that `now` holds.
std::vector<std::string> register_unchanged(const RegisterSnapshot& now, const std::vector<std::string>& names);

// Codec registers are 16 bits wide; a value that does not fit one is no value of it.
bool register_takes(const std::string& name, uint32_t value);
