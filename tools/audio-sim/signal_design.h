// Signals the simulator makes itself: a low-pass filter's coefficients and generated frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A 35-tap low-pass FIR: a windowed sinc (Blackman window) cut off at `cutoffHz` of 48 kHz, unity
// gain at DC, as signed Q1.31 coefficient words.
std::vector<uint32_t> lowpass_coefficients(double cutoffHz);

// sin(2 pi turns) from basic arithmetic: the same on every host, and free of the instructions that the
// C library's sin uses on some targets and their emulators lack.
double sine_turns(double turns);

// Generated frames: `n` samples starting at sample `first` of a slot's stream.
// A ramp counts samples (sample k is k); a tone is 1 kHz at half of full scale.
std::vector<uint32_t> ramp_samples(uint64_t first, size_t n);
std::vector<uint32_t> tone_samples(uint64_t first, size_t n);
