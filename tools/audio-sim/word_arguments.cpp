/*
 * Turns the text of word arguments into numbers and stream ids, and ids back into phrases for
 * messages. Failures come back as false with a message or as -1, and stream parsing relies on the
 * integer parser for its range check.
 */
#include "word_arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "audio.h"
#include "matrix_model.h"
#include "script_line.h"

bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t& value, std::string& error)
{
    uint32_t w;
    if (!parse_word(text, w)) {
        error = std::string(what) + " '" + text + "' is not a number";
        return false;
    }
    // The leading '-' decides how the 32 bits are read: 0xFFFFFFFF becomes -1 after a minus sign
    // and 4294967295 without one. An out-of-range number is still stored, so callers must look at
    // the result first.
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
    // strtod reports overflow only through errno, so a stale value has to be cleared first.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // Trailing text ("1.5x") stops end early, and isfinite turns away "inf" and "nan", which
    // strtod accepts.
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

int parse_stream(const std::string& text)
{
    if (text == "speaker")
        return MatrixModel::kSpeakerStream;
    if (text == "demod")
        return MatrixModel::kDemodStream;
    int64_t v;
    std::string ignored;
    // The timeslots an output route can take: what route and audioctl --slot take.
    if (!parse_number(text, 0, OUTROUTE_TIMESLOTS - 1, "SLOT", v, ignored))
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
