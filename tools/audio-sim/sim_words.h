// The simulator's own words (everything in a script that is not an audio command), and the pieces of
// them that need no running instrument: packing route words, reading sample files, a low-pass filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SimSession;
struct WordCall;

struct SimWord {
    const char* name;
    const char* usage; // the arguments, for help and completion (NAME: a register, WORD: any word, FILE)
    const char* help;  // one line
    int minArgs;
    int maxArgs; // -1: any number
    bool live;   // needs the live matrix (--live)
    bool (SimSession::*run)(const WordCall&);
};

// The one table of the simulator's words, and what each of them runs.
const std::vector<SimWord>& sim_words();
const SimWord* find_sim_word(const std::string& name);

// Every word a person may start a line with: audio command names and simulator words, sorted.
std::vector<std::string> completion_words();

// What may come next on a line whose complete words so far are `before` (the word being typed not
// among them): the words that fit there, sorted; `files` when a file name fits there.
struct Completion {
    std::vector<std::string> words;
    bool files = false;
};
Completion complete_after(const std::vector<std::string>& before);

// The words of AUD_INPUT_ROUTE and AUD_OUTPUT_ROUTE as the service reads them.
uint32_t pack_input_route(unsigned route, bool enable, unsigned channel);
struct OutputRouteWords {
    unsigned cpu = 0;
    unsigned decimation = 1;
    bool enable = true;
    unsigned channel = 0;
    unsigned length = 0;
    unsigned timeslot = 0;
    uint32_t typecode = 0;
    int32_t scale = 0;
};
std::vector<uint32_t> pack_output_route(const OutputRouteWords& r);

// A number argument within lo..hi (decimal, 0x hex, negative decimal); false with `error` set.
bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t& value,
                  std::string& error);
bool parse_real(const std::string& text, double lo, double hi, const char* what, double& value, std::string& error);

// Samples from a file: a sound file (WAV and others libsndfile reads, as 32-bit full scale) or a text
// file of numbers (decimal, 0x hex, negative decimal; separated by blanks, commas or new lines, '#'
// starting a comment). False with `error` set.
bool read_sample_file(const std::string& path, std::vector<uint32_t>& samples, std::string& error);

// A 35-tap low-pass FIR: a windowed sinc (Blackman window) cut off at `cutoffHz` of 48 kHz, unity
// gain at DC, as signed Q1.31 coefficient words.
std::vector<uint32_t> lowpass_coefficients(double cutoffHz);

// A stream to capture: a timeslot 0..63, "speaker" or "demod" (the codec outputs). -1 for none.
int parse_stream(const std::string& text);
std::string stream_name(int stream);

// sin(2 pi turns) from basic arithmetic: the same on every host, and free of the instructions that the
// C library's sin uses on some targets and their emulators lack.
double sine_turns(double turns);

// Generated frames: `n` samples starting at sample `first` of a slot's stream.
// A ramp counts samples (sample k is k); a tone is 1 kHz at half of full scale.
std::vector<uint32_t> ramp_samples(uint64_t first, size_t n);
std::vector<uint32_t> tone_samples(uint64_t first, size_t n);
