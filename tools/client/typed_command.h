// An audio command as a person types it ("AUD_SPKR_VOL 6", "0x010002 6", "spkr vol 6"), checked before
// anything is sent: the same reading and the same refusals wherever a person types one (audioctl send,
// the panel's command box).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TypedCommand {
    bool ok = false;
    uint32_t code = 0;             // ok: the 24-bit audio command
    std::vector<uint32_t> payload; // ok: its words
    std::string name;              // the command's name (or the number as typed for an unknown one)
    // Not ok: why, one line each (an unknown name with the name it is closest to, a word out of range);
    // the last says what the command takes when that helps.
    std::vector<std::string> problems;
    bool forceable = false; // not ok only for its words' ranges: `force` would send it
    std::string note;       // ok: worth saying before it is sent (its effect is surprising)
};

// Reads `line` and checks it as audioctl send does. With `force`, unknown numbers, wrong word counts and
// words out of range pass as they stand. AUD_DATA is refused without `force`: its samples have tools of
// their own.
TypedCommand check_typed_command(const std::string& line, bool force = false);
