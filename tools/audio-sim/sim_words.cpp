/*
 * Ties each word of the simulator's language to the SimSession method that runs it, as rows of one
 * constant table. A lookup by name yields a row, and its member pointer is then called on a
 * session with a WordCall. The rows hold no session state, so one table serves every session.
 * Usage, help text and argument bounds sit beside the handler, so a changed handler usually means
 * a changed row.
 */
#include "sim_words.h"

#include "sim_session.h"

// Built on the first call and constant from then on, so references and row pointers taken from it
// stay valid until the program's static objects are destroyed.
const std::vector<SimWord>& sim_words()
{
    using S = SimSession;
    // Values are positional, in SimWord's field order: in restore's row, 1 and 2 mean FILE is
    // required and one more argument may follow. Handlers lean on these bounds: stateWord reads
    // args[0] for save, graph and restore without checking the count, so their minimum must stay
    // at 1.
    static const std::vector<SimWord> table = {
        {"help", "[WORD]", "lists every command, or tells about one", 0, 1, false, &S::wordHelp},
        {"echo", "TEXT", "prints TEXT", 0, -1, false, &S::wordEcho},
        {"reg", "NAME", "prints one register (mstr_vol, sum_s0/reg0, filters/f3_coef, ...)", 1, 1, false, &S::wordReg},
        {"regs", "", "prints every register", 0, 0, false, &S::wordRegs},
        {"set", "NAME VALUE", "sets a register as the hardware might", 2, 2, false, &S::wordSet},
        {"inroute", "ROUTE CHAN [on|off]", "gives channel CHAN to input route ROUTE (0..3), or takes it off", 2, 3,
         false, &S::wordInroute},
        {"data", "CHAN SAMPLE...", "sends one AUD_DATA block of these samples on channel CHAN", 1, -1, false,
         &S::wordData},
        {"data-file", "CHAN FILE [BLOCK]",
         "sends the samples of FILE (WAV, or text numbers) on channel CHAN in blocks of BLOCK (384)", 2, 3, false,
         &S::wordDataFile},
        {"received", "[PROTOCOL]", "shows what the simulated driver received on protocols 26..29", 0, 1, false,
         &S::wordReceived},
        {"route", "SLOT CHAN LENGTH [DECIMATION] [SCALE]",
         "opens an output route of timeslot SLOT to this client as channel CHAN, LENGTH samples a message", 3, 5, false,
         &S::wordRoute},
        {"unroute", "SLOT CHAN", "closes the output routes of timeslot SLOT on channel CHAN", 2, 2, false,
         &S::wordUnroute},
        {"frame", "SLOT SAMPLE...", "injects one frame of these samples (at most 384) on timeslot SLOT", 2, -1, false,
         &S::wordFrame},
        {"frames", "SLOT COUNT [NUMSAMPLES] [ramp|tone]",
         "injects COUNT frames of NUMSAMPLES (384) samples of a ramp or a 1 kHz tone on timeslot SLOT", 2, 4, false,
         &S::wordFrames},
        {"packets", "[MAX] [hex]",
         "shows the AUD_DATA messages this client received since last shown (samples in decimal, or hex)", 0, 2, false,
         &S::wordPackets},
        {"lowpass", "FILTER CUTOFF_HZ", "loads a 35-tap windowed-sinc low-pass filter (sends AUD_FILTER_LOAD)", 2, 2,
         false, &S::wordLowpass},
        {"tone", "SLOT|mic|aux1|aux2|phone FREQ_HZ LEVEL",
         "sets the tone of timeslot 4..9 or 27, or of a codec input (LEVEL 0..1 of full scale)", 3, 3, true,
         &S::wordTone},
        {"pn", "LEVEL", "sets the level of the PN sequence on timeslot 28 (0..1)", 1, 1, true, &S::wordPn},
        {"capture", "SLOT|speaker|demod SECONDS FILE", "captures a timeslot or a codec output to a WAV file", 3, 3,
         true, &S::wordCapture},
        {"wait", "SECONDS", "lets the live instrument run for a while", 1, 1, true, &S::wordWait},
        {"waveform", "FILE FILE [MILLISECONDS]",
         "draws the first MILLISECONDS (10) of a WAV file as a PNG picture (the second FILE)", 2, 3, false,
         &S::wordWaveform},
        {"state", "[json] [coefficients]", "shows the whole audio state, decoded (json: as a document)", 0, 2, false,
         &S::wordState},
        {"save", "FILE", "saves the audio state to FILE as a JSON document", 1, 1, false, &S::wordSave},
        {"restore", "FILE [routes]", "brings the audio state back to FILE through the service's commands", 1, 2, false,
         &S::wordRestore},
        {"graph", "FILE.svg|FILE.png|FILE.dot|-", "draws the routing with Graphviz", 1, 1, false, &S::wordGraph},
        {"quit", "", "ends the session (also: exit, end of input)", 0, 0, false, &S::wordQuit},
        {"exit", "", "ends the session", 0, 0, false, &S::wordQuit},
    };
    return table;
}

// Returns a pointer into the shared table, which the caller must not free, or null for an unknown
// name.
const SimWord* find_sim_word(const std::string& name)
{
    // Compares whole names, case included: "reg" does not find "regs", and "Quit" finds nothing.
    // If two rows had the same name, the earlier would win.
    for (const SimWord& w : sim_words())
        if (name == w.name)
            return &w;
    return nullptr;
}
