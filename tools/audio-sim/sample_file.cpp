/*
 * Loads samples as 32-bit words from either a sound file or a text file. The first four bytes of
 * the content, not the file's name, decide which reader runs; both fill the same vector and report
 * failure through `error`.
 */
#include "sample_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "script_line.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

bool looks_like_sound_file(const std::string& path)
{
    // A file that cannot be opened or has fewer than four bytes counts as text, so the text reader
    // is the one that reports an open failure.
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
        // Without a '#', find() returns npos and substr() keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            uint32_t v;
            if (!parse_word(w, v)) {
                error = path + " line " + std::to_string(lineno) + ": '" + w + "' is not a 32-bit number";
                return false;
            }
            // Numbers read before a bad word stay in `samples`, so its content means something
            // only when the result is true.
            samples.push_back(v);
        }
    }
    return true;
}

} // namespace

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
    // The conversion to unsigned keeps the bit pattern: a sample of -1 becomes 0xFFFFFFFF.
    samples.assign(pcm.begin(), pcm.end());
    return true;
#else
    error = path + " is a sound file, and this build reads none (no libsndfile)";
    return false;
#endif
}
