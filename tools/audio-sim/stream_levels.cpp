/*
 * Turns the matrix's measured peak and RMS fractions of full scale into a JSON answer in decibels,
 * with null standing for silence.
 */
#include "stream_levels.h"

#include <cmath>

namespace {

// The negated comparison also sends NaN to null, along with zero and negatives, so the logarithm
// sees only positive values.
Json dbfs(double fraction)
{
    // Below a 32-bit sample's least step there is nothing to show but silence.
    if (!(fraction > 0x1p-31))
        return nullptr;
    // Scaling by 200 rather than 20 keeps one decimal: 0.5 gives -60.2, rounded to -60, hence -6.0
    // dB.
    return std::round(200.0 * std::log10(fraction)) / 10.0;
}

Json level(const LiveMatrix::StreamLevel& l) { return {{"peak_dbfs", dbfs(l.peak)}, {"rms_dbfs", dbfs(l.rms)}}; }

} // namespace

Json stream_levels_answer(const LiveMatrix::Levels& levels)
{
    Json slots = Json::array();
    for (int s = 0; s < MatrixModel::kSlots; ++s) {
        slots.push_back(
            {{"timeslot", s}, {"peak_dbfs", dbfs(levels.streams[s].peak)}, {"rms_dbfs", dbfs(levels.streams[s].rms)}});
    }
    return Json{
        {"frames", levels.frames},
        {"window_ms", LiveMatrix::kLevelFrames * MatrixModel::kFrameSamples * 1000 / MatrixModel::kSampleRateHz},
        {"timeslots", slots},
        {"speaker", level(levels.streams[MatrixModel::kSpeakerStream])},
        {"demod", level(levels.streams[MatrixModel::kDemodStream])},
    };
}
