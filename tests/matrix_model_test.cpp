// The signal model of the FPGA audio matrix, frame by frame, and the live run that follows the
// register bank.

#include "matrix_model.h"

#include "live_matrix.h"
#include "signal_sources.h"

#include "instrument_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int N = MatrixModel::kFrameSamples;
constexpr int kWaitMs = 20000;

std::vector<int32_t> frameOf(const int32_t* p) { return std::vector<int32_t>(p, p + N); }

std::vector<uint8_t> bigEndian(const std::vector<int32_t>& samples)
{
    std::vector<uint8_t> b;
    for (int32_t s : samples) {
        uint32_t u = uint32_t(s);
        b.push_back(uint8_t(u >> 24));
        b.push_back(uint8_t(u >> 16));
        b.push_back(uint8_t(u >> 8));
        b.push_back(uint8_t(u));
    }
    return b;
}

std::vector<int32_t> ramp(size_t n, int32_t from, int32_t step = 1)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = from + int32_t(i) * step;
    return v;
}

std::vector<int32_t> tone(const Tone& t, size_t n, uint64_t skip = 0)
{
    ToneGenerator g(t);
    g.skip(skip);
    std::vector<int32_t> v(n);
    g.generate(v.data(), n);
    return v;
}

// Every source silent, the codec as the service leaves it, input routes without a jitter buffer.
void quiet(MatrixModel& m)
{
    m.setRegisters(MatrixRegisters::serviceDefaults());
    for (int s = 0; s < MatrixModel::kSlots; ++s)
        m.setTone(s, Tone{1000.0, 0.0});
    for (int i = 0; i < 4; ++i)
        m.setInputSignal(AnalogInput(i), Tone{1000.0, 0.0});
    m.setPnLevel(0.0);
    m.setJitterSamples(0);
}

void push(MatrixModel& m, int route, const std::vector<int32_t>& samples)
{
    std::vector<uint8_t> b = bigEndian(samples);
    m.pushRoute(route, b.data(), b.size());
}

// The next `frames` frames of stream `id`.
std::vector<int32_t> run(MatrixModel& m, int id, int frames)
{
    std::vector<int32_t> out;
    for (int f = 0; f < frames; ++f) {
        m.step();
        out.insert(out.end(), m.stream(id), m.stream(id) + N);
    }
    return out;
}

class Model : public ::testing::Test {
protected:
    Model() { quiet(m); }

    MatrixRegisters& regs() { return m.registers(); }
    void push(int route, const std::vector<int32_t>& samples) { ::push(m, route, samples); }
    std::vector<int32_t> run(int id, int frames) { return ::run(m, id, frames); }

    MatrixModel m;
};

// ---------------------------------------------------------------------------------------------------
// Filters

TEST_F(Model, ImpulseThroughFilterGivesTheCoefficientsBack)
{
    // Q1.31: an impulse of -1.0 (INT32_MIN) returns each coefficient negated, exactly; an impulse of
    // the largest positive sample (1 - 2^-31) returns each coefficient below 0.5 in size unchanged.
    std::vector<int32_t> c(35);
    for (int k = 0; k < 35; ++k)
        c[size_t(k)] = (k % 2 ? -1 : 1) * (0x3FFFFFFF - k * 0x01234567);
    c[0] = INT32_MIN + 1; // almost -1.0: the positive impulse gives c + 1, as c * (1 - 2^-31) rounds

    struct Case {
        int32_t impulse;
        int at; // sample of the frame: late ones make the response cross into the next frame
    } cases[] = {{INT32_MIN, 0}, {INT32_MIN, 370}, {INT32_MAX, 10}, {INT32_MAX, 383}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "impulse " << tc.impulse << " at " << tc.at);
        MatrixModel model;
        quiet(model);
        for (int k = 0; k < 35; ++k)
            model.registers().coef[3][k] = c[size_t(k)];
        model.registers().filt_src[3] = 1; // input route 1
        std::vector<int32_t> in(size_t(3 * N), 0);
        in[size_t(tc.at)] = tc.impulse;
        ::push(model, 1, in);
        std::vector<int32_t> out = ::run(model, MatrixModel::kFirstFilterSlot + 3, 3);
        for (int n = 0; n < 3 * N; ++n) {
            int k = n - tc.at;
            int32_t want = 0;
            if (k >= 0 && k < 35)
                want = tc.impulse == INT32_MIN ? -c[size_t(k)] : (k == 0 ? c[0] + 1 : c[size_t(k)]);
            ASSERT_EQ(out[size_t(n)], want) << "sample " << n;
        }
    }
}

TEST_F(Model, FilterRoundsToNearestAndSaturates)
{
    struct Case {
        int32_t coef0, coef1;
        int32_t x;           // every input sample
        int32_t steady;      // output once both taps see x
    } cases[] = {
        {1, 0, 1 << 30, 1},                        // 0.5 LSB: ties go up
        {1, 0, -(1 << 30), 0},                     // -0.5 LSB: ties go up
        {3, 0, 1 << 30, 2},                        // 1.5 LSB
        {0x40000000, 0x40000000, 1000, 1000},      // 0.5 + 0.5
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, // almost 2.0: saturates
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN}, // almost -2.0: saturates
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.coef0 << "," << tc.coef1 << " x " << tc.x);
        regs().coef[0][0] = tc.coef0;
        regs().coef[0][1] = tc.coef1;
        regs().filt_src[0] = 2;
        m.clearRoute(2);
        push(2, std::vector<int32_t>(size_t(N), tc.x));
        m.step();
        EXPECT_EQ(m.slot(15)[5], tc.steady);
        regs().filt_src[0] = 63; // back to rest for the next case
        m.step();
    }
}

TEST_F(Model, FilterWithoutSourceIsSilentAndStartsAgainFromRest)
{
    regs().coef[5][0] = INT32_MIN;
    regs().coef[5][34] = INT32_MIN;
    regs().filt_src[5] = 0;
    push(0, ramp(size_t(N), 1000));
    m.step();
    EXPECT_EQ(m.slot(20)[0], -1000);

    // Source gone: silence at once, also where the last input's echo through tap 34 would fall.
    regs().filt_src[5] = 63;
    push(0, ramp(size_t(N), 5000));
    m.step();
    EXPECT_EQ(frameOf(m.slot(20)), std::vector<int32_t>(size_t(N), 0));

    // A new source: no echo of the old input through tap 34.
    regs().filt_src[5] = 0;
    m.step();
    EXPECT_EQ(m.slot(20)[0], 0); // route 0 ran dry
    push(0, ramp(size_t(N), 7));
    m.step();
    EXPECT_EQ(m.slot(20)[0], -7);
    EXPECT_EQ(m.slot(20)[33], -(7 + 33));
    EXPECT_EQ(m.slot(20)[34], -(7 + 34) - 7); // tap 34 sees only this input

    // Slot 63 and a source above it are both "none".
    regs().coef[6][0] = INT32_MIN;
    regs().filt_src[6] = 200;
    push(0, ramp(size_t(N), 1));
    m.step();
    EXPECT_EQ(frameOf(m.slot(21)), std::vector<int32_t>(size_t(N), 0));
}

TEST_F(Model, BlocksComputedLaterAreReadOneFrameLate)
{
    // Filters that negate their input (-1.0 at tap 0): chained, the sign shows each hop.
    for (int f = 0; f < 12; ++f)
        regs().coef[f][0] = INT32_MIN;
    regs().filt_src[0] = 0;  // filter 0 <- input route 0
    regs().filt_src[1] = 15; // filter 1 <- filter 0: computed before it, same frame
    regs().filt_src[4] = 17; // filter 4 <- filter 2: lower number, same frame
    regs().filt_src[2] = 18; // filter 2 <- filter 3: computed after it, one frame late
    regs().filt_src[3] = 16; // filter 3 <- filter 1
    regs().filt_src[5] = 36; // filter 5 <- summing block 0: one frame late
    regs().sum_reg[0][0] = 1u << 0;

    push(0, ramp(size_t(2 * N), 1));
    m.step();
    EXPECT_EQ(m.slot(15)[0], -1);
    EXPECT_EQ(m.slot(16)[0], 1);
    EXPECT_EQ(m.slot(18)[0], -1);
    EXPECT_EQ(m.slot(17)[0], 0); // filter 3's first frame arrives next frame
    EXPECT_EQ(m.slot(19)[0], 0);
    EXPECT_EQ(m.slot(20)[0], 0);
    EXPECT_EQ(m.slot(36)[0], 1);
    m.step();
    EXPECT_EQ(m.slot(15)[0], -(1 + N));
    EXPECT_EQ(m.slot(17)[0], 1); // filter 3's previous frame (-1) negated
    EXPECT_EQ(m.slot(19)[0], -1);
    EXPECT_EQ(m.slot(20)[0], -1); // summing block's previous frame
    EXPECT_EQ(m.slot(36)[0], 1 + N);
}

TEST_F(Model, FilterOfItsOwnOutputFeedsBackAFrameLate)
{
    regs().coef[0][0] = 0x40000000; // 0.5
    regs().filt_src[0] = 15;
    m.step();
    EXPECT_EQ(m.slot(15)[0], 0);
    regs().filt_src[0] = 0;
    push(0, std::vector<int32_t>(size_t(N), 1 << 20));
    m.step();
    EXPECT_EQ(m.slot(15)[0], 1 << 19);
    regs().filt_src[0] = 15;
    m.step();
    EXPECT_EQ(m.slot(15)[0], 1 << 18);
    m.step();
    EXPECT_EQ(m.slot(15)[0], 1 << 17);
}

// ---------------------------------------------------------------------------------------------------
// Summing blocks

TEST_F(Model, SumOfTwoTonesScaledByGain)
{
    const Tone a{440.0, 0.3};
    const Tone b{1250.0, 0.2};
    m.setTone(4, a);
    m.setTone(9, b);
    regs().sum_reg[2][0] = (1u << 4) | (1u << 9);
    std::vector<int32_t> ta = tone(a, size_t(4 * N));
    std::vector<int32_t> tb = tone(b, size_t(4 * N));
    const uint32_t gains[] = {0, 1, 2, 7};
    for (int f = 0; f < 4; ++f) {
        uint32_t g = gains[f];
        SCOPED_TRACE(testing::Message() << "gain " << g);
        regs().sum_gain[2] = g;
        m.step();
        const int32_t* out = m.slot(38);
        for (int n = 0; n < N; ++n) {
            int64_t sum = int64_t(ta[size_t(f * N + n)]) + tb[size_t(f * N + n)];
            int64_t scaled = sum * (int64_t(1) << g);
            int32_t want = scaled > INT32_MAX ? INT32_MAX : scaled < INT32_MIN ? INT32_MIN : int32_t(scaled);
            ASSERT_EQ(out[n], want) << "sample " << n;
        }
    }
}

