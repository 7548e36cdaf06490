#include "command_table.h"

#include <strings.h>

#include <cstdlib>

#include "audio_msgs.h"

const std::vector<CommandInfo>& audio_commands()
{
    static const std::vector<CommandInfo> table = {
        {"AUD_SPKR_STATE", AUD_SPKR_STATE, 1, "STATE (0 off, else on)"},
        {"AUD_SPKR_VOL", AUD_SPKR_VOL, 1, "VOLUME (attenuation 0..31, 0 loudest)"},
        {"AUD_DEMOD_STATE", AUD_DEMOD_STATE, 1, "STATE (0 off, else on)"},
        {"AUD_DEMOD_LEV", AUD_DEMOD_LEV, 1, "LEVEL (0..31)"},
        {"AUD_CODEC_INIT", AUD_CODEC_INIT, 0, ""},
        {"AUD_TS10_GAIN", AUD_TS10_GAIN, 1, "GAIN (0..15)"},
        {"AUD_TS11_GAIN", AUD_TS11_GAIN, 1, "GAIN (0..15)"},
        {"AUD_MIC_20DB", AUD_MIC_20DB, 1, "ON (0 off, else on)"},
        {"AUD_SPKR_GAIN", AUD_SPKR_GAIN, 1, "GAIN (0..8)"},
        {"AUD_DEMOD_GAIN", AUD_DEMOD_GAIN, 1, "GAIN (0..8)"},
        {"AUD_FILTER_LOAD", AUD_FILTER_LOAD, 36, "FILTER (0..11) then 35 COEFFICIENTS"},
        {"AUD_AFCTR_SRC", AUD_AFCTR_SRC, 0, "(not handled by the service)"},
        {"AUD_AFCTR_GET", AUD_AFCTR_GET, 0, "(not handled by the service)"},
        {"AUD_AFCTR_RES", AUD_AFCTR_RES, 0, "(not handled by the service)"},
        {"AUD_TS_SCALE", AUD_TS_SCALE, 2, "TIMESLOT (0..39) VALUE"},
        {"AUD_AFCTR_START", AUD_AFCTR_START, 0, "(not handled by the service)"},
        {"AUD_AFCTR_STOP", AUD_AFCTR_STOP, 0, "(not handled by the service)"},
        {"AUD_AFCTR_OFFSET", AUD_AFCTR_OFFSET, 0, "(not handled by the service)"},
        {"AUD_TDM_REPORT", AUD_TDM_REPORT, 0, ""},
        {"AUD_SPKR_TS", AUD_SPKR_TS, 1, "TIMESLOT played on the speaker (63 none)"},
        {"AUD_DEMOD_TS", AUD_DEMOD_TS, 1, "TIMESLOT played on the demod output (63 none)"},
        {"AUD_TS10_INPUT", AUD_TS10_INPUT, 1, "INPUT (0 aux1, 1 aux2, 2 mic, 3 phone)"},
        {"AUD_TS11_INPUT", AUD_TS11_INPUT, 1, "INPUT (0 aux1, 1 aux2, 2 mic, 3 phone)"},
        {"AUD_FILTER_SRC", AUD_FILTER_SRC, 2, "FILTER (0..11) SOURCE (timeslot, -1 none)"},
        {"AUD_INPUT_ROUTE", AUD_INPUT_ROUTE, 1, "WORD (route << 16 | enable << 8 | channel)"},
        {"AUD_OUTPUT_ROUTE", AUD_OUTPUT_ROUTE, 4,
         "WORD0 (cpu,decimation,enable,channel) WORD1 (length,timeslot) "
         "WORD2 (typecode) SCALE"},
        {"AUD_CLEAR_ROUTE", AUD_CLEAR_ROUTE, 0, ""},
        {"AUD_SUMSLOT_ADD", AUD_SUMSLOT_ADD, 2, "BLOCK (0..3) TIMESLOT (0..35, bit 31 set removes)"},
        {"AUD_SUMSLOT_CLR", AUD_SUMSLOT_CLR, 1, "BLOCK (0..3)"},
        {"AUD_SUMSLOT_GAIN", AUD_SUMSLOT_GAIN, 2, "BLOCK (0..3) GAIN (0..7)"},
        {"AUD_HOST_SPKR", AUD_HOST_SPKR, 1, "STATE (0 off, else on)"},
        {"AUD_HOST_DEMOD", AUD_HOST_DEMOD, 1, "STATE (0 off, else on)"},
        {"AUD_SQUELCH_STATE", AUD_SQUELCH_STATE, 1, "STATE (0 speaker off, else on)"},
        {"AUD_DATA", AUD_DATA, 0, "(audio block)"},
        {"AUD_AFCTR_DATA", AUD_AFCTR_DATA, 0, "(not handled by the service)"},
        {"AUD_VOCSTAT_REQ", AUD_VOCSTAT_REQ, 0, "(not handled by the service)"},
        {"AUD_VOCSTAT_REP", AUD_VOCSTAT_REP, 0, "(not handled by the service)"},
    };
    return table;
}

const CommandInfo* find_command(const std::string& name_or_number)
{
    // Names are taken in any case: aud_spkr_vol is AUD_SPKR_VOL.
    for (const CommandInfo& c : audio_commands())
        if (strcasecmp(name_or_number.c_str(), c.name) == 0)
            return &c;
    if (name_or_number.empty())
        return nullptr;
    char* end = nullptr;
    unsigned long code = std::strtoul(name_or_number.c_str(), &end, 0);
    if (*end != '\0' || name_or_number[0] == '-')
        return nullptr;
    return find_command_code(uint32_t(code) == code ? uint32_t(code) : ~0u);
}

const CommandInfo* find_command_code(uint32_t code)
{
    for (const CommandInfo& c : audio_commands())
        if (code == c.code)
            return &c;
    return nullptr;
}
