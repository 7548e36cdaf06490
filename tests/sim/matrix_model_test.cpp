// The signal model of the FPGA audio matrix, frame by frame, and the live run that follows the
// register bank.

#include "matrix_model.h"

#include "live_matrix.h"
#include "signal_sources.h"

#include "instrument_fixture.h"
#include "live_steps.h"
#include "nlsock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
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
        v[i] = int32_t(uint32_t(from) + uint32_t(i) * uint32_t(step)); // wraps, as a sample pattern may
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
        int32_t x;      // every input sample
        int32_t steady; // output once both taps see x
    } cases[] = {
        {1, 0, 1 << 30, 1},                           // 0.5 LSB: ties go up
        {1, 0, -(1 << 30), 0},                        // -0.5 LSB: ties go up
        {3, 0, 1 << 30, 2},                           // 1.5 LSB
        {0x40000000, 0x40000000, 1000, 1000},         // 0.5 + 0.5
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

TEST_F(Model, MembershipBitsNameTheSlots)
{
    // Routes 0..3 carry 1, 2, 4, 8; filters 0..2 (slots 15..17) negate routes 0..2: -1, -2, -4.
    struct Case {
        uint32_t reg0, reg1, reg2;
        int32_t want;
    } cases[] = {
        {0x0001, 0, 0, 1},
        {0x000F, 0, 0, 15},
        {0x10000 | 0x0002, 0, 0, 2},          // bit 16 of register 0 is not slot 16
        {0, 0x0001, 0, -2},                   // slot 16: bit 0 of register 1
        {0, 0x0002, 0, -4},                   // slot 17: bit 1 of register 1
        {0, 0x10000, 0, 0},                   // bit 16 of register 1 is not slot 32
        {0, 0, 0x00F0, 0},                    // slots 36..39 are never members
        {0x0005, 0x0003, 0, 1 + 4 - 2 - 4},   // routes 0, 2, filters 1, 2
        {0x8000 | 0x0001, 0x8000, 0x000F, 0}, // slot 0 and filter 0 (slot 15); 31 and 32..35 are silent
    };
    for (int f = 0; f < 3; ++f) {
        regs().filt_src[f] = uint32_t(f);
        regs().coef[f][0] = INT32_MIN;
    }
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << tc.reg0 << " " << tc.reg1 << " " << tc.reg2);
        regs().sum_reg[1][0] = tc.reg0;
        regs().sum_reg[1][1] = tc.reg1;
        regs().sum_reg[1][2] = tc.reg2;
        for (int r = 0; r < 4; ++r) {
            m.clearRoute(r);
            push(r, std::vector<int32_t>(size_t(N), 1 << r));
        }
        m.step();
        EXPECT_EQ(m.slot(37)[200], tc.want);
    }
}

TEST_F(Model, SumSaturatesAtFullScale)
{
    push(0, std::vector<int32_t>(size_t(N), INT32_MAX));
    push(1, std::vector<int32_t>(size_t(N), INT32_MAX));
    push(2, std::vector<int32_t>(size_t(N), INT32_MIN));
    push(3, std::vector<int32_t>(size_t(N), INT32_MIN));
    regs().sum_reg[0][0] = 0x3; // two positive full scales
    regs().sum_reg[1][0] = 0xC; // two negative full scales
    regs().sum_reg[2][0] = 0x5; // cancel out
    regs().sum_reg[3][0] = 0x7; // saturated only at the end, not after the first two members
    m.step();
    EXPECT_EQ(m.slot(36)[0], INT32_MAX);
    EXPECT_EQ(m.slot(37)[0], INT32_MIN);
    EXPECT_EQ(m.slot(38)[0], -1);
    EXPECT_EQ(m.slot(39)[0], INT32_MAX - 1);
}

// ---------------------------------------------------------------------------------------------------
// Codec outputs

int32_t expectScaled(int32_t x, double db)
{
    double v = double(x) * std::pow(10.0, db / 20.0);
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(std::llround(v));
}

TEST_F(Model, SpeakerAndDemodFollowMuteAndVolume)
{
    struct Case {
        uint32_t mstr, lno, pcm;
        bool spkMuted;
        double spkDb;
        bool demMuted;
        double demDb;
    } cases[] = {
        {0x0000, 0x0000, 0x0808, false, 0.0, false, 0.0},
        {0x8000, 0x0000, 0x0808, true, 0, false, 0.0}, // speaker off
        {0x0000, 0x8000, 0x0808, false, 0.0, true, 0}, // demod off
        {0x8000 | 0x0300, 0x0000, 0x0808, true, 0, false, 0.0},
        {0x0400, 0x0000, 0x0808, false, -6.0, false, 0.0}, // volume 4: 6 dB down
        {0x0004, 0x0000, 0x0808, false, 0.0, false, 0.0},  // bits 4..0 of mstr_vol: not the speaker's
        {0x0000, 0x0005, 0x0808, false, 0.0, false, -7.5}, // demod level 5
        {0x0000, 0x0500, 0x0808, false, 0.0, false, 0.0},  // bits 12..8 of lno_vol: not the demod's
        {0x1F00, 0x001F, 0x0808, false, -46.5, false, -46.5},
        {0x0000, 0x0000, 0x0508, false, 4.5, false, 0.0},  // speaker gain 3
        {0x0000, 0x0000, 0x0800, false, 0.0, false, 12.0}, // demod gain 8: saturates the loud tone
        {0x0200, 0x0002, 0x0000, false, 9.0, false, 9.0},  // gain 8 and 2 steps down
        {0x0000, 0x0000, 0x8808, true, 0, true, 0},        // PCM muted
    };
    const Tone spk{700.0, 0.5};
    const Tone dem{300.0, 0.9};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mstr " << tc.mstr << " lno " << tc.lno << " pcm " << tc.pcm);
        MatrixModel model;
        quiet(model);
        model.setTone(6, spk);
        model.setTone(27, dem);
        model.registers().out_slot1 = 6;
        model.registers().out_slot2 = 27;
        model.registers().mstr_vol = tc.mstr;
        model.registers().lno_vol = tc.lno;
        model.registers().pcm_vol = tc.pcm;
        model.step();
        model.step();
        std::vector<int32_t> s = tone(spk, size_t(N), uint64_t(N));
        std::vector<int32_t> d = tone(dem, size_t(N), uint64_t(N));
        for (int n = 0; n < N; ++n) {
            ASSERT_EQ(model.speaker()[n], tc.spkMuted ? 0 : expectScaled(s[size_t(n)], tc.spkDb)) << n;
            ASSERT_EQ(model.demod()[n], tc.demMuted ? 0 : expectScaled(d[size_t(n)], tc.demDb)) << n;
        }
    }
}

TEST_F(Model, SpeakerPlaysTheSlotItsRegisterNamesNow)
{
    m.setTone(4, Tone{500.0, 0.3});
    m.setTone(5, Tone{900.0, 0.3});
    const uint32_t slots[] = {4, 5, 36, 63, 64, 0xFFFFFFFF, 4};
    regs().sum_reg[0][0] = 1u << 5;
    regs().sum_gain[0] = 1;
    for (uint32_t s : slots) {
        SCOPED_TRACE(testing::Message() << "out_slot1 " << s);
        regs().out_slot1 = s;
        regs().out_slot2 = s;
        m.step();
        std::vector<int32_t> want(size_t(N), 0);
        if (s < 63)
            want = frameOf(m.slot(int(s)));
        EXPECT_EQ(frameOf(m.speaker()), want);
        EXPECT_EQ(frameOf(m.demod()), want);
    }
}

// ---------------------------------------------------------------------------------------------------
// Input routes

TEST_F(Model, RouteDatagramsComeOutOfSlots0To3SampleForSample)
{
    const size_t sizes[] = {1, 100, 383, 500, 8192, 7};
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(testing::Message() << "route " << r);
        MatrixModel model;
        quiet(model);
        std::vector<int32_t> all;
        int32_t next = int32_t(0x81234567u) + r;
        for (size_t n : sizes) {
            std::vector<int32_t> block = ramp(n, next, 0x01010101);
            next = int32_t(uint32_t(next) + uint32_t(n) * 0x01010101u);
            ::push(model, r, block);
            all.insert(all.end(), block.begin(), block.end());
        }
        int frames = int(all.size() / N) + 2;
        std::vector<int32_t> out;
        for (int f = 0; f < frames; ++f) {
            model.step();
            out.insert(out.end(), model.slot(r), model.slot(r) + N);
            for (int other = 0; other < 4; ++other) {
                if (other != r) {
                    ASSERT_EQ(frameOf(model.slot(other)), std::vector<int32_t>(size_t(N), 0));
                }
            }
        }
        std::vector<int32_t> want = all;
        want.resize(out.size(), 0);
        EXPECT_EQ(out, want);
    }
}

TEST_F(Model, RouteSamplesAreBigEndianWords)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE, 0xAA, 0xBB, 0xCC};
    m.pushRoute(3, bytes, sizeof bytes); // the 3 trailing bytes are no sample
    m.pushRoute(4, bytes, sizeof bytes); // no route 4
    m.pushRoute(-1, bytes, sizeof bytes);
    m.step();
    EXPECT_EQ(m.slot(3)[0], 0x12345678);
    EXPECT_EQ(m.slot(3)[1], INT32_MIN + 1);
    EXPECT_EQ(m.slot(3)[2], -2);
    EXPECT_EQ(m.slot(3)[3], 0);
    EXPECT_EQ(m.routeFill(3), 0u);
    EXPECT_EQ(frameOf(m.slot(4)), std::vector<int32_t>(size_t(N), 0));
}

TEST_F(Model, JitterBufferFillsUpThenPlaysWithoutGaps)
{
    m.setJitterSamples(2 * N);
    std::vector<int32_t> sent;
    std::vector<int32_t> out;
    int32_t next = 1;
    // A client at real-time pace: a frame's worth in blocks of 96 between frames, for ten frames.
    for (int f = 0; f < 10; ++f) {
        for (int b = 0; b < 4; ++b) {
            std::vector<int32_t> block = ramp(96, next);
            next += 96;
            push(0, block);
            sent.insert(sent.end(), block.begin(), block.end());
        }
        m.step();
        out.insert(out.end(), m.slot(0), m.slot(0) + N);
    }
    for (int f = 0; f < 3; ++f) {
        m.step();
        out.insert(out.end(), m.slot(0), m.slot(0) + N);
    }
    std::vector<int32_t> want(size_t(N), 0); // one frame to fill the buffer
    want.insert(want.end(), sent.begin(), sent.end());
    want.resize(out.size(), 0);
    EXPECT_EQ(out, want);
}

TEST_F(Model, ShortBurstPlaysOnceNothingMoreArrives)
{
    m.setJitterSamples(2 * N);
    push(2, ramp(100, 50));
    m.step();
    EXPECT_EQ(m.slot(2)[0], 0); // it may be the start of a stream: wait for more
    m.step();
    std::vector<int32_t> want = ramp(100, 50);
    want.resize(size_t(N), 0);
    EXPECT_EQ(frameOf(m.slot(2)), want);
}

TEST_F(Model, RunningDryFillsUpAgainBeforePlayingOn)
{
    m.setJitterSamples(N);
    push(1, ramp(size_t(N + 10), 1));
    m.step();
    EXPECT_EQ(frameOf(m.slot(1)), ramp(size_t(N), 1));
    push(1, ramp(10, 1000)); // 20 waiting: less than a frame
    m.step();
    std::vector<int32_t> want = ramp(10, N + 1);
    std::vector<int32_t> tail = ramp(10, 1000);
    want.insert(want.end(), tail.begin(), tail.end());
    want.resize(size_t(N), 0);
    EXPECT_EQ(frameOf(m.slot(1)), want);
    push(1, ramp(300, 2000)); // below the jitter depth, and data keeps coming
    m.step();
    EXPECT_EQ(m.slot(1)[0], 0);
    push(1, ramp(300, 3000));
    m.step();
    EXPECT_EQ(m.slot(1)[0], 2000);
    EXPECT_EQ(m.slot(1)[300], 3000);
}

TEST_F(Model, RouteDropsWhatItCannotHold)
{
    std::vector<uint8_t> big(4 * (MatrixModel::kRouteCapacity - 5), 0x01);
    m.pushRoute(0, big.data(), big.size());
    std::vector<uint8_t> more(4 * 12, 0x02);
    m.pushRoute(0, more.data(), more.size());
    EXPECT_EQ(m.routeFill(0), MatrixModel::kRouteCapacity);
    EXPECT_EQ(m.routeDropped(0), 7u);
    m.step();
    EXPECT_EQ(m.slot(0)[0], 0x01010101);
    EXPECT_EQ(m.routeFill(0), MatrixModel::kRouteCapacity - N);
}

// ---------------------------------------------------------------------------------------------------
// Record channels

TEST_F(Model, RecordSelectPicksTheInput)
{
    const Tone in[4] = {{300.0, 0.4}, {700.0, 0.3}, {1100.0, 0.2}, {1900.0, 0.1}}; // mic, aux1, aux2, phone
    enum { Mic, Aux1, Aux2, Phone, None };
    struct Case {
        uint32_t first, second; // rec_sel of frame 0 and frame 1
        int left, right;        // what frame 1 records on slots 10 and 11
    } cases[] = {
        {0x0000, 0x0000, Mic, Mic},   {0x0000, 0x0303, Aux1, Aux2}, {0x0000, 0x0707, Phone, Phone},
        {0x0707, 0x0300, Aux1, Mic},  {0x0303, 0x0007, Mic, Phone}, {0x0000, 0x0104, None, None},
        {0x0000, 0x0503, None, Aux2}, {0x0000, 0x0602, None, None}, {0x0000, 0xF8F8, Mic, Mic}, // only 3 bits count
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "rec_sel " << tc.first << " then " << tc.second);
        MatrixModel model;
        quiet(model);
        for (int i = 0; i < 4; ++i)
            model.setInputSignal(AnalogInput(i), in[i]);
        model.registers().rec_sel = tc.first;
        model.step();
        model.registers().rec_sel = tc.second;
        model.step();
        // Inputs run on whether recorded or not: frame 1 holds their samples 384..767.
        std::vector<int32_t> silence(size_t(N), 0);
        EXPECT_EQ(frameOf(model.slot(10)), tc.left == None ? silence : tone(in[tc.left], size_t(N), uint64_t(N)));
        EXPECT_EQ(frameOf(model.slot(11)), tc.right == None ? silence : tone(in[tc.right], size_t(N), uint64_t(N)));
    }
}

TEST_F(Model, RecordGainAndMicrophoneBoost)
{
    const Tone mic{300.0, 0.04};
    const Tone phone{1900.0, 0.05};
    struct Case {
        uint32_t rec_gain, mic_vol;
        bool muted;
        double leftDb, rightDb; // slot 10 records the microphone, slot 11 the phone
    } cases[] = {
        {0x0000, 0x8000, false, 0.0, 0.0},  {0x0400, 0x8000, false, 6.0, 0.0},
        {0x000F, 0x8000, false, 0.0, 22.5}, {0x0F0F, 0x8040, false, 42.5, 22.5}, // 20 dB boost on the mic only
        {0x0000, 0x0040, false, 20.0, 0.0}, {0x8000, 0x8000, true, 0, 0},
        {0x8A0A, 0x8040, true, 0, 0},       {0x7070 | 0x0201, 0x8000, false, 3.0, 1.5}, // 4-bit fields
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "rec_gain " << tc.rec_gain << " mic_vol " << tc.mic_vol);
        MatrixModel model;
        quiet(model);
        model.setInputSignal(AnalogInput::Mic, mic);
        model.setInputSignal(AnalogInput::Phone, phone);
        model.registers().rec_sel = 0x0007;
        model.registers().rec_gain = tc.rec_gain;
        model.registers().mic_vol = tc.mic_vol;
        model.step();
        std::vector<int32_t> l = tone(mic, size_t(N));
        std::vector<int32_t> r = tone(phone, size_t(N));
        for (int n = 0; n < N; ++n) {
            ASSERT_EQ(model.slot(10)[n], tc.muted ? 0 : expectScaled(l[size_t(n)], tc.leftDb)) << n;
            ASSERT_EQ(model.slot(11)[n], tc.muted ? 0 : expectScaled(r[size_t(n)], tc.rightDb)) << n;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Time stamps, tones, PN sequence

TEST(MatrixTime, FramesCarryTheSampleClockInRouteUnits)
{
    EXPECT_EQ(MatrixModel::timeOffset(1), 1041u);
    EXPECT_EQ(MatrixModel::timeOffset(36), 37500u);
    EXPECT_EQ(MatrixModel::timeOffset(384), 400003u);
    MatrixModel m;
    struct Case {
        uint32_t base;
        uint64_t frame;
        uint32_t want;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 400003},
        {0, 20000, 3705095203u}, // 8000062499 modulo 2^32: not 20000 * T(384)
        {1000, 3, 1000 + 1200009},
        {0xFFFFFF00u, 1, 399747}, // wraps
        {0xFFFFFF00u, 0, 0xFFFFFF00u},
    };
    for (const Case& tc : cases) {
        m.setTimeBase(tc.base);
        EXPECT_EQ(m.frameTime(tc.frame), tc.want) << "base " << tc.base << " frame " << tc.frame;
    }
    EXPECT_EQ(uint32_t(0xFFFFFF00u + MatrixModel::timeOffset(1)), 785u);
}

TEST(SignalSources, PnSequenceHasPeriod32767)
{
    const uint32_t P = PnSequence::kPeriod;
    ASSERT_EQ(P, 32767u);
    PnSequence pn(0.5);
    std::vector<int32_t> s(2 * P + 50);
    // In odd pieces, as frames would ask for it.
    for (size_t at = 0; at < s.size();) {
        size_t n = std::min<size_t>(s.size() - at, 383);
        pn.generate(s.data() + at, n);
        at += n;
    }
    const int32_t A = int32_t(std::lround(0.5 * 2147483647.0));
    size_t ones = 0;
    size_t longestRun = 0;
    size_t run = 0;
    for (size_t n = 0; n < s.size(); ++n) {
        ASSERT_TRUE(s[n] == A || s[n] == -A) << n;
        if (n + P < s.size()) {
            ASSERT_EQ(s[n], s[n + P]) << n;
        }
        if (n < P) {
            ones += s[n] == A;
            run = s[n] == A ? run + 1 : 0;
            longestRun = std::max(longestRun, run);
        }
    }
    EXPECT_EQ(ones, 16384u);                                     // one more one than zeros in a period
    EXPECT_EQ(longestRun, 15u);                                  // the register's all-ones state, once per period
    for (uint32_t d : {1u, 7u, 31u, 151u, 217u, 1057u, 4681u}) { // every proper divisor of 32767
        bool differs = false;
        for (size_t n = 0; n + d < P && !differs; ++n)
            differs = s[n] != s[n + d];
        EXPECT_TRUE(differs) << "period " << d;
    }
    // The recurrence the sequence is named by: a[n] = a[n-14] xor a[n-15].
    for (uint32_t n = 15; n < P + 15; ++n)
        ASSERT_EQ(PnSequence::bit(n % P), PnSequence::bit((n - 14) % P) != PnSequence::bit((n - 15) % P)) << n;
}

TEST_F(Model, Slot28PlaysThePnSequenceAcrossFrames)
{
    m.setPnLevel(0.25);
    PnSequence ref(0.25);
    std::vector<int32_t> want(size_t(3 * N));
    ref.generate(want.data(), want.size());
    EXPECT_EQ(run(28, 3), want);
}

TEST(SignalSources, ToneHasItsFrequencyAndLevelAndKeepsPhaseOnChange)
{
    struct Case {
        double hz, level;
    } cases[] = {{1000.0, 0.5}, {440.0, 1.0}, {3100.0, 0.1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.hz << " Hz at " << tc.level);
        std::vector<int32_t> s = tone(Tone{tc.hz, tc.level}, 48000); // one second
        int crossings = 0;
        int32_t peak = 0;
        for (size_t n = 1; n < s.size(); ++n) {
            crossings += (s[n - 1] < 0) != (s[n] < 0);
            peak = std::max(peak, s[n] < 0 ? (s[n] == INT32_MIN ? INT32_MAX : -s[n]) : s[n]);
        }
        EXPECT_NEAR(crossings, 2 * tc.hz, 2);
        EXPECT_LE(peak, int32_t(tc.level * 2147483647.0 + 0.5));
        EXPECT_GE(peak, int32_t(tc.level * 2147483647.0 * 0.999));
    }
    // Frequencies whose phases land on multiples of pi/4 give the sine's exact values, every sign and
    // every fold included.
    const double A = 0.75 * 2147483647.0;
    const int32_t half = int32_t(std::lround(A * std::sqrt(0.5)));
    const int32_t peak = int32_t(std::lround(A));
    EXPECT_EQ(tone(Tone{12000.0, 0.75}, 8), (std::vector<int32_t>{0, peak, 0, -peak, 0, peak, 0, -peak}));
    EXPECT_EQ(tone(Tone{6000.0, 0.75}, 9), (std::vector<int32_t>{0, half, peak, half, 0, -half, -peak, -half, 0}));
    std::vector<int32_t> quarter = tone(Tone{1000.0, 1.0}, 13); // 48 samples a period
    for (size_t n = 1; n < quarter.size(); ++n)
        EXPECT_LT(quarter[n - 1], quarter[n]) << n;
    EXPECT_GE(quarter[12], INT32_MAX - 1);

    // A new frequency goes on from the phase reached: no jump.
    ToneGenerator g(Tone{1000.0, 0.5});
    std::vector<int32_t> a(101);
    g.generate(a.data(), 100);
    ToneGenerator probe(Tone{1000.0, 0.5});
    probe.skip(100);
    probe.generate(&a[100], 1); // the 1 kHz tone's sample 100
    g.set(Tone{5000.0, 0.5});
    int32_t after = 0;
    g.generate(&after, 1);
    EXPECT_EQ(after, a[100]);
}

TEST_F(Model, JumpingAheadKeepsTheSourcesWhereTheyWouldBe)
{
    MatrixModel other;
    for (MatrixModel* x : {&m, &other}) {
        x->setTone(4, Tone{1234.0, 0.5});
        x->setPnLevel(0.5);
        x->setInputSignal(AnalogInput::Mic, Tone{321.0, 0.5});
    }
    other.setRegisters(m.registers());
    other.setJitterSamples(0);
    for (uint64_t f = 0; f < 5; ++f)
        m.step(f);
    other.step(0);
    other.step(4);
    EXPECT_EQ(other.nextFrame(), 5u);
    for (int slot : {4, 10, 28})
        EXPECT_EQ(frameOf(other.slot(slot)), frameOf(m.slot(slot))) << "slot " << slot;
}

TEST_F(Model, UndrivenSlotsAreSilent)
{
    for (int s = 4; s < 10; ++s)
        m.setTone(s, Tone{1000.0, 0.5});
    m.setTone(27, Tone{1000.0, 0.5});
    m.setPnLevel(0.5);
    m.step();
    std::vector<int32_t> silence(size_t(N), 0);
    for (int s : {12, 13, 14, 29, 30, 35, 40, 50, 62, 63, 64 + 10, -1})
        EXPECT_EQ(frameOf(m.stream(s)), silence) << "stream " << s;
    EXPECT_FALSE(m.setTone(12, Tone{}));
    EXPECT_NE(frameOf(m.slot(27)), silence);
}

// ---------------------------------------------------------------------------------------------------
// The live matrix: the model run against the register bank and the simulated driver

bool step_until(LiveMatrix& live, const std::function<bool()>& done)
{
    return testkit::step_until(live, done, kWaitMs);
}

// Collects what a capture takes; the state is shared with the sink, which the capture owns.
class Recorder {
public:
    Recorder() : state_(std::make_shared<State>()) {}

    std::unique_ptr<CaptureSink> sink() const { return std::unique_ptr<CaptureSink>(new Sink(state_)); }

    std::vector<int32_t> samples() const
    {
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->samples;
    }

    // Waits until `seq` stands, sample for sample, in what was recorded, followed by at least
    // `following` more samples, which go to `after`. With `stepping`, the matrix computes one more
    // frame after each look that does not find them.
    bool waitFor(const std::vector<int32_t>& seq, size_t following = 0, std::vector<int32_t>* after = nullptr,
                 LiveMatrix* stepping = nullptr) const
    {
        auto found = [&] {
            std::lock_guard<std::mutex> lock(state_->m);
            const std::vector<int32_t>& v = state_->samples;
            auto at = std::search(v.begin(), v.end(), seq.begin(), seq.end());
            if (at == v.end() || size_t(v.end() - at) < seq.size() + following)
                return false;
            if (after)
                after->assign(at + long(seq.size()), at + long(seq.size() + following));
            return true;
        };
        return stepping ? step_until(*stepping, found) : wait_until(found, kWaitMs);
    }

private:
    struct State {
        std::mutex m;
        std::vector<int32_t> samples;
    };
    class Sink : public CaptureSink {
    public:
        explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
        bool write(const int32_t* samples, size_t n) override
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->samples.insert(s_->samples.end(), samples, samples + n);
            return true;
        }

    private:
        std::shared_ptr<State> s_;
    };
    std::shared_ptr<State> state_;
};

// The matrix without its real-time clock: the test steps the frames, so that what it checks does not
// depend on how promptly the machine runs the clock and the driver's threads.
class Live : public ::testing::Test {
protected:
    static LiveMatrix::Options options()
    {
        LiveMatrix::Options o;
        o.realTime = false;
        return o;
    }

    Live() : live(instrument.bank, &instrument.driver, options()) {}

    // Computes two more frames: a register written before this call is in the model by then.
    void nextFrames()
    {
        uint64_t n = live.framesComputed();
        live.step(2);
        ASSERT_TRUE(live.waitForFrames(n + 2, kWaitMs));
    }

    std::vector<int32_t> captureOf(int stream, size_t n, uint64_t* firstFrame = nullptr)
    {
        Recorder rec;
        int id = live.capture(stream, n, rec.sink());
        EXPECT_GT(id, 0);
        EXPECT_TRUE(step_until(live, [&] { return live.captureStatus(id).done; }));
        EXPECT_TRUE(live.waitCapture(id, kWaitMs));
        LiveMatrix::CaptureStatus st = live.captureStatus(id);
        EXPECT_TRUE(st.done);
        EXPECT_FALSE(st.failed);
        EXPECT_EQ(st.written, n);
        if (firstFrame)
            *firstFrame = st.firstFrame;
        return rec.samples();
    }

    Instrument instrument;
    LiveMatrix live;
};

// Both ways of finding changed register files: inotify, and the files' status.
class LiveFollowing : public ::testing::TestWithParam<bool> {};

TEST_P(LiveFollowing, FollowsTheRegisterFilesFromTheNextFrame)
{
    Instrument instrument;
    LiveMatrix::Options o;
    o.inotify = GetParam();
    LiveMatrix live(instrument.bank, &instrument.driver, o);
    live.start();
    EXPECT_STREQ(live.registerWatch(), GetParam() ? "inotify" : "polling");
    RegisterBank& bank = instrument.bank;
    bank.set("kavoac97/mstr_vol", 0x0A00);
    bank.set(RegisterBank::sumReg(2, 1), 0x0012);
    bank.set(RegisterBank::filterSlot(7), 36);
    RegisterBank::Coefficients c{};
    for (size_t k = 0; k < c.size(); ++k)
        c[k] = uint32_t(0x80000000u + k);
    bank.setCoefficients(9, c);
    // Many writes in a row to one file: the last one counts, however coarse the file times are.
    for (uint32_t v = 1; v <= 40; ++v)
        bank.set("kavoac97/out_slot1", v);
    // Two frames later the model has them.
    ASSERT_TRUE(live.waitForFrames(live.framesComputed() + 2, kWaitMs));
    MatrixRegisters r = live.registers();
    EXPECT_EQ(r.mstr_vol, 0x0A00u);
    EXPECT_EQ(r.sum_reg[2][1], 0x0012u);
    EXPECT_EQ(r.filt_src[7], 36u);
    EXPECT_EQ(r.coef[9][0], INT32_MIN);
    EXPECT_EQ(r.coef[9][34], INT32_MIN + 34);
    EXPECT_EQ(r.out_slot1, 40u);
    EXPECT_EQ(r.lno_vol, 0x8000u) << "a register nobody wrote keeps its power-on value";

    // The same file again, long after its last change.
    ASSERT_TRUE(live.waitForFrames(live.framesComputed() + 20, kWaitMs));
    bank.set("kavoac97/out_slot1", 41);
    ASSERT_TRUE(live.waitForFrames(live.framesComputed() + 2, kWaitMs));
    EXPECT_EQ(live.registers().out_slot1, 41u);
}

// Things that are no register file, put where one belongs. `plant` replaces the file at `at` (a
// register's path, or one of its directories) and returns what the refusal names.
struct Planted {
    const char* what;
    const char* reason; // in the refusal
    bool directory;     // planted in place of the register's directory
    std::function<void(const std::string& at, const std::string& outside)> plant;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.what; }

std::string textOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<Planted>& plantedThings()
{
    static const std::vector<Planted> all = {
        {"a symbolic link to a file elsewhere", "symbolic link", false,
         [](const std::string& at, const std::string& outside) {
             ASSERT_EQ(0, ::symlink((outside + "/victim").c_str(), at.c_str()));
         }},
        {"a symbolic link in place of its directory", "symbolic link", true,
         [](const std::string& at, const std::string& outside) {
             ASSERT_EQ(0, ::symlink(outside.c_str(), at.c_str()));
         }},
        {"a FIFO", "FIFO", false,
         [](const std::string& at, const std::string&) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }},
        {"a directory", "directory", false,
         [](const std::string& at, const std::string&) { ASSERT_EQ(0, ::mkdir(at.c_str(), 0700)); }},
    };
    return all;
}

// Puts `p` in place of register `name` (or of its directory); the file elsewhere holds "precious".
void plantAt(const RegisterBank& bank, const std::string& name, const Planted& p, const std::string& outside)
{
    {
        std::ofstream(outside + "/victim") << "precious";
    }
    {
        std::ofstream(outside + "/" + name.substr(name.rfind('/') + 1)) << "precious";
    }
    std::string at = bank.path(name);
    if (p.directory)
        at = at.substr(0, at.rfind('/'));
    ASSERT_EQ(0, std::system(("rm -rf '" + at + "'").c_str()));
    p.plant(at, outside);
}

class PlantedFile : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedFile, TheRegisterBankRefusesItWithoutBlockingOrFollowing)
{
    Instrument instrument;
    TempDir outside;
    const RegisterBank& bank = instrument.bank;
    const std::string name = RegisterBank::sumReg(1, 2);
    plantAt(bank, name, GetParam(), outside.path());
    if (HasFatalFailure())
        return;

    // Each in a thread of its own: an open that blocked would show as a time-out, and a writer then
    // lets it go.
    auto bounded = [&](std::function<void()> f) {
        std::future<void> done = std::async(std::launch::async, f);
        if (done.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the register bank blocked on " << GetParam().what;
            const int unblock = ::open(bank.path(name).c_str(), O_RDWR | O_NONBLOCK);
            done.wait();
            ::close(unblock);
        }
    };
    bounded([&] {
        uint32_t value = 7;
        std::string error;
        EXPECT_FALSE(bank.read(name, &value, &error));
        EXPECT_NE(std::string::npos, error.find(GetParam().reason)) << error;
        EXPECT_NE(std::string::npos, error.find(GetParam().directory ? "/proc/kavoaud/sum_s1" : bank.path(name)))
            << error;
        EXPECT_EQ(0u, bank.get(name));
    });
    bounded([&] {
        try {
            bank.set(name, 0x1234);
            ADD_FAILURE() << "written into " << GetParam().what;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(GetParam().reason)) << e.what();
        }
    });
    if (GetParam().directory) {
        // Every register of that folder.
        bounded([&] { EXPECT_THROW(bank.set(RegisterBank::sumGain(1), 1), std::runtime_error); });
    }
    EXPECT_EQ("precious", textOf(outside.path() + "/victim"));
    EXPECT_EQ("precious", textOf(outside.path() + "/reg2"));
}

INSTANTIATE_TEST_SUITE_P(Things, PlantedFile, ::testing::ValuesIn(plantedThings()),
                         [](const ::testing::TestParamInfo<Planted>& i) {
                             std::string n;
                             for (const char* c = i.param.what; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     n += *c;
                             return n;
                         });

// The live model runs on whatever is put into the tree while it runs, keeps the last value of a
// register it cannot read, says which and why, and stops as promptly as ever.
TEST_P(LiveFollowing, RunsOnWhenARegisterFileIsNoneAtAll)
{
    TempDir outside;
    for (const Planted& p : plantedThings()) {
        SCOPED_TRACE(p.what);
        Instrument instrument;
        LiveMatrix::Options o;
        o.inotify = GetParam();
        auto live = std::make_unique<LiveMatrix>(instrument.bank, &instrument.driver, o);
        live->start();
        const std::string name = RegisterBank::sumReg(1, 2);
        instrument.bank.set(name, 0x0042);
        ASSERT_TRUE(live->waitForFrames(live->framesComputed() + 2, kWaitMs));
        ASSERT_EQ(0x0042u, live->registers().sum_reg[1][2]);

        plantAt(instrument.bank, name, p, outside.path());
        if (HasFatalFailure())
            return;
        // Written after the plant: the model must go on reading the files around it.
        instrument.bank.set(RegisterBank::sumReg(0, 0), 0x0007);
        ASSERT_TRUE(wait_until(
            [&] {
                // The register, or every one of its folder.
                const std::vector<std::string> problems = live->registerProblems();
                bool named = problems.size() == (p.directory ? 4u : 1u);
                for (const std::string& why : problems)
                    named = named && why.find(p.reason) != std::string::npos;
                return named && live->registers().sum_reg[0][0] == 0x0007u;
            },
            kWaitMs))
            << "problems: " << (live->registerProblems().empty() ? "none" : live->registerProblems()[0]);
        ASSERT_TRUE(live->waitForFrames(live->framesComputed() + 5, kWaitMs));
        EXPECT_EQ(0x0042u, live->registers().sum_reg[1][2]) << "the last value read is kept";
        EXPECT_EQ("precious", textOf(outside.path() + "/victim"));
        live.reset(); // would hang on a blocked read
    }
}

INSTANTIATE_TEST_SUITE_P(Watch, LiveFollowing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Inotify" : "Polling"; });

int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Found by its status alone, a file written again within the tick of its coarse time stamp looks as
// it did when read. Whether it may have changed since depends on when it was read, not on when it is
// looked at: a look held up for long (the clock's thread on a loaded machine) must still read it.
TEST(LivePolling, AWriteInTheTickOfTheLastReadIsReadHoweverLateTheNextLook)
{
    Instrument instrument;
    LiveMatrix::Options o;
    o.inotify = false;
    o.realTime = false;
    LiveMatrix live(instrument.bank, &instrument.driver, o);
    live.start();
    const std::string reg = "kavoac97/out_slot1";
    const std::string path = instrument.bank.path(reg);
    auto stampAt = [&](int64_t ns) {
        timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(ns / 1000000000);
        times[1].tv_nsec = long(ns % 1000000000);
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    // The read comes within the tick of the stamp: known only if nothing held the test up between
    // stamping and stepping, so try until nothing did.
    int64_t stamp = 0;
    for (uint32_t v = 1;; ++v) {
        ASSERT_LT(v, 1000u) << "never read within 50 ms of the write";
        instrument.bank.set(reg, v % 2 + 1);
        stamp = realtime_ns();
        ASSERT_TRUE(stampAt(stamp));
        live.step();
        ASSERT_EQ(live.registers().out_slot1, v % 2 + 1);
        if (realtime_ns() - stamp < 50 * 1000000)
            break;
    }
    const uint32_t before = live.registers().out_slot1;
    instrument.bank.set(reg, 3 - before); // the same size, in the same tick
    ASSERT_TRUE(stampAt(stamp));
    ASSERT_TRUE(wait_until([&] { return realtime_ns() - stamp > 300 * 1000000; }, kWaitMs));
    live.step();
    EXPECT_EQ(live.registers().out_slot1, 3 - before);
}

TEST_F(Live, CapturesTakeWholeFramesFromTheModel)
{
    live.setTone(4, Tone{600.0, 0.4});
    live.setPnLevel(0.1);
    live.start();
    uint64_t first = 0;
    std::vector<int32_t> got = captureOf(4, 1000, &first);
    EXPECT_EQ(got, tone(Tone{600.0, 0.4}, 1000, first * N));

    // The speaker as the service would set it: out_slot1, on at 0 dB.
    instrument.bank.set("kavoac97/out_slot1", 4);
    instrument.bank.set("kavoac97/mstr_vol", 0x0000);
    instrument.bank.set("kavoac97/pcm_vol", 0x0808);
    nextFrames();
    got = captureOf(MatrixModel::kSpeakerStream, 2 * N, &first);
    EXPECT_EQ(got, tone(Tone{600.0, 0.4}, 2 * N, first * N));
    instrument.bank.set("kavoac97/mstr_vol", 0x8000);
    nextFrames();
    EXPECT_EQ(captureOf(MatrixModel::kSpeakerStream, N), std::vector<int32_t>(size_t(N), 0));
}

// The meters' source: each stream's peak and RMS over the last frames, as fractions of full scale.
TEST_F(Live, LevelsAreEachStreamsPeakAndRmsOverItsLastFrames)
{
    EXPECT_EQ(live.levels().frames, 0u);
    live.setTone(4, Tone{1000.0, 0.5});
    live.start();
    live.step(LiveMatrix::kLevelFrames);
    LiveMatrix::Levels l = live.levels();
    EXPECT_EQ(l.frames, uint64_t(LiveMatrix::kLevelFrames));
    EXPECT_NEAR(l.streams[4].peak, 0.5, 0.001);
    EXPECT_NEAR(l.streams[4].rms, 0.5 / std::sqrt(2.0), 0.001);
    EXPECT_EQ(l.streams[63].peak, 0.0);
    EXPECT_EQ(l.streams[63].rms, 0.0);
    EXPECT_EQ(l.streams[MatrixModel::kSpeakerStream].peak, 0.0); // muted at power-on

    // A tone that stops is silence once its last frame has left the window, and not before.
    live.setTone(4, Tone{1000.0, 0.0});
    live.step(LiveMatrix::kLevelFrames - 1);
    EXPECT_NEAR(live.levels().streams[4].peak, 0.5, 0.001);
    live.step();
    EXPECT_EQ(live.levels().streams[4].peak, 0.0);
    EXPECT_EQ(live.levels().streams[4].rms, 0.0);
}

TEST_F(Live, ServesEachSlotItsFrame)
{
    live.setTone(5, Tone{1500.0, 0.3});
    live.start();
    live.step();
    ASSERT_TRUE(live.waitForFrames(1, kWaitMs));
    // A frame ahead of the clock is computed on demand; one just behind it is still kept.
    uint64_t at = (live.framesComputed() + 2) * N + 100; // across a frame boundary
    std::vector<uint32_t> out(500);
    live.serve(5, at, out.data(), out.size());
    std::vector<int32_t> want = tone(Tone{1500.0, 0.3}, 500, at);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(int32_t(out[i]), want[i]) << i;
    live.serve(5, at - N, out.data(), N);
    want = tone(Tone{1500.0, 0.3}, N, at - N);
    for (size_t i = 0; i < size_t(N); ++i)
        ASSERT_EQ(int32_t(out[i]), want[i]) << i;
    live.serve(63, at, out.data(), N);
    for (size_t i = 0; i < size_t(N); ++i)
        ASSERT_EQ(out[i], 0u);
}

TEST_F(Live, InputRouteDatagramsPlayIntoSlots)
{
    live.start();
    // Through the simulated driver: a socket of protocol 27 (input route 1), as the service opens it.
    int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, 27);
    ASSERT_GE(fd, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = uint32_t(getpid());
    ASSERT_EQ(nl_bind(fd, &self), 0);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;

    // Recorded for as long as it takes; the test waits for what it sent to come out.
    Recorder rec;
    int id = live.capture(1, LiveMatrix::samplesFor(600.0), rec.sink());
    ASSERT_GT(id, 0);
    std::vector<int32_t> sent = ramp(3000, -1500000000, 1000003);
    sent[1500] = 0x0BADF00D;
    std::vector<uint8_t> bytes = bigEndian(sent);
    for (size_t at = 0; at < bytes.size(); at += 4 * 500)
        ASSERT_EQ(nl_sendto(fd, bytes.data() + at, std::min<size_t>(4 * 500, bytes.size() - at), 0, &kernel), 2000);
    nl_close(fd);
    // Every datagram is in the matrix before the frames that play it are computed.
    ASSERT_TRUE(instrument.driver.waitForDatagrams(27, 6, kWaitMs));
    // Then silence: nothing else was sent.
    std::vector<int32_t> after;
    EXPECT_TRUE(rec.waitFor(sent, size_t(N), &after, &live));
    EXPECT_EQ(after, std::vector<int32_t>(size_t(N), 0));
    live.endCapture(id);
    EXPECT_TRUE(live.captureStatus(id).done);
}

TEST_F(Live, StreamsFramesToGrantedChannels)
{
    live.setTone(8, Tone{2500.0, 0.6});
    live.start();
    int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, 24);
    ASSERT_GE(fd, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = 4242;
    ASSERT_EQ(nl_bind(fd, &self), 0);
    reg_msg req{};
    req.type = NL_REG_REQUEST;
    req.chan = 8;
    req.pid = 4242;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(nl_sendto(fd, &req, sizeof req, 0, &kernel), 16);
    reg_msg reply{};
    ASSERT_EQ(nl_poll_in(fd, kWaitMs), 1);
    ASSERT_EQ(nl_recv(fd, &reply, sizeof reply, 0), 16);
    self.nl_groups = reply.group;
    ASSERT_EQ(nl_bind(fd, &self), 0);
    ASSERT_TRUE(instrument.driver.waitForMembers(24, reply.group, 1, kWaitMs));

    std::vector<uint8_t> buf(NL_FRAME_BYTES);
    for (int i = 0; i < 3; ++i) {
        live.step();
        ASSERT_EQ(nl_poll_in(fd, kWaitMs), 1);
        ASSERT_EQ(nl_recv(fd, buf.data(), buf.size(), 0), NL_FRAME_BYTES);
        KAVO_AUD_FPGA_CH ch;
        std::memcpy(&ch, buf.data() + 16, sizeof ch);
        ASSERT_EQ(ch.slot_id, 8u);
        ASSERT_EQ(ch.numsamples, uint32_t(N));
        // The frame's first sample, from its time stamp: time[0] = T(384 * k).
        uint64_t k = uint64_t(ch.time[0] / 400003.125);
        while (MatrixModel::timeOffset(k * N) < ch.time[0])
            ++k;
        ASSERT_EQ(MatrixModel::timeOffset(k * N), ch.time[0]);
        std::vector<int32_t> want = tone(Tone{2500.0, 0.6}, size_t(N), k * N);
        for (int n = 0; n < N; ++n)
            ASSERT_EQ(int32_t(ch.sample[n]), want[size_t(n)]) << "frame " << k << " sample " << n;
    }
    nl_close(fd);
}

TEST(LivePacing, SendsEverythingInOrderAtThePaceOfTheSamples)
{
    std::vector<int32_t> src = ramp(5000, 1);
    size_t at = 0;
    std::vector<int32_t> got;
    std::vector<size_t> blocks;
    auto start = std::chrono::steady_clock::now();
    uint64_t sent = play_paced(
        [&](int32_t* out, size_t n) {
            size_t k = std::min(n, src.size() - at);
            std::copy(src.begin() + long(at), src.begin() + long(at + k), out);
            at += k;
            return k;
        },
        480,
        [&](const int32_t* p, size_t n) {
            got.insert(got.end(), p, p + n);
            blocks.push_back(n);
            return true;
        },
        nullptr, 960);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sent, 5000u);
    EXPECT_EQ(got, src);
    EXPECT_EQ(blocks.back(), 5000u % 480);
    // The last block starts at sample 4800, due (4800 - 960) / 48 kHz after the start: never earlier.
    EXPECT_GE(took, std::chrono::microseconds((4800 - 960) * 1000000LL / 48000));

    std::atomic<bool> stop(true);
    EXPECT_EQ(play_paced([](int32_t*, size_t n) { return n; }, 480, [](const int32_t*, size_t) { return true; }, &stop),
              0u);
}

} // namespace
