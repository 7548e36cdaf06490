// The "levels" request of the simulator: what every timeslot and both codec outputs carry, from the live
// matrix itself, so that a meter needs no output route of its own (one would take a channel, and could
// evict a person's route).
#pragma once

#include <string>

#include "live_matrix.h"

// JSON: "frames" (computed since the matrix started), "window_ms" (the span measured), "timeslots"
// (64 entries: timeslot, peak_dbfs, rms_dbfs; null for silence), "speaker" and "demod" ({peak_dbfs,
// rms_dbfs}).
std::string stream_levels_json(const LiveMatrix::Levels& levels);
