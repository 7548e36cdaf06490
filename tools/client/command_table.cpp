/*
 * Keeps the table of audio commands that a person can name, with each one's code, payload word
 * count and argument help, and looks entries up in it. Both lookups walk the one table from
 * audio_commands(): find_command() tries the text as a name, then as a number, which it passes to
 * find_command_code(). The pointers they return point into that table, and null means that nothing
 * matched.
 */
#include "command_table.h"

#include <strings.h>

#include <cstdlib>

#include "audio_msgs.h"
#include "payload_words.h"

namespace {

// The payload words come from the service's own statement of what it reads.
CommandInfo handled(const char* name, uint32_t code, const char* arguments)
{
    // Asking payload_words_read() for the count avoids a second list of sizes here that would have
    // to be kept in step with the service.
    return CommandInfo{name, code, payload_words_read(code), arguments};
}

// Declared for clients, but the service applies nothing of it: a person sends it without words.
CommandInfo unhandled(const char* name, uint32_t code, const char* arguments)
{
    return CommandInfo{name, code, 0, arguments};
}

} // namespace

const std::vector<CommandInfo>& audio_commands()
{
    // Built on the first call and constant afterwards, so the pointers handed out by the lookups
    // stay valid until the program's static objects are destroyed.
    static const std::vector<CommandInfo> table = {
        handled("AUD_SPKR_STATE", AUD_SPKR_STATE, "STATE (0 off, else on)"),
        handled("AUD_SPKR_VOL", AUD_SPKR_VOL, "VOLUME (attenuation 0..31, 0 loudest)"),
        handled("AUD_DEMOD_STATE", AUD_DEMOD_STATE, "STATE (0 off, else on)"),
        handled("AUD_DEMOD_LEV", AUD_DEMOD_LEV, "LEVEL (0..31)"),
        handled("AUD_CODEC_INIT", AUD_CODEC_INIT, ""),
        handled("AUD_TS10_GAIN", AUD_TS10_GAIN, "GAIN (0..15)"),
        handled("AUD_TS11_GAIN", AUD_TS11_GAIN, "GAIN (0..15)"),
        handled("AUD_MIC_20DB", AUD_MIC_20DB, "ON (0 off, else on)"),
        handled("AUD_SPKR_GAIN", AUD_SPKR_GAIN, "GAIN (0..8)"),
        handled("AUD_DEMOD_GAIN", AUD_DEMOD_GAIN, "GAIN (0..8)"),
        handled("AUD_FILTER_LOAD", AUD_FILTER_LOAD, "FILTER (0..11) then 35 COEFFICIENTS"),
        unhandled("AUD_AFCTR_SRC", AUD_AFCTR_SRC, "(not handled by the service)"),
        unhandled("AUD_AFCTR_GET", AUD_AFCTR_GET, "(not handled by the service)"),
        unhandled("AUD_AFCTR_RES", AUD_AFCTR_RES, "(not handled by the service)"),
        handled("AUD_TS_SCALE", AUD_TS_SCALE, "TIMESLOT (0..39) VALUE"),
        unhandled("AUD_AFCTR_START", AUD_AFCTR_START, "(not handled by the service)"),
        unhandled("AUD_AFCTR_STOP", AUD_AFCTR_STOP, "(not handled by the service)"),
        unhandled("AUD_AFCTR_OFFSET", AUD_AFCTR_OFFSET, "(not handled by the service)"),
        handled("AUD_TDM_REPORT", AUD_TDM_REPORT, ""),
        handled("AUD_SPKR_TS", AUD_SPKR_TS, "TIMESLOT played on the speaker (63 none)"),
        handled("AUD_DEMOD_TS", AUD_DEMOD_TS, "TIMESLOT played on the demod output (63 none)"),
        handled("AUD_TS10_INPUT", AUD_TS10_INPUT, "INPUT (0 aux1, 1 aux2, 2 mic, 3 phone)"),
        handled("AUD_TS11_INPUT", AUD_TS11_INPUT, "INPUT (0 aux1, 1 aux2, 2 mic, 3 phone)"),
        handled("AUD_FILTER_SRC", AUD_FILTER_SRC, "FILTER (0..11) SOURCE (timeslot, -1 none)"),
        handled("AUD_INPUT_ROUTE", AUD_INPUT_ROUTE, "WORD (route << 16 | enable << 8 | channel)"),
        handled("AUD_OUTPUT_ROUTE", AUD_OUTPUT_ROUTE,
                "WORD0 (cpu,decimation,enable,channel) WORD1 (length,timeslot) "
                "WORD2 (typecode) SCALE"),
        handled("AUD_CLEAR_ROUTE", AUD_CLEAR_ROUTE, ""),
        handled("AUD_SUMSLOT_ADD", AUD_SUMSLOT_ADD, "BLOCK (0..3) TIMESLOT (0..35, bit 31 set removes)"),
        handled("AUD_SUMSLOT_CLR", AUD_SUMSLOT_CLR, "BLOCK (0..3)"),
        handled("AUD_SUMSLOT_GAIN", AUD_SUMSLOT_GAIN, "BLOCK (0..3) GAIN (0..7)"),
        handled("AUD_HOST_SPKR", AUD_HOST_SPKR, "STATE (0 off, else on)"),
        handled("AUD_HOST_DEMOD", AUD_HOST_DEMOD, "STATE (0 off, else on)"),
        handled("AUD_SQUELCH_STATE", AUD_SQUELCH_STATE, "STATE (0 speaker off, else on)"),
        unhandled("AUD_DATA", AUD_DATA, "(audio block)"),
        unhandled("AUD_AFCTR_DATA", AUD_AFCTR_DATA, "(not handled by the service)"),
        unhandled("AUD_VOCSTAT_REQ", AUD_VOCSTAT_REQ, "(not handled by the service)"),
        unhandled("AUD_VOCSTAT_REP", AUD_VOCSTAT_REP, "(not handled by the service)"),
    };
    return table;
}

const CommandInfo* find_command(const std::string& name_or_number)
{
    // Names are taken in any case: aud_spkr_vol is AUD_SPKR_VOL.
    for (const CommandInfo& c : audio_commands())
        if (strcasecmp(name_or_number.c_str(), c.name) == 0)
            return &c;
    // strtoul() turns an empty text into 0 without complaint, which would then be looked up as
    // code 0.
    if (name_or_number.empty())
        return nullptr;
    char* end = nullptr;
    // Base 0 follows C notation: 16 and 0x10 mean the same code, while 010 is octal and means 8.
    unsigned long code = std::strtoul(name_or_number.c_str(), &end, 0);
    // Trailing characters, as in 12x, make the text no number. The minus sign needs its own test
    // because strtoul() accepts "-1" and wraps it to a huge value.
    if (*end != '\0' || name_or_number[0] == '-')
        return nullptr;
    // Where unsigned long has 64 bits, plain truncation would turn 0x100000001 into code 1 and
    // find the wrong command; a value that does not fit is looked up as ~0u instead.
    return find_command_code(uint32_t(code) == code ? uint32_t(code) : ~0u);
}

const CommandInfo* find_command_code(uint32_t code)
{
    // Entries are compared in table order, so if two shared a code the earlier one would be
    // returned.
    for (const CommandInfo& c : audio_commands())
        if (code == c.code)
            return &c;
    return nullptr;
}
