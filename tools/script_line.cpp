/*
 * Reads one script line into a simulator word with its text arguments, or an audio command with
 * its code and 32-bit payload. parse_script_line decides by the first word and passes each further
 * word of a command through parse_word; a blank or comment line leaves the ScriptLine as
 * constructed.
 */
#include "script_line.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "command_table.h"

bool parse_word(const std::string& text, uint32_t& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') {
        // Negative numbers are decimal and stored as two's complement: -1 gives 0xFFFFFFFF. A lone
        // minus leaves end on the minus itself and is refused.
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT32_MIN)
            return false;
        value = uint32_t(int32_t(v));
        return true;
    }
    // Base 0 takes 0x as hex and a leading 0 as octal, so 010 gives 8.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '+')
        return false;
    value = uint32_t(v);
    return true;
}

ScriptLine parse_script_line(const std::string& raw, bool allow_unknown_codes)
{
    ScriptLine out;
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream words(line);
    std::string first;
    if (!(words >> first))
        return out;

    std::vector<std::string> rest;
    for (std::string w; words >> w;)
        rest.push_back(w);

    const CommandInfo* info = find_command(first);
    const bool looks_numeric = (first[0] >= '0' && first[0] <= '9');
    // An unknown AUD_ name falls through to become an error, where other unknown words become
    // Builtin.
    if (!info && !looks_numeric && first.rfind("AUD_", 0) != 0) {
        out.kind = ScriptLine::Builtin;
        out.name = first;
        out.args = rest;
        return out;
    }

    out.name = first;
    if (info) {
        out.code = info->code;
    } else {
        uint32_t code = 0;
        if (!looks_numeric || !allow_unknown_codes || !parse_word(first, code) || code > 0xFFFFFF) {
            out.kind = ScriptLine::Error;
            out.error = "unknown command '" + first + "'";
            return out;
        }
        out.code = code;
    }
    for (const std::string& w : rest) {
        uint32_t value;
        if (!parse_word(w, value)) {
            out.kind = ScriptLine::Error;
            out.error = "'" + w + "' is not a 32-bit number (decimal, 0x hex or negative decimal)";
            return out;
        }
        out.payload.push_back(value);
    }
    out.kind = ScriptLine::Command;
    return out;
}
