#include "signal_design.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRateHz = 48000.0;
constexpr int kTaps = 35;

} // namespace

double sine_turns(double turns)
{
    // Down to one turn around zero, then a Taylor series: at |x| <= pi its 24th term is below 1e-17.
    double t = turns - double(int64_t(turns));
    if (t > 0.5)
        t -= 1.0;
    else if (t < -0.5)
        t += 1.0;
    const double x = 2.0 * kPi * t;
    const double x2 = x * x;
    double term = x;
    double sum = x;
    for (int n = 1; n < 24; ++n) {
        term *= -x2 / double((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

std::vector<uint32_t> lowpass_coefficients(double cutoffHz)
{
    const double fc = cutoffHz / kRateHz; // cycles per sample
    const int mid = kTaps / 2;
    double h[kTaps];
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
        const int n = k - mid;
        const double sinc = n == 0 ? 2.0 * fc : sine_turns(fc * n) / (kPi * n);
        const double turn = double(k) / (kTaps - 1);
        const double window = 0.42 - 0.5 * sine_turns(turn + 0.25) + 0.08 * sine_turns(2.0 * turn + 0.25);
        h[k] = sinc * window;
        sum += h[k];
    }
    std::vector<uint32_t> words(kTaps);
    for (int k = 0; k < kTaps; ++k) {
        // Unity gain at DC, and never a word beyond what Q1.31 holds.
        double q = std::round(h[k] / sum * 2147483648.0);
        q = std::min(std::max(q, -2147483648.0), 2147483647.0);
        words[size_t(k)] = uint32_t(int32_t(q));
    }
    return words;
}

std::vector<uint32_t> ramp_samples(uint64_t first, size_t n)
{
    std::vector<uint32_t> out(n);
    for (size_t k = 0; k < n; ++k)
        out[k] = uint32_t(first + k);
    return out;
}

std::vector<uint32_t> tone_samples(uint64_t first, size_t n)
{
    std::vector<uint32_t> out(n);
    for (size_t k = 0; k < n; ++k) {
        // 48 samples a period: the phase is exact for every sample number.
        const double turns = double((first + k) % 48) / 48.0;
        out[k] = uint32_t(int32_t(std::lround(0.5 * 2147483647.0 * sine_turns(turns))));
    }
    return out;
}
