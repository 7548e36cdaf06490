// The signal model of the simulated FPGA audio matrix and the codec around it.
//
// Pure and deterministic: no threads, no files, no clock. Whoever runs it (the live matrix, a test, a
// benchmark) hands it the register values and the input-route data and calls step() once per frame
// of 384 samples (8 ms at 48 kHz); the model then holds that frame for every timeslot 0..63 and for
// the two codec outputs.
//
// Samples are signed 32-bit full scale throughout. The rules, slot by slot, in the order a frame is
// computed:
//
//  0..3    input routes 0..3 (netlink protocols 26..29): the datagrams' big-endian 32-bit words, in
//          arrival order, through a jitter buffer per route (see pushRoute); silence when none waits.
//  4..9    function generator tones; 27 the demodulated-audio tone (setTone).
//  28      the PN15 sequence (signal_sources.h).
//  10, 11  the codec's record channels. rec_sel bits 10..8 choose slot 10's input, bits 2..0 slot 11's:
//          code 0 microphone, 3 auxiliary input (1 for slot 10, 2 for slot 11), 7 phone; any other code
//          records silence. The microphone is boosted by 20 dB while mic_vol bit 6 is set (its bit 15
//          mutes only the microphone's path to the outputs, which the model does not carry). Record gain:
//          rec_gain bits 11..8 (slot 10) and 3..0 (slot 11), 1.5 dB per step from 0 dB; rec_gain bit 15
//          mutes both.
//  12..14, 29..35, 40..62  silence (nothing drives them). 63 is no timeslot: silence wherever named.
//  15..26  filters 0..11: a 35-tap FIR over the filter's source slot,
//              y[n] = sum_k c[k] * x[n-k] / 2^31,  k = 0..34,
//          with c[k] the filter's coefficient words as signed Q1.31 (word 0x40000000 is 0.5), summed
//          exactly, rounded to nearest (ties upward) and saturated to 32 bits. Silence while the source
//          is 63 (or above); the filter's history is then cleared, so a new source starts from rest.
//  36..39  summing blocks 0..3: the exact sum of the member slots (slot t, 0..35, is a member when
//          bit t%16 of membership register t/16 is set; higher bits of the registers do not count),
//          times 2^g for gain g (bits 2..0 of the gain register: 0 is unity, each step +6 dB), then
//          saturated to 32 bits.
//
// Order within a frame: inputs, tones, PN, record channels, filters 0..11, summing blocks 0..3. A block
// that reads a slot not yet computed in that order (itself included) gets that slot's previous frame:
// a filter whose source is a filter of the same or a higher number, or a summing block, sees it one
// frame (384 samples) late. Everything else sees the current frame.
//
// Codec outputs, each the frame of the slot its register names (silence for 63 and above):
//   speaker  out_slot1, muted by mstr_vol bit 15 or pcm_vol bit 15;
//            gain (8 - pcm_vol bits 12..8) * 1.5 dB  -  (mstr_vol bits 12..8) * 1.5 dB
//   demod    out_slot2, muted by lno_vol bit 15 or pcm_vol bit 15;
//            gain (8 - pcm_vol bits 4..0) * 1.5 dB  -  (lno_vol bits 4..0) * 1.5 dB
// The speaker is the left channel of the PCM and master registers, the demod output the right channel
// of the PCM and line-out registers, which is where the service writes the volume and the level. Host
// audio (lni_vol) is silent in the model. A gain of 0 dB passes samples unchanged; any other gain is
// round(x * 10^(dB/20)) (half away from zero), saturated.
//
// Time: frame k starts at sample 384 * k; its time[0] is timeBase() + T(384 * k), where
// T(n) = (uint32_t)(n * 1041.674804687) truncated, all modulo 2^32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fpga_netlink.h"
#include "signal_sources.h"

// The register values the model follows: codec registers as their 16-bit AC'97 contents in 32-bit
// words, FPGA registers as the driver holds them. Defaults are the power-on values.
struct MatrixRegisters {
    static constexpr int kSumBlocks = 4;
    static constexpr int kSumRegs = 3;
    static constexpr int kFilters = 12;
    static constexpr int kTaps = 35;

    uint32_t mstr_vol = 0x8000;
    uint32_t lno_vol = 0x8000;
    uint32_t mic_vol = 0x8008;
    uint32_t pcm_vol = 0x8808;
    uint32_t rec_sel = 0x0000;
    uint32_t rec_gain = 0x8000;
    uint32_t out_slot1 = 63;
    uint32_t out_slot2 = 63;
    uint32_t sum_reg[kSumBlocks][kSumRegs] = {};
    uint32_t sum_gain[kSumBlocks] = {};
    uint32_t filt_src[kFilters] = {63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};
    int32_t coef[kFilters][kTaps] = {};

    // A codec set as the service leaves it after its start (outputs on at 0 dB, record path open),
    // for tests and tools that drive the model without the service.
    static MatrixRegisters serviceDefaults();
};

enum class AnalogInput { Mic = 0, Aux1 = 1, Aux2 = 2, Phone = 3 };

class MatrixModel {
public:
    static constexpr int kSlots = 64;
    static constexpr int kNoSlot = 63;
    static constexpr int kFrameSamples = 384;
    static constexpr int kSampleRateHz = 48000;
    static constexpr int kRoutes = 4;
    static constexpr int kFilters = MatrixRegisters::kFilters;
    static constexpr int kTaps = MatrixRegisters::kTaps;
    static constexpr int kSumBlocks = MatrixRegisters::kSumBlocks;
    static constexpr int kFirstFilterSlot = 15;
    static constexpr int kFirstSumSlot = 36;
    static constexpr int kDemodSlot = 27;
    static constexpr int kPnSlot = 28;
    // Streams beyond the slots: what the codec outputs play.
    static constexpr int kSpeakerStream = 64;
    static constexpr int kDemodStream = 65;
    static constexpr int kStreams = 66;
    // Input routes: samples held per route at most (about 5.5 s); more is dropped.
    static constexpr size_t kRouteCapacity = size_t(1) << 18;
    static constexpr size_t kDefaultJitterSamples = 2 * kFrameSamples;
    static constexpr double kTimeUnitsPerSample = FPGA_UNITS_PER_SAMPLE;

    MatrixModel();

    // Registers: the next step() uses whatever they hold then.
    MatrixRegisters& registers() { return regs_; }
    const MatrixRegisters& registers() const { return regs_; }
    void setRegisters(const MatrixRegisters& regs) { regs_ = regs; }

    // Tone of a tone slot (4..9, 27); false (and nothing changes) for any other slot.
    bool setTone(int slot, const Tone& tone);
    Tone tone(int slot) const;
    static bool isToneSlot(int slot) { return (slot >= 4 && slot <= 9) || slot == kDemodSlot; }
    // The signal on one of the codec's analogue inputs.
    void setInputSignal(AnalogInput input, const Tone& tone);
    Tone inputSignal(AnalogInput input) const;
    void setPnLevel(double level) { pn_.setLevel(level); }
    double pnLevel() const { return pn_.level(); }

    // Input routes. A datagram of route r (protocol 26 + r) is a run of big-endian 32-bit samples; a
    // trailing partial word is ignored. The route starts playing once it holds `jitterSamples`
    // samples, or as soon as a whole frame passes without new data (the end of a short burst), and
    // plays without a gap until it runs dry; then it fills up again. Samples beyond kRouteCapacity
    // are dropped and counted.
    void pushRoute(int route, const uint8_t* bytes, size_t length);
    void setJitterSamples(size_t samples);
    size_t jitterSamples() const { return jitterSamples_; }
    size_t routeFill(int route) const;
    uint64_t routeDropped(int route) const;
    void clearRoute(int route);

    // Computes frame `frame`. Frames are meant to come in order; a jump moves the tone generators
    // and the PN sequence on as if the frames between had been computed (filters and input routes
    // simply go on from where they were).
    void step(uint64_t frame);
    void step() { step(nextFrame_); }
    // The frame the next step() computes; the frame held now is one less.
    uint64_t nextFrame() const { return nextFrame_; }
    bool hasFrame() const { return computed_; }

    // The samples of the frame held now (kFrameSamples of them): slots 0..63, or kSpeakerStream,
    // kDemodStream. Silence for anything else, and before the first step.
    const int32_t* stream(int id) const;
    const int32_t* slot(int s) const { return stream(s); }
    const int32_t* speaker() const { return stream(kSpeakerStream); }
    const int32_t* demod() const { return stream(kDemodStream); }

    void setTimeBase(uint32_t base) { timeBase_ = base; }
    uint32_t timeBase() const { return timeBase_; }
    uint32_t frameTime(uint64_t frame) const { return timeBase_ + timeOffset(uint64_t(frame) * kFrameSamples); }
    // T(n): the time units of n samples.
    static uint32_t timeOffset(uint64_t samples) { return uint32_t(uint64_t(double(samples) * kTimeUnitsPerSample)); }

    // Helpers behind the rules above, for tests and tools that predict the model's samples.
    static int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }
    static double dbToFactor(double db);
    // round(x * factor), saturated; exactly x for a factor of 1.
    static int32_t scaleSample(int32_t x, double factor);
    // The gain in dB the codec registers give each output; `muted` when a mute bit is set.
    static double speakerGainDb(const MatrixRegisters& r, bool* muted);
    static double demodGainDb(const MatrixRegisters& r, bool* muted);
    // The codec input a record-select code records on slot 10 (left) or 11 (right); false for silence.
    static bool recordInput(unsigned code, bool left, AnalogInput* input);

private:
    struct Route {
        std::vector<int32_t> ring;
        uint64_t head = 0; // samples taken
        uint64_t tail = 0; // samples put
        uint64_t dropped = 0;
        bool playing = false;
        bool arrived = false; // data came since the last step
        uint32_t idleFrames = 0;
    };

    int32_t* cur(int s) { return &buf_[(size_t(curBuf_) * kSlots + size_t(s)) * kFrameSamples]; }
    const int32_t* prev(int s) const { return &buf_[(size_t(curBuf_ ^ 1) * kSlots + size_t(s)) * kFrameSamples]; }
    const int32_t* source(int src, int consumerOrder) const;
    void playRoute(int r, int32_t* out);
    void recordChannel(bool left, int32_t* out);
    void runFilter(int f);
    void runSum(int b);
    void playOutput(uint32_t slotReg, double db, bool muted, int32_t* out);

    MatrixRegisters regs_;
    std::array<ToneGenerator, kSlots> tones_;
    std::array<ToneGenerator, 4> inputs_;
    PnSequence pn_;
    std::array<Route, kRoutes> routes_;
    size_t jitterSamples_ = kDefaultJitterSamples;

    std::vector<int32_t> buf_; // [2][kSlots][kFrameSamples]: this frame's and the previous one
    int curBuf_ = 0;
    std::array<int32_t, kFrameSamples> speaker_{};
    std::array<int32_t, kFrameSamples> demod_{};
    std::array<std::array<int32_t, kFrameSamples>, 4> inputBuf_{};
    std::array<int32_t, kTaps - 1 + kFrameSamples> ext_{};
    std::array<int64_t, kFrameSamples> acc_{};
    std::array<std::array<int32_t, kTaps - 1>, kFilters> history_{};
    bool filterIdle_[kFilters];
    bool computed_ = false;
    uint64_t nextFrame_ = 0;
    uint32_t timeBase_ = 0;
};
