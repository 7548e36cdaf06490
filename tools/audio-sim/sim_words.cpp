#include "sim_words.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "command_table.h"
#include "matrix_model.h"
#include "output_route_words.h"
#include "register_bank.h"
#include "script_line.h"
#include "sim_session.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRateHz = 48000.0;
constexpr int kTaps = 35;

bool looks_like_sound_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    if (in.gcount() != 4)
        return false;
    // RIFF/RIFX/RF64 (WAV), FORM (AIFF), fLaC, OggS, .snd: none of them reads as a number.
    static const char* const kinds[] = {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd"};
    for (const char* k : kinds)
        if (std::memcmp(magic, k, 4) == 0)
            return true;
    return false;
}

bool read_text_samples(const std::string& path, std::vector<uint32_t>& samples, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        line = line.substr(0, line.find('#'));
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            uint32_t v;
            if (!parse_word(w, v)) {
                error = path + " line " + std::to_string(lineno) + ": '" + w + "' is not a 32-bit number";
                return false;
            }
            samples.push_back(v);
        }
    }
    return true;
}

} // namespace

double sine_turns(double turns)
{
    // Down to one turn around zero, then a Taylor series: at |x| <= pi its 24th term is below 1e-17.
    double t = turns - double(int64_t(turns));
    if (t > 0.5)
        t -= 1.0;
    else if (t < -0.5)
        t += 1.0;
    const double x = 2.0 * kPi * t;
    const double x2 = x * x;
    double term = x;
    double sum = x;
    for (int n = 1; n < 24; ++n) {
        term *= -x2 / double((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

const std::vector<SimWord>& sim_words()
{
    using S = SimSession;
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

const SimWord* find_sim_word(const std::string& name)
{
    for (const SimWord& w : sim_words())
        if (name == w.name)
            return &w;
    return nullptr;
}

std::vector<std::string> completion_words()
{
    std::vector<std::string> out;
    for (const CommandInfo& c : audio_commands())
        out.push_back(c.name);
    for (const SimWord& w : sim_words())
        out.push_back(w.name);
    std::sort(out.begin(), out.end());
    return out;
}

Completion complete_after(const std::vector<std::string>& before)
{
    Completion out;
    if (before.empty()) {
        out.words = completion_words();
        return out;
    }
    const SimWord* w = find_sim_word(before[0]);
    if (!w)
        return out; // an audio command: numbers follow
    std::vector<std::string> usage;
    std::istringstream parts(w->usage);
    for (std::string u; parts >> u;)
        usage.push_back(u);
    if (usage.empty())
        return out;
    // Words beyond the usage repeat its last one (SAMPLE..., TEXT).
    std::string u = usage[std::min(before.size() - 1, usage.size() - 1)];
    if (before.size() - 1 >= usage.size() && u.find("...") == std::string::npos)
        return out;
    u.erase(std::remove_if(u.begin(), u.end(), [](char c) { return c == '[' || c == ']' || c == '.'; }), u.end());
    if (u == "NAME") {
        for (const std::string& n : RegisterBank::names())
            out.words.push_back(n.substr(n.find('/') + 1));
    } else if (u == "WORD") {
        out.words = completion_words();
    } else if (u == "FILE") {
        out.files = true;
    } else {
        // Alternatives: the ones spelt in lower case are words to type as they stand (speaker, off).
        std::istringstream alternatives(u);
        for (std::string a; std::getline(alternatives, a, '|');)
            if (!a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return !std::isupper((unsigned char)c); }))
                out.words.push_back(a);
    }
    std::sort(out.words.begin(), out.words.end());
    return out;
}

uint32_t pack_input_route(unsigned route, bool enable, unsigned channel)
{
    return (route & 0xFF) << 16 | (enable ? 1u : 0u) << 8 | (channel & 0xFF);
}

std::vector<uint32_t> pack_output_route(const OutputRouteWords& r)
{
    return output_route_words(uint8_t(r.cpu), uint8_t(r.decimation), r.enable ? 1 : 0, uint8_t(r.channel),
                              uint16_t(r.length), uint8_t(r.timeslot), r.typecode, r.scale);
}

bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t& value, std::string& error)
{
    uint32_t w;
    if (!parse_word(text, w)) {
        error = std::string(what) + " '" + text + "' is not a number";
        return false;
    }
    value = text[0] == '-' ? int64_t(int32_t(w)) : int64_t(w);
    if (value < lo || value > hi) {
        error = std::string(what) + " " + text + " is out of range (" + std::to_string(lo) + ".." + std::to_string(hi) +
            ")";
        return false;
    }
    return true;
}

bool parse_real(const std::string& text, double lo, double hi, const char* what, double& value, std::string& error)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
        error = std::string(what) + " '" + text + "' is not a number";
        return false;
    }
    if (value < lo || value > hi) {
        std::ostringstream s;
        s << what << " " << text << " is out of range (" << lo << ".." << hi << ")";
        error = s.str();
        return false;
    }
    return true;
}

bool read_sample_file(const std::string& path, std::vector<uint32_t>& samples, std::string& error)
{
    samples.clear();
    if (!looks_like_sound_file(path))
        return read_text_samples(path, samples, error);
#if AUDIO_HAVE_SNDFILE
    std::vector<int32_t> pcm;
    int rate = 0;
    if (!read_wav_file(path, &pcm, &rate, &error)) {
        if (error.empty())
            error = "cannot read " + path;
        return false;
    }
    samples.assign(pcm.begin(), pcm.end());
    return true;
#else
    error = path + " is a sound file, and this build reads none (no libsndfile)";
    return false;
#endif
}

std::vector<uint32_t> lowpass_coefficients(double cutoffHz)
{
    const double fc = cutoffHz / kRateHz; // cycles per sample
    const int mid = kTaps / 2;
    double h[kTaps];
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
        const int n = k - mid;
        const double sinc = n == 0 ? 2.0 * fc : sine_turns(fc * n) / (kPi * n);
        const double turn = double(k) / (kTaps - 1);
        const double window = 0.42 - 0.5 * sine_turns(turn + 0.25) + 0.08 * sine_turns(2.0 * turn + 0.25);
        h[k] = sinc * window;
        sum += h[k];
    }
    std::vector<uint32_t> words(kTaps);
    for (int k = 0; k < kTaps; ++k) {
        // Unity gain at DC, and never a word beyond what Q1.31 holds.
        double q = std::round(h[k] / sum * 2147483648.0);
        q = std::min(std::max(q, -2147483648.0), 2147483647.0);
        words[size_t(k)] = uint32_t(int32_t(q));
    }
    return words;
}

int parse_stream(const std::string& text)
{
    if (text == "speaker")
        return MatrixModel::kSpeakerStream;
    if (text == "demod")
        return MatrixModel::kDemodStream;
    int64_t v;
    std::string ignored;
    if (!parse_number(text, 0, 63, "SLOT", v, ignored))
        return -1;
    return int(v);
}

std::string stream_name(int stream)
{
    if (stream == MatrixModel::kSpeakerStream)
        return "the speaker";
    if (stream == MatrixModel::kDemodStream)
        return "the demod output";
    return "timeslot " + std::to_string(stream);
}

std::vector<uint32_t> ramp_samples(uint64_t first, size_t n)
{
    std::vector<uint32_t> out(n);
    for (size_t k = 0; k < n; ++k)
        out[k] = uint32_t(first + k);
    return out;
}

std::vector<uint32_t> tone_samples(uint64_t first, size_t n)
{
    std::vector<uint32_t> out(n);
    for (size_t k = 0; k < n; ++k) {
        // 48 samples a period: the phase is exact for every sample number.
        const double turns = double((first + k) % 48) / 48.0;
        out[k] = uint32_t(int32_t(std::lround(0.5 * 2147483647.0 * sine_turns(turns))));
    }
    return out;
}
