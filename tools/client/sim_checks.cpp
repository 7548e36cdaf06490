/*
 * Checks a command's payload before it is sent, against a table of allowed field ranges, and
 * reports problems and notes in words. check_command finds the command's row, compares the word
 * count from the command table, tests each field, and then runs the row's own functions for rules
 * a plain range cannot express. field_range, field_accepts and find_field work on the same field
 * entries, so a limit is written once. The table is built on first use and not changed afterwards.
 */
#include "sim_checks.h"

#include <cstdio>

#include "audio_msgs.h"
#include "command_table.h"
#include "route_records.h"

namespace {

constexpr int64_t kNoSlot = 63;

// Describes a field that fills its word: shift 0, 32 bits, unsigned. A typed -1 is therefore
// compared as 4294967295 and fails a range such as 0..31, unless `also` lists it.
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
    // Stays silent for a payload that makes no record, for a removal and for a route that can be
    // built. What is left is put down to the length.
    if (!output_route_record(p, r) || r.enable == 0 || OutputRoute::Streamable(&r))
        return "";
    return "LENGTH " + std::to_string(unsigned(r.length)) + " is out of range (1.." +
        std::to_string(AUDIO_MAX_SAMPLES) + " samples per message)";
}

// Timeslot 10 records the left channel (aux1, mic, phone), timeslot 11 the right (aux2, mic, phone); the
// service selects the microphone for the input the channel cannot take.
std::string record_input_note(int ts, uint32_t input)
{
    // Each timeslot has one auxiliary input it cannot take: aux2 for 10, aux1 for 11.
    const uint32_t cannot = ts == 10 ? uint32_t(AUD_AUX2) : uint32_t(AUD_AUX1);
    if (input != cannot)
        return "";
    return "timeslot " + std::to_string(ts) + " cannot record " + (ts == 10 ? "aux2" : "aux1") +
        ": the service selects the microphone";
}

// p[0] is read without a test: check_command calls a note function only after the word count
// matched, so the command table must give such a command at least one word.
std::string ts10_input_note(const std::vector<uint32_t>& p) { return record_input_note(10, p[0]); }
std::string ts11_input_note(const std::vector<uint32_t>& p) { return record_input_note(11, p[0]); }

// The service keeps one scaling value per timeslot 0..39 and takes any other word by its low five bits.
std::string scale_note(const std::vector<uint32_t>& p)
{
    if (p[0] < 40)
        return "";
    // Shows the word as typed, with its sign. Timeslot 45 is stored as 13, and -1 as 31.
    const std::string typed = int32_t(p[0]) < 0 ? std::to_string(int32_t(p[0])) : std::to_string(p[0]);
    return "timeslot " + typed + " has no scaling value of its own: the service stores it as timeslot " +
        std::to_string(p[0] & 0x1F) + "'s (the low five bits)";
}

} // namespace

// With limits 0 and 39 and the extra value 63 this reads "0..39 or 63".
std::string field_range(const FieldCheck& f)
{
    std::string range = std::to_string(f.lo) + ".." + std::to_string(f.hi);
    for (int64_t v : f.also)
        range += " or " + std::to_string(v);
    return range;
}

bool field_accepts(const FieldCheck& f, int64_t value)
{
    bool fits = value >= f.lo && value <= f.hi;
    for (int64_t v : f.also)
        fits = fits || value == v;
    return fits;
}

// Finds a field by where it starts, not by its width. The pointer leads into the static table, so
// it stays valid; null means that the command or the field is not there.
const FieldCheck* find_field(uint32_t code, int word, int shift)
{
    if (const CommandCheck* c = find_check(code))
        for (const FieldCheck& f : c->fields)
            if (f.word == word && f.shift == shift)
                return &f;
    return nullptr;
}

// A row holds the code, the fields, a further check, a fixed note and a function for a note that
// depends on the payload; members left out are empty. Without fields no range is tested, but the
// word count still is. A field's word index must lie below the command's word count, because
// check_command indexes the payload with it. The filter source is signed so that its extra value
// -1 can match, and the summing timeslot covers 31 bits, leaving the top bit untested.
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
        {AUD_TS_SCALE, {}, nullptr, nullptr, scale_note},
        {AUD_AFCTR_START, {}, nullptr, "the service does not handle AUD_AFCTR_START"},
        {AUD_AFCTR_STOP, {}, nullptr, "the service does not handle AUD_AFCTR_STOP"},
        {AUD_AFCTR_OFFSET, {}, nullptr, "the service does not handle AUD_AFCTR_OFFSET"},
        {AUD_TDM_REPORT, {}},
        {AUD_SPKR_TS, {whole(0, 0, 39, "TIMESLOT", {kNoSlot})}},
        {AUD_DEMOD_TS, {whole(0, 0, 39, "TIMESLOT", {kNoSlot})}},
        {AUD_TS10_INPUT, {whole(0, 0, 3, "INPUT")}, nullptr, nullptr, ts10_input_note},
        {AUD_TS11_INPUT, {whole(0, 0, 3, "INPUT")}, nullptr, nullptr, ts11_input_note},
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

// Works in stages. An unknown code or a wrong word count ends the check at once, while range
// problems are collected over all the fields. The further check and the payload's note run only if
// no problem was found before them.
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
    // Set before the word count is tested, so the note is given even when the payload is refused.
    if (c->note)
        r.note = c->note;
    // The lookup takes a number as text, so the code goes in as decimal digits. Without an entry
    // the payload has to be empty.
    const CommandInfo* info = find_command(std::to_string(code));
    const std::string name = info ? info->name : "the command";
    const int words = info ? info->words : 0;
    if (int(payload.size()) != words) {
        r.problems.push_back(name + " takes " + std::to_string(words) + " payload word" + (words == 1 ? "" : "s") +
                             ", " + std::to_string(payload.size()) + " given");
        // Returning here keeps the field loop from indexing past a short payload.
        return r;
    }
    for (const FieldCheck& f : c->fields) {
        const uint32_t word = payload[size_t(f.word)];
        int64_t value;
        // A signed field takes the whole word, whatever its shift and width. An unsigned one of 32
        // bits skips the mask, since shifting 1u by 32 is undefined. Otherwise the field is cut
        // out: from 0x00020105, shift 16 and 8 bits give 2.
        if (f.isSigned)
            value = int32_t(word);
        else
            value = f.bits >= 32 ? int64_t(word) : int64_t((word >> f.shift) & ((1u << f.bits) - 1));
        // A whole word is shown as a person typed it: -1, not 4294967295.
        const int64_t shown = f.bits >= 32 && !f.isSigned ? int64_t(int32_t(word)) : value;
        if (!field_accepts(f, value))
            r.problems.push_back(std::string(f.what) + " " + std::to_string(shown) + " is out of range (" +
                                 field_range(f) + ")");
    }
    // The further check can rely on fields that are already within their ranges, and adds at most
    // one problem.
    if (r.problems.empty() && c->extra) {
        std::string more = c->extra(payload);
        if (!more.empty())
            r.problems.push_back(more);
    }
    if (r.problems.empty() && c->noteFor) {
        const std::string more = c->noteFor(payload);
        // A fixed note is kept, and the payload's own follows after a semicolon.
        if (!more.empty())
            r.note = r.note.empty() ? more : r.note + "; " + more;
    }
    return r;
}
