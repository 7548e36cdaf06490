#include "stream_levels.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

nlohmann::json dbfs(double fraction)
{
    // Below a 32-bit sample's least step there is nothing to show but silence.
    if (!(fraction > 0x1p-31))
        return nullptr;
    return std::round(200.0 * std::log10(fraction)) / 10.0;
}

nlohmann::json level(const LiveMatrix::StreamLevel& l)
{
    return {{"peak_dbfs", dbfs(l.peak)}, {"rms_dbfs", dbfs(l.rms)}};
}

} // namespace

std::string stream_levels_json(const LiveMatrix::Levels& levels)
{
    nlohmann::json slots = nlohmann::json::array();
    for (int s = 0; s < MatrixModel::kSlots; ++s) {
        nlohmann::json one = level(levels.streams[s]);
        one["timeslot"] = s;
        slots.push_back(one);
    }
    const nlohmann::json doc = {
        {"frames", levels.frames},
        {"window_ms", LiveMatrix::kLevelFrames * MatrixModel::kFrameSamples * 1000 / MatrixModel::kSampleRateHz},
        {"timeslots", slots},
        {"speaker", level(levels.streams[MatrixModel::kSpeakerStream])},
        {"demod", level(levels.streams[MatrixModel::kDemodStream])},
    };
    return doc.dump();
}
