/*
 * Puts register values into words and tells which registers a command touches. describe_register
 * gives the meaning of one value, and both register_changes and register_unchanged append it to
 * their lines, so wording is kept in one place. register_changes compares two snapshots, while
 * command_registers derives full register names from a command and its payload, in the form
 * register_unchanged looks up in a snapshot. Nothing here keeps state between calls.
 */
#include "register_view.h"

#include "codec_fields.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "audio_msgs.h"
#include "register_bank.h"

namespace {

constexpr unsigned kNoTimeslot = 63;

std::string slotText(unsigned slot) { return slot == kNoTimeslot ? "no timeslot" : "timeslot " + std::to_string(slot); }

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The size test has to come first: for a shorter string the subtraction would wrap and compare
    // would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name a person types: without the control file's folder (mstr_vol, sum_s0/reg0).
std::string shortName(const std::string& name) { return name.substr(name.find('/') + 1); }

// The field is a mute, so the sense is inverted: non-zero reads as off.
const char* onOff(uint32_t value) { return CODEC_MUTE.of(value) ? "off" : "on"; }

// Named as AUD_TS10_INPUT and AUD_TS11_INPUT name them: the auxiliary input is aux1 on timeslot 10,
// aux2 on 11.
std::string recordInput(unsigned code, bool ts11)
{
    switch (code) {
    case CODEC_REC_MIC:
        return "mic";
    case CODEC_REC_AUX:
        return ts11 ? "aux2" : "aux1";
    case CODEC_REC_PHONE:
        return "phone";
    default:
        return "input " + std::to_string(code);
    }
}

// A host path is off when its field is all set.
const char* hostPath(const CodecField& f, uint32_t value) { return f.of(value) == f.of(f.mask()) ? "off" : "on"; }

// pcm_vol holds attenuation from the 0 dB point 8.
int pcmGain(const CodecField& f, uint32_t value) { return 8 - int(f.of(value)); }

} // namespace

// Needs the full name. Only the part up to the first slash is cut, so kavoac97/mstr_vol becomes
// mstr_vol, whereas a bare sum_s0/reg0 would lose its block and match nothing. The summing block
// is the single character after sum_s; the filter number is read by atoi, which stops at the
// underscore.
std::string describe_register(const std::string& name, uint32_t v)
{
    char text[128];
    const std::string n = shortName(name);
    if (n == "mstr_vol")
        std::snprintf(text, sizeof text, "speaker volume %u, %s", CODEC_LEFT_FIVE.of(v), onOff(v));
    else if (n == "lno_vol")
        std::snprintf(text, sizeof text, "demod level %u, %s", CODEC_RIGHT_FIVE.of(v), onOff(v));
    else if (n == "pcm_vol")
        std::snprintf(text, sizeof text, "speaker gain %d, demod gain %d", pcmGain(CODEC_LEFT_FIVE, v),
                      pcmGain(CODEC_RIGHT_FIVE, v));
    else if (n == "lni_vol")
        std::snprintf(text, sizeof text, "host audio to the speaker %s, to the demod %s", hostPath(CODEC_LEFT_FIVE, v),
                      hostPath(CODEC_RIGHT_FIVE, v));
    else if (n == "rec_gain")
        std::snprintf(text, sizeof text, "timeslot 10 gain %u, timeslot 11 gain %u", CODEC_TS10_GAIN.of(v),
                      CODEC_TS11_GAIN.of(v));
    else if (n == "rec_sel")
        std::snprintf(text, sizeof text, "timeslot 10 from %s, timeslot 11 from %s",
                      recordInput(CODEC_TS10_INPUT.of(v), false).c_str(),
                      recordInput(CODEC_TS11_INPUT.of(v), true).c_str());
    else if (n == "mic_vol")
        std::snprintf(text, sizeof text, "microphone +20 dB %s", CODEC_MIC_BOOST.of(v) ? "on" : "off");
    else if (n == "out_slot1")
        std::snprintf(text, sizeof text, "the speaker plays %s", slotText(v).c_str());
    else if (n == "out_slot2")
        std::snprintf(text, sizeof text, "the demod output plays %s", slotText(v).c_str());
    else if (startsWith(n, "sum_s") && endsWith(n, "/gain"))
        std::snprintf(text, sizeof text, "summing block %c gain %u", n[5], v);
    else if (startsWith(n, "sum_s") && n.find("/reg") != std::string::npos) {
        // The + 4 steps over "/reg" to the digits. Each register covers 16 timeslots, so in reg1
        // the base is 16 and bit 3 stands for timeslot 19.
        const unsigned base = 16 * unsigned(std::atoi(n.c_str() + n.find("/reg") + 4));
        std::string slots;
        for (unsigned bit = 0; bit < 16; ++bit)
            if (v >> bit & 1)
                slots += (slots.empty() ? "" : " ") + std::to_string(base + bit);
        // With no bit set the text names the range the register covers instead, for reg1 "none of
        // 16..31".
        return std::string("summing block ") + n[5] + " takes " + (slots.empty() ? "none of " : "timeslots ") +
            (slots.empty() ? std::to_string(base) + ".." + std::to_string(base + 15) : slots);
    } else if (startsWith(n, "filters/f") && endsWith(n, "_slot"))
        std::snprintf(text, sizeof text, "filter %d fed from %s", std::atoi(n.c_str() + 9), slotText(v).c_str());
    else
        return "";
    return text;
}

// Walks `after` only, so a register found just in `before` gets no line. The lines come out in
// name order, as the map keeps it.
std::vector<std::string> register_changes(const RegisterSnapshot& before, const RegisterSnapshot& after)
{
    std::vector<std::string> lines;
    for (const auto& a : after) {
        auto b = before.find(a.first);
        if (b != before.end() && b->second == a.second)
            continue;
        const std::string name = shortName(a.first);
        if (!a.second.words.empty()) {
            size_t changed = 0;
            // The order of the tests matters: b is dereferenced only once it is known to exist,
            // and its words only within their size. A word without an old counterpart counts as
            // changed, so going from two words to four with the first two equal gives 2 of 4.
            for (size_t k = 0; k < a.second.words.size(); ++k)
                changed += b == before.end() || k >= b->second.words.size() || b->second.words[k] != a.second.words[k];
            lines.push_back(name + ": " + std::to_string(changed) + " of " + std::to_string(a.second.words.size()) +
                            " coefficients changed");
            continue;
        }
        char text[64];
        // A register with no earlier value shows the new one alone, without an arrow.
        if (b == before.end())
            std::snprintf(text, sizeof text, "%s 0x%04x", name.c_str(), a.second.value);
        else
            std::snprintf(text, sizeof text, "%s 0x%04x \u2192 0x%04x", name.c_str(), b->second.value, a.second.value);
        const std::string meaning = describe_register(a.first, a.second.value);
        lines.push_back(text + (meaning.empty() ? "" : ": " + meaning));
    }
    return lines;
}

std::vector<std::string> command_registers(uint32_t code, const std::vector<uint32_t>& payload)
{
    // A missing word reads as all ones, which fails each range test below, so a short payload
    // gives an empty list instead of a read past the end.
    auto word = [&](size_t k) { return k < payload.size() ? payload[k] : ~0u; };
    switch (code) {
    // Commands that set different fields of one register share its name, here the speaker's state,
    // squelch and volume.
    case AUD_SPKR_STATE:
    case AUD_SQUELCH_STATE:
    case AUD_SPKR_VOL:
        return {"kavoac97/mstr_vol"};
    case AUD_DEMOD_STATE:
    case AUD_DEMOD_LEV:
        return {"kavoac97/lno_vol"};
    case AUD_TS10_GAIN:
    case AUD_TS11_GAIN:
        return {"kavoac97/rec_gain"};
    case AUD_MIC_20DB:
        return {"kavoac97/mic_vol"};
    case AUD_TS10_INPUT:
    case AUD_TS11_INPUT:
        return {"kavoac97/rec_sel"};
    case AUD_SPKR_GAIN:
    case AUD_DEMOD_GAIN:
        return {"kavoac97/pcm_vol"};
    case AUD_HOST_SPKR:
    case AUD_HOST_DEMOD:
        return {"kavoac97/lni_vol"};
    case AUD_SPKR_TS:
        return {"kavoac97/out_slot1"};
    case AUD_DEMOD_TS:
        return {"kavoac97/out_slot2"};
    case AUD_FILTER_SRC:
        if (word(0) < 12)
            return {RegisterBank::filterSlot(int(word(0)))};
        return {};
    case AUD_SUMSLOT_GAIN:
        if (word(0) < 4)
            return {RegisterBank::sumGain(int(word(0)))};
        return {};
    case AUD_SUMSLOT_ADD:
        // The top bit is masked off before the timeslot is used: 0x80000013 gives timeslot 19, and
        // 19 / 16 selects register 1. The bound of 48 keeps the register index within 0..2.
        if (word(0) < 4 && (word(1) & 0x7FFFFFFFu) < 48)
            return {RegisterBank::sumReg(int(word(0)), int((word(1) & 0x7FFFFFFFu) / 16))};
        return {};
    default:
        return {};
    }
}

std::vector<std::string> register_unchanged(const RegisterSnapshot& now, const std::vector<std::string>& names)
{
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        const auto at = now.find(name);
        // Coefficient files are passed over along with unknown names, because the line has room
        // for one value only.
        if (at == now.end() || !at->second.words.empty())
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "%s 0x%04x unchanged", shortName(name).c_str(), at->second.value);
        const std::string meaning = describe_register(name, at->second.value);
        lines.push_back(text + (meaning.empty() ? "" : ": " + meaning));
    }
    return lines;
}

bool register_takes(const std::string& name, uint32_t value)
{
    // The prefix is tested on the full name; a name outside kavoac97/ takes the whole 32-bit
    // range. For a codec register 0xFFFF passes and 0x10000 does not.
    return !startsWith(name, "kavoac97/") || value <= 0xFFFF;
}
