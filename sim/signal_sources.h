// Signal sources of the simulated instrument: sine tones (the function generator, the demodulated
// audio, the codec's analogue inputs) and the PN sequence of timeslot 28.
//
// Samples are signed 32-bit, full scale. Every generator is deterministic: the same settings and the
// same number of samples asked for give the same samples on every host.
#pragma once

#include <cstddef>
#include <cstdint>

// A sine tone: frequency in hertz (0 .. 24000, the Nyquist limit of 48 kHz) and level as a fraction of
// full scale (0 .. 1; 1 peaks at 2^31 - 1). Level 0 is silence.
struct Tone {
    double frequencyHz = 1000.0;
    double level = 0.5;
};

// A tone by direct digital synthesis: a 32-bit phase accumulator advanced by a fixed increment per
// sample. Changing the tone keeps the phase, so a change of frequency does not click.
class ToneGenerator {
public:
    static constexpr double kSampleRateHz = 48000.0;

    explicit ToneGenerator(const Tone& tone = Tone());

    // Out-of-range values are clamped to the ranges above (a NaN counts as 0).
    void set(const Tone& tone);
    const Tone& tone() const { return tone_; }

    // Sample k of the output is round(A * sin(2 pi * phase_k / 2^32)), half away from zero, with
    // A = level * (2^31 - 1) and phase_k = phase() + k * increment() (mod 2^32); the phase then moves on
    // by n increments. The sine is computed to within 1e-15, by basic arithmetic only.
    void generate(int32_t* out, size_t n);
    // Moves on by n samples without producing them.
    void skip(uint64_t n);

    uint32_t phase() const { return phase_; }
    void setPhase(uint32_t phase) { phase_ = phase; }
    // round(frequency * 2^32 / 48000): the frequency actually played is increment * 48000 / 2^32.
    uint32_t increment() const { return increment_; }

private:
    Tone tone_;
    uint32_t phase_ = 0;
    uint32_t increment_ = 0;
    double amplitude_ = 0.0;
};

// The PN15 sequence: a maximal-length sequence of period 2^15 - 1 from the recurrence
// a[n] = a[n-14] xor a[n-15] (polynomial x^15 + x^14 + 1), the register starting with all ones.
// One bit per sample: 1 plays +A, 0 plays -A, with A = level * (2^31 - 1).
class PnSequence {
public:
    static constexpr uint32_t kPeriod = 32767;

    explicit PnSequence(double level = 0.5);

    void setLevel(double level); // clamped to 0 .. 1
    double level() const { return level_; }

    void generate(int32_t* out, size_t n);
    void skip(uint64_t n);
    // Position within the period of the next sample.
    uint32_t position() const { return position_; }

    // Bit `index` (0 .. kPeriod - 1) of one period, the first being the register's first output.
    static bool bit(uint32_t index);

private:
    double level_ = 0.5;
    int32_t amplitude_ = 0;
    uint32_t position_ = 0;
};
