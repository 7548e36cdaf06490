// The TDM status report: the whole state of the audio matrix, read from the registers, on stderr.
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "codec_fields.h"
#include "source_name.h"
#include "summing_table.h"
#include "timeslot_names.h"

namespace {

// Printed after the file name in the report's heading as a fixed number, so moving code in this
// file does not change the heading.
constexpr int REPORT_LINE = 850;
// The same value SetFilterSrc writes when a filter is given no source, and the highest number
// TimeslotString accepts.
constexpr uint32_t NO_TIMESLOT = 63;

// Record-select codes: 0 microphone, 3 auxiliary input, 7 phone.
void codec_slot_name(char* retstr, int codec, uint32_t select)
{
    // Any codec other than 0 gets the second input's name. The texts are written with no size
    // check, so the caller's buffer must hold the longest of them.
    const char* aux = codec == 0 ? "Audio In 1" : "Audio In 2";
    switch (select) {
    case 0:
        std::sprintf(retstr, "CODEC%d_TIMESLOT (AC-97 %d - Mic)", codec, codec);
        break;
    case 3:
        std::sprintf(retstr, "CODEC%d_TIMESLOT (AC-97 %d - %s)", codec, codec, aux);
        break;
    case 7:
        std::sprintf(retstr, "CODEC%d_TIMESLOT (AC-97 %d - Phone)", codec, codec);
        break;
    // A code without a name is shown raw: codec 1 with select 5 gives "CODEC1_TIMESLOT (AC-97 1 -
    // 0x5)".
    default:
        std::sprintf(retstr, "CODEC%d_TIMESLOT (AC-97 %d - 0x%x)", codec, codec, select);
        break;
    }
}

void print_input_line(int slot, uint32_t select)
{
    const char* aux = slot == 10 ? "AUD_AUX1 - Audio In 1" : "AUD_AUX2 - Audio In 2";
    switch (select) {
    case 0:
        std::fprintf(stderr, "   Aud TS%d Input  : AUD_MIC - Mic \n", slot);
        break;
    case 3:
        std::fprintf(stderr, "   Aud TS%d Input  : %s\n", slot, aux);
        break;
    case 7:
        std::fprintf(stderr, "   Aud TS%d Input  : AUD_PHONE - Phone\n", slot);
        break;
    default:
        std::fprintf(stderr, "   Aud TS%d Input  : 0x%x \n", slot, select);
        break;
    }
}

} // namespace

void AudioBase::TimeslotString(char* retstr, int timeslot)
{
    // This stays as the answer for numbers above 63 and for 40 to 62, which no branch below
    // handles.
    std::strcpy(retstr, "None");
    // As unsigned, a negative number becomes a huge one (-1 is 4294967295), so the single test
    // against 63 turns it away before the name table is indexed.
    const uint32_t ts = uint32_t(timeslot);
    if (ts > NO_TIMESLOT)
        return;
    // Slots 10 and 11 have no fixed name: it depends on the input selected, so the record select
    // register is read on each call.
    if (ts == 10)
        codec_slot_name(retstr, 0, CODEC_TS10_INPUT.of(CodecRecSel.read()));
    else if (ts == 11)
        codec_slot_name(retstr, 1, CODEC_TS11_INPUT.of(CodecRecSel.read()));
    else if (ts < 40)
        std::strcpy(retstr, TIMESLOT_NAMES[ts]);
    else if (ts == NO_TIMESLOT)
        std::strcpy(retstr, "<NONE>");
}

void AudioBase::Report()
{
    // Shared by all the lookups below; each call overwrites it, so a name must be printed before
    // the next is fetched.
    char timeslotname[256];

    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "%s %s:%d\n", SOURCE_FILE_NAME, "Report", REPORT_LINE);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "General:\n");

    if (CODEC_MUTE.of(CodecMstrVol.read()))
        std::fprintf(stderr, "   Speaker State   : Off \n");
    else
        std::fprintf(stderr, "   Speaker State   : On \n");
    // The second figure counts down from 31: a field of 0x08 prints as 0x08 (0x17), and 0 as 0x00
    // (0x1f).
    uint32_t v = CODEC_LEFT_FIVE.of(CodecMstrVol.read());
    std::fprintf(stderr, "   Speaker Volume  : 0x%02x (0x%x)\n", v, 31 - v);

    if (CODEC_MUTE.of(CodecLoVol.read()))
        std::fprintf(stderr, "   Aud Demod State : Off \n");
    else
        std::fprintf(stderr, "   Aud Demod State : On \n");
    v = CODEC_LEFT_FIVE.of(CodecLoVol.read());
    std::fprintf(stderr, "   Aud Demod Level : 0x%02x (0x%x)\n", v, 31 - v);

    // The register is only masked here, so the boost field prints at its own place in the
    // register, not moved down to bit 0.
    std::fprintf(stderr, "   Aud Mic 20dB    : 0x%x \n", CodecMicVol.read() & CODEC_MIC_BOOST.mask());
    print_input_line(10, CODEC_TS10_INPUT.of(CodecRecSel.read()));
    std::fprintf(stderr, "   Aud TS10 Gain   : 0x%x \n", CODEC_TS10_GAIN.of(CodecRecGain.read()));
    print_input_line(11, CODEC_TS11_INPUT.of(CodecRecSel.read()));
    std::fprintf(stderr, "   Aud TS11 Gain   : 0x%x \n", CODEC_TS11_GAIN.of(CodecRecGain.read()));

    uint32_t t = PcSpkr.read();
    TimeslotString(timeslotname, int(t));
    std::fprintf(stderr, "   Aud Speaker TS   : %d [0x%x] %s\n", int32_t(t), t, timeslotname);
    t = DemodOut.read();
    TimeslotString(timeslotname, int(t));
    std::fprintf(stderr, "   Aud Demod Out TS : %d [0x%x] %s\n", int32_t(t), t, timeslotname);

    std::fprintf(stderr, "\n");
    std::fprintf(stderr, " Sum Source:\n");
    for (int s = 0; s < 4; ++s) {
        std::fprintf(stderr, "   SumReg %2d : Gain: 0x%x\n", s, SumGain[s]->read());
        for (uint32_t ts = 0; ts < SUMM_TIMESLOTS; ++ts) {
            // Timeslot 20, for example, is bit 0x0010 of register 1. A register whose file did not
            // open reads 0 and lists no members.
            if (SumReg[s][ts / 16]->read() & SummTslots[ts]) {
                TimeslotString(timeslotname, int(ts));
                std::fprintf(stderr, "      %2d [0x%02x] - %s \n", int(ts), ts, timeslotname);
            }
        }
    }

    std::fprintf(stderr, "\n");
    std::fprintf(stderr, " Filter Source:\n");
    for (int f = 0; f < 12; ++f) {
        const uint32_t src = FiltSrc[f]->read();
        // Filters without a source are left out; one holding an unnamed number such as 45 is still
        // listed, as "None".
        if (src != NO_TIMESLOT) {
            TimeslotString(timeslotname, int(src));
            std::fprintf(stderr, "   Filter %2d  : %2d [0x%02x] - %s\n", f, int32_t(src), src, timeslotname);
        }
    }

    std::fprintf(stderr, "\n");
    std::fprintf(stderr, " Scaling:\n");
    // These come from the routes' shared scale values in memory, not from a register. Each is
    // printed on its own, so relaxed loads suffice; a negative one shows as its 32-bit pattern, -1
    // as 0xffffffff.
    for (int k = 0; k < OUTROUTE_TIMESLOTS; ++k)
        std::fprintf(stderr, "   SLOT[%d] = 0x%x \n", k,
                     uint32_t(OutputRoute::Scaling[k].load(std::memory_order_relaxed)));
    std::fflush(stderr);
}
