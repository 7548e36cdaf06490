#include "signal_sources.h"

#include <array>
#include <cmath>

namespace {

constexpr double kFullScale = 2147483647.0;
constexpr double kPhaseUnit = 4294967296.0; // one turn of the phase accumulator
constexpr double kRadiansPerUnit = 3.14159265358979323846264338327950288 / 2147483648.0;

// Taylor series on [0, pi/4], in Horner's form; the first term left out is below 1e-16 there.
double sin_series(double x, double x2)
{
    double p = -1.0 / 1307674368000.0; // -1/15!
    p = p * x2 + 1.0 / 6227020800.0;
    p = p * x2 - 1.0 / 39916800.0;
    p = p * x2 + 1.0 / 362880.0;
    p = p * x2 - 1.0 / 5040.0;
    p = p * x2 + 1.0 / 120.0;
    p = p * x2 - 1.0 / 6.0;
    p = p * x2 + 1.0;
    return x * p;
}

double cos_series(double x2)
{
    double p = 1.0 / 20922789888000.0; // 1/16!
    p = p * x2 - 1.0 / 87178291200.0;
    p = p * x2 + 1.0 / 479001600.0;
    p = p * x2 - 1.0 / 3628800.0;
    p = p * x2 + 1.0 / 40320.0;
    p = p * x2 - 1.0 / 720.0;
    p = p * x2 + 1.0 / 24.0;
    p = p * x2 - 1.0 / 2.0;
    return p * x2 + 1.0;
}

// sin(2 pi phase / 2^32) from basic arithmetic alone: the same on every host, faster than the C
// library's sin, and free of the instructions some emulated targets lack there. The phase's top two
// bits give the quadrant; within it the angle is folded to [0, pi/4].
double sine_of_phase(uint32_t phase)
{
    const uint32_t quarter = 1u << 30;
    uint32_t quadrant = phase >> 30;
    uint32_t r = phase & (quarter - 1);
    bool folded = r > quarter / 2;
    double x = double(folded ? quarter - r : r) * kRadiansPerUnit;
    double x2 = x * x;
    // Quadrants 0 and 2 follow the sine of the unfolded angle, 1 and 3 its cosine.
    double v = (((quadrant & 1) != 0) != folded) ? cos_series(x2) : sin_series(x, x2);
    return quadrant >= 2 ? -v : v;
}

double clamp(double v, double lo, double hi)
{
    if (!(v >= lo)) // also catches NaN
        return lo;
    return v > hi ? hi : v;
}

// One period of the sequence, computed once: the generator then only indexes it, so that any stretch
// of the sequence costs the same and skipping ahead is free.
const std::array<uint8_t, PnSequence::kPeriod>& pn_table()
{
    static const std::array<uint8_t, PnSequence::kPeriod> table = [] {
        std::array<uint8_t, PnSequence::kPeriod> t{};
        // Bit i of the register holds a[n-1-i]: bit 13 is a[n-14], bit 14 is a[n-15].
        uint32_t reg = 0x7FFF;
        for (uint32_t n = 0; n < PnSequence::kPeriod; ++n) {
            uint32_t next = ((reg >> 13) ^ (reg >> 14)) & 1u;
            reg = ((reg << 1) | next) & 0x7FFFu;
            t[n] = uint8_t(next);
        }
        return t;
    }();
    return table;
}

} // namespace

ToneGenerator::ToneGenerator(const Tone& tone) { set(tone); }

void ToneGenerator::set(const Tone& tone)
{
    tone_.frequencyHz = clamp(tone.frequencyHz, 0.0, kSampleRateHz / 2);
    tone_.level = clamp(tone.level, 0.0, 1.0);
    double inc = std::floor(tone_.frequencyHz * kPhaseUnit / kSampleRateHz + 0.5);
    // 24 kHz is exactly half a turn per sample, well inside the accumulator's range.
    increment_ = uint32_t(inc);
    amplitude_ = tone_.level * kFullScale;
}

void ToneGenerator::generate(int32_t* out, size_t n)
{
    if (amplitude_ == 0.0) {
        for (size_t k = 0; k < n; ++k)
            out[k] = 0;
        skip(n);
        return;
    }
    uint32_t phase = phase_;
    for (size_t k = 0; k < n; ++k) {
        double v = amplitude_ * sine_of_phase(phase);
        // Half away from zero: adding 0.5 is exact at this size, the conversion truncates, and
        // |v| <= 2^31 - 1 since the sine never exceeds 1 in size.
        out[k] = int32_t(v < 0 ? v - 0.5 : v + 0.5);
        phase += increment_;
    }
    phase_ = phase;
}

void ToneGenerator::skip(uint64_t n) { phase_ += uint32_t(n * uint64_t(increment_)); }

PnSequence::PnSequence(double level) { setLevel(level); }

void PnSequence::setLevel(double level)
{
    level_ = clamp(level, 0.0, 1.0);
    amplitude_ = int32_t(std::lround(level_ * kFullScale));
}

void PnSequence::generate(int32_t* out, size_t n)
{
    const auto& table = pn_table();
    uint32_t pos = position_;
    for (size_t k = 0; k < n; ++k) {
        out[k] = table[pos] ? amplitude_ : -amplitude_;
        if (++pos == kPeriod)
            pos = 0;
    }
    position_ = pos;
}

void PnSequence::skip(uint64_t n) { position_ = uint32_t((position_ + n % kPeriod) % kPeriod); }

bool PnSequence::bit(uint32_t index) { return pn_table()[index % kPeriod] != 0; }
