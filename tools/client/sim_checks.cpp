#include "sim_checks.h"

#include <cstdio>

#include "audio_msgs.h"
#include "command_table.h"
#include "route_records.h"

namespace {

constexpr int64_t kNoSlot = 63;

FieldCheck whole(int word, int64_t lo, int64_t hi, const char* what, std::vector<int64_t> also = {})
{
    return FieldCheck{word, 0, 32, lo, hi, what, std::move(also), false};
}

FieldCheck on_off(int word, const char* what) { return whole(word, 0, 1, what); }

// A removal only names the timeslot and the channel; an addition must be a route the service can build.
// The timeslot has its own field check; what the service refuses beyond it is the length.
std::string output_route_extra(const std::vector<uint32_t>& p)
{
    OUTPUT_ROUTE r;
    if (!output_route_record(p, r) || r.enable == 0 || OutputRoute::Streamable(&r))
        return "";
    return "LENGTH " + std::to_string(unsigned(r.length)) + " is out of range (1.." +
        std::to_string(AUDIO_MAX_SAMPLES) + " samples per message)";
}

std::string describe(const FieldCheck& f)
{
    std::string range = std::to_string(f.lo) + ".." + std::to_string(f.hi);
    for (int64_t v : f.also)
        range += " or " + std::to_string(v);
    return range;
}

} // namespace

const std::vector<CommandCheck>& command_checks()
{
    static const std::vector<CommandCheck> table = {
        {AUD_SPKR_STATE, {on_off(0, "STATE")}},
        {AUD_SPKR_VOL, {whole(0, 0, 31, "VOLUME")}},
        {AUD_DEMOD_STATE, {on_off(0, "STATE")}},
        {AUD_DEMOD_LEV, {whole(0, 0, 31, "LEVEL")}},
        {AUD_CODEC_INIT, {}},
        {AUD_TS10_GAIN, {whole(0, 0, 15, "GAIN")}},
        {AUD_TS11_GAIN, {whole(0, 0, 15, "GAIN")}},
        {AUD_MIC_20DB, {on_off(0, "ON")}},
        {AUD_SPKR_GAIN, {whole(0, 0, 8, "GAIN")}},
        {AUD_DEMOD_GAIN, {whole(0, 0, 8, "GAIN")}},
        {AUD_FILTER_LOAD, {whole(0, 0, 11, "FILTER")}},
        {AUD_AFCTR_SRC, {}, nullptr, "the service does not handle AUD_AFCTR_SRC"},
        {AUD_AFCTR_GET, {}, nullptr, "the service does not handle AUD_AFCTR_GET"},
        {AUD_AFCTR_RES, {}, nullptr, "the service does not handle AUD_AFCTR_RES"},
        {AUD_TS_SCALE, {whole(0, 0, 39, "TIMESLOT")}},
        {AUD_AFCTR_START, {}, nullptr, "the service does not handle AUD_AFCTR_START"},
        {AUD_AFCTR_STOP, {}, nullptr, "the service does not handle AUD_AFCTR_STOP"},
        {AUD_AFCTR_OFFSET, {}, nullptr, "the service does not handle AUD_AFCTR_OFFSET"},
        {AUD_TDM_REPORT, {}},
        {AUD_SPKR_TS, {whole(0, 0, 39, "TIMESLOT", {kNoSlot})}},
        {AUD_DEMOD_TS, {whole(0, 0, 39, "TIMESLOT", {kNoSlot})}},
        {AUD_TS10_INPUT, {whole(0, 0, 3, "INPUT")}},
        {AUD_TS11_INPUT, {whole(0, 0, 3, "INPUT")}},
        {AUD_FILTER_SRC, {whole(0, 0, 11, "FILTER"), FieldCheck{1, 0, 32, 0, 39, "SOURCE", {kNoSlot, -1}, true}}},
        {AUD_INPUT_ROUTE,
         {FieldCheck{0, 24, 8, 0, 0, "the top byte"}, FieldCheck{0, 16, 8, 0, 3, "ROUTE (bits 23..16)"},
          FieldCheck{0, 8, 8, 0, 1, "ENABLE (bits 15..8)"}}},
        {AUD_OUTPUT_ROUTE,
         {FieldCheck{0, 24, 8, 1, 7, "CPU (word 0 bits 31..24)"},
          FieldCheck{0, 8, 8, 0, 1, "ENABLE (word 0 bits 15..8)"},
          FieldCheck{1, 8, 8, 0, OUTROUTE_TIMESLOTS - 1, "TIMESLOT (word 1 bits 15..8)"}},
         output_route_extra},
        {AUD_CLEAR_ROUTE, {}},
        {AUD_SUMSLOT_ADD, {whole(0, 0, 3, "BLOCK"), FieldCheck{1, 0, 31, 0, 35, "TIMESLOT (bits 30..0)"}}},
        {AUD_SUMSLOT_CLR, {whole(0, 0, 3, "BLOCK")}},
        {AUD_SUMSLOT_GAIN, {whole(0, 0, 3, "BLOCK"), whole(1, 0, 7, "GAIN")}},
        {AUD_HOST_SPKR, {on_off(0, "STATE")}},
        {AUD_HOST_DEMOD, {on_off(0, "STATE")}},
        {AUD_SQUELCH_STATE, {on_off(0, "STATE")}},
        {AUD_DATA, {}, nullptr, "an AUD_DATA block is sent with the data word (data CHAN SAMPLES...)"},
        {AUD_AFCTR_DATA, {}, nullptr, "the service does not handle AUD_AFCTR_DATA"},
        {AUD_VOCSTAT_REQ, {}, nullptr, "the service does not handle AUD_VOCSTAT_REQ"},
        {AUD_VOCSTAT_REP, {}, nullptr, "the service does not handle AUD_VOCSTAT_REP"},
    };
    return table;
}

const CommandCheck* find_check(uint32_t code)
{
    for (const CommandCheck& c : command_checks())
        if (c.code == code)
            return &c;
    return nullptr;
}

CheckResult check_command(uint32_t code, const std::vector<uint32_t>& payload)
{
    CheckResult r;
    const CommandCheck* c = find_check(code);
    if (!c) {
        char text[64];
        std::snprintf(text, sizeof text, "0x%06x is no audio command", unsigned(code));
        r.problems.push_back(text);
        return r;
    }
    if (c->note)
        r.note = c->note;
    const CommandInfo* info = find_command(std::to_string(code));
    const std::string name = info ? info->name : "the command";
    const int words = info ? info->words : 0;
    if (int(payload.size()) != words) {
        r.problems.push_back(name + " takes " + std::to_string(words) + " payload word" + (words == 1 ? "" : "s") +
                             ", " + std::to_string(payload.size()) + " given");
        return r;
    }
    for (const FieldCheck& f : c->fields) {
        const uint32_t word = payload[size_t(f.word)];
        int64_t value;
        if (f.isSigned)
            value = int32_t(word);
        else
            value = f.bits >= 32 ? int64_t(word) : int64_t((word >> f.shift) & ((1u << f.bits) - 1));
        bool fits = value >= f.lo && value <= f.hi;
        for (int64_t v : f.also)
            fits = fits || value == v;
        if (!fits)
            r.problems.push_back(std::string(f.what) + " " + std::to_string(value) + " is out of range (" +
                                 describe(f) + ")");
    }
    if (r.problems.empty() && c->extra) {
        std::string more = c->extra(payload);
        if (!more.empty())
            r.problems.push_back(more);
    }
    return r;
}
