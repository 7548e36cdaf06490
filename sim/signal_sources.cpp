#include "signal_sources.h"

#include <array>
#include <cmath>

namespace {

constexpr double kFullScale = 2147483647.0;
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPhaseUnit = 4294967296.0; // one turn of the phase accumulator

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
    const double radiansPerUnit = kTwoPi / kPhaseUnit;
    uint32_t phase = phase_;
    for (size_t k = 0; k < n; ++k) {
        // |A * sin| <= 2^31 - 1, so the rounded value always fits.
        out[k] = int32_t(std::lround(amplitude_ * std::sin(double(phase) * radiansPerUnit)));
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
