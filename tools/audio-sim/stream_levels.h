// The "levels" request of the simulator: what every timeslot and both codec outputs carry, from the live
// matrix itself, so that a meter needs no output route of its own (one would take a channel, and could
// evict a person's route).
#pragma once

#include "live_matrix.h"
#include "sim_answers.h"

// {"frames" (computed since the matrix started), "window_ms" (the span measured), "timeslots"
// (64 entries: timeslot, peak_dbfs, rms_dbfs; null for silence), "speaker" and "demod" ({peak_dbfs,
// rms_dbfs}).
Json stream_levels_answer(const LiveMatrix::Levels& levels);
