/*
 * Computes the simulated matrix one frame at a time: step() flips between two banks of slot
 * buffers, fills the new bank in a fixed order and then derives the two codec outputs from it. The
 * bank left behind is the previous frame, which source() hands to a block that reads a slot ranked
 * at or after its own. Route data queued by pushRoute() enters through playRoute(), and the
 * register values are read afresh in each step. Routes, filter histories and generators carry
 * state across frames, so calling step() twice is never a repeat of the same work.
 */
#include "matrix_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_fields.h"

namespace {

constexpr double kCodecStepDb = 1.5; // AC'97 volume, gain and attenuation steps
constexpr double kMicBoostDb = 20.0;

// Frequencies that tell the sources apart on a spectrum at a glance.
constexpr double kGeneratorHz[6] = {400.0, 800.0, 1200.0, 1600.0, 2000.0, 2400.0};
constexpr double kDemodHz = 1000.0;
constexpr double kInputHz[4] = {300.0, 700.0, 1100.0, 1900.0}; // mic, aux 1, aux 2, phone
constexpr double kDefaultLevel = 0.25;

// Computation order of the blocks that read other slots: every fixed source comes first (rank 0),
// then filters 0..11 (ranks 1..12), then summing blocks 0..3 (ranks 13..16).
int rank_of(int slot)
{
    // The rank is a block's place in the computation order. Filter 3 sits in slot 18 and gets rank
    // 4; summing block 0 in slot 36 gets rank 13. The loops in step() must run in this same order,
    // or source() would hand out slots of the current bank that are not yet filled.
    if (slot >= MatrixModel::kFirstFilterSlot && slot < MatrixModel::kFirstFilterSlot + MatrixModel::kFilters)
        return 1 + (slot - MatrixModel::kFirstFilterSlot);
    if (slot >= MatrixModel::kFirstSumSlot && slot < MatrixModel::kFirstSumSlot + MatrixModel::kSumBlocks)
        return 1 + MatrixModel::kFilters + (slot - MatrixModel::kFirstSumSlot);
    return 0;
}

uint32_t be_word(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

MatrixRegisters MatrixRegisters::serviceDefaults()
{
    MatrixRegisters r;
    r.mstr_vol = 0x0000;
    r.lno_vol = 0x0000;
    r.mic_vol = CODEC_MUTE.mask();
    // Both 5-bit volume fields hold 8, the 0 dB point of (8 - pcm) * 1.5. The output slots keep
    // their default of 63, so the outputs stay silent until a slot is named.
    r.pcm_vol = 0x0808;
    r.rec_sel = 0x0000;
    r.rec_gain = 0x0000;
    return r;
}

// Both banks start at zero, and slots that no block writes rely on it: they stay silent for the
// life of the model.
MatrixModel::MatrixModel() : buf_(size_t(2) * kSlots * kFrameSamples, 0)
{
    for (int i = 0; i < 6; ++i)
        tones_[size_t(4 + i)].set(Tone{kGeneratorHz[i], kDefaultLevel});
    tones_[kDemodSlot].set(Tone{kDemodHz, kDefaultLevel});
    for (int i = 0; i < 4; ++i)
        inputs_[size_t(i)].set(Tone{kInputHz[i], kDefaultLevel});
    pn_.setLevel(kDefaultLevel);
    for (Route& r : routes_)
        r.ring.assign(kRouteCapacity, 0);
    // The flag array has no initialiser of its own. True is the right start because the histories
    // are already zero and need no clearing.
    for (bool& idle : filterIdle_)
        idle = true;
}

bool MatrixModel::setTone(int slot, const Tone& tone)
{
    if (!isToneSlot(slot))
        return false;
    tones_[size_t(slot)].set(tone);
    return true;
}

Tone MatrixModel::tone(int slot) const
{
    if (!isToneSlot(slot))
        return Tone{0.0, 0.0};
    return tones_[size_t(slot)].tone();
}

// The mask keeps the index within the four inputs, whatever value was cast to the enum.
void MatrixModel::setInputSignal(AnalogInput input, const Tone& tone) { inputs_[size_t(input) & 3].set(tone); }

Tone MatrixModel::inputSignal(AnalogInput input) const { return inputs_[size_t(input) & 3].tone(); }

// ---------------------------------------------------------------------------------------------------
// Input routes

void MatrixModel::pushRoute(int route, const uint8_t* bytes, size_t length)
{
    if (route < 0 || route >= kRoutes)
        return;
    Route& r = routes_[size_t(route)];
    r.arrived = true;
    size_t words = length / 4;
    // head and tail count samples since the start and are never wrapped; only ring accesses take
    // the modulus. With 262000 samples waiting there is room for 144, so a datagram of 384 words
    // keeps its first 144 and adds 240 to dropped. What is already queued is never overwritten.
    size_t room = kRouteCapacity - size_t(r.tail - r.head);
    size_t take = std::min(words, room);
    r.dropped += words - take;
    for (size_t i = 0; i < take; ++i)
        r.ring[size_t((r.tail + i) % kRouteCapacity)] = int32_t(be_word(bytes + 4 * i));
    r.tail += take;
}

// A threshold above the capacity could never be reached by the fill, so it is cut to the capacity.
void MatrixModel::setJitterSamples(size_t samples) { jitterSamples_ = std::min(samples, kRouteCapacity); }

size_t MatrixModel::routeFill(int route) const
{
    if (route < 0 || route >= kRoutes)
        return 0;
    const Route& r = routes_[size_t(route)];
    return size_t(r.tail - r.head);
}

uint64_t MatrixModel::routeDropped(int route) const
{
    if (route < 0 || route >= kRoutes)
        return 0;
    return routes_[size_t(route)].dropped;
}

void MatrixModel::clearRoute(int route)
{
    if (route < 0 || route >= kRoutes)
        return;
    Route& r = routes_[size_t(route)];
    // Moving head up to tail empties the ring without touching its samples. The dropped count
    // survives a clear.
    r.head = r.tail;
    r.playing = false;
    r.arrived = false;
    r.idleFrames = 0;
}

// Plays one frame of a route. With the default threshold of 768, a lone burst of 384 samples waits
// through the first step (fill too low, idleFrames 0) and plays in the second, where idleFrames
// reaches 1. It filled that frame exactly, so playing stays set until the third step finds
// nothing.
void MatrixModel::playRoute(int route, int32_t* out)
{
    Route& r = routes_[size_t(route)];
    // Must read arrived before the next line clears it for the coming frame.
    r.idleFrames = r.arrived ? 0 : r.idleFrames + 1;
    r.arrived = false;
    size_t fill = size_t(r.tail - r.head);
    if (!r.playing && fill > 0 && (fill >= jitterSamples_ || r.idleFrames >= 1))
        r.playing = true;
    size_t take = 0;
    if (r.playing) {
        take = std::min(fill, size_t(kFrameSamples));
        for (size_t i = 0; i < take; ++i)
            out[i] = r.ring[size_t((r.head + i) % kRouteCapacity)];
        r.head += take;
        // Ran dry within the frame: fill up again before playing on, rather than stutter.
        if (take < size_t(kFrameSamples))
            r.playing = false;
    }
    // Whatever the ring could not supply becomes silence; with take at 0 that is the whole frame.
    std::fill(out + take, out + kFrameSamples, 0);
}

// ---------------------------------------------------------------------------------------------------
// Gains

double MatrixModel::dbToFactor(double db) { return db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0); }

// The limits are tested on the double, before rounding, because converting an out-of-range value
// to an integer has no defined result. At +6 dB the factor is about 1.9953, so 1000 becomes 1995.
int32_t MatrixModel::scaleSample(int32_t x, double factor)
{
    if (factor == 1.0)
        return x;
    double v = double(x) * factor;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(std::lround(v));
}

// With pcm at 4 and atten at 2 the result is 6 - 3 = 3 dB; the fields span +12 dB down to -81 dB.
// The gain is computed even when muted, so a caller has to look at the flag as well. A null muted
// skips that report.
double MatrixModel::speakerGainDb(const MatrixRegisters& r, bool* muted)
{
    if (muted)
        *muted = CODEC_MUTE.of(r.mstr_vol) || CODEC_MUTE.of(r.pcm_vol);
    int pcm = int(CODEC_LEFT_FIVE.of(r.pcm_vol));
    int atten = int(CODEC_LEFT_FIVE.of(r.mstr_vol));
    return (8 - pcm) * kCodecStepDb - atten * kCodecStepDb;
}

// Same arithmetic on the low fields. The mute bit of pcm_vol is shared, so setting it silences
// both outputs, while a pcm_vol of 0x0804 gives the speaker 0 dB and this output +6 dB.
double MatrixModel::demodGainDb(const MatrixRegisters& r, bool* muted)
{
    if (muted)
        *muted = CODEC_MUTE.of(r.lno_vol) || CODEC_MUTE.of(r.pcm_vol);
    int pcm = int(CODEC_RIGHT_FIVE.of(r.pcm_vol));
    int atten = int(CODEC_RIGHT_FIVE.of(r.lno_vol));
    return (8 - pcm) * kCodecStepDb - atten * kCodecStepDb;
}

// On false, *input is left unset, so callers must test the result before using it.
bool MatrixModel::recordInput(unsigned code, bool left, AnalogInput* input)
{
    switch (code) {
    case CODEC_REC_MIC:
        *input = AnalogInput::Mic;
        return true;
    case CODEC_REC_AUX:
        *input = left ? AnalogInput::Aux1 : AnalogInput::Aux2;
        return true;
    case CODEC_REC_PHONE:
        *input = AnalogInput::Phone;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// One frame

const int32_t* MatrixModel::stream(int id) const
{
    // A slot's pointer keeps its frame through one further step, since that step writes the other
    // bank. The speaker and demod buffers are single and change with the next step.
    static const int32_t silence[kFrameSamples] = {};
    if (!computed_)
        return silence;
    if (id >= 0 && id < kSlots)
        return &buf_[(size_t(curBuf_) * kSlots + size_t(id)) * kFrameSamples];
    if (id == kSpeakerStream)
        return speaker_.data();
    if (id == kDemodStream)
        return demod_.data();
    return silence;
}

// Filter 2 (rank 3) reading slot 16 (rank 2) gets this frame; reading slot 17, itself, or slot 18
// gets the previous one. src must be a valid slot index, which the callers ensure.
const int32_t* MatrixModel::source(int src, int consumerRank) const
{
    // Slot 63 and the unnamed slots are never written: both buffers hold silence there.
    if (rank_of(src) >= consumerRank)
        return prev(src);
    return &buf_[(size_t(curBuf_) * kSlots + size_t(src)) * kFrameSamples];
}

void MatrixModel::recordChannel(bool left, int32_t* out)
{
    unsigned code = left ? CODEC_TS10_INPUT.of(regs_.rec_sel) : CODEC_TS11_INPUT.of(regs_.rec_sel);
    AnalogInput in;
    // Muting is tested first, then recordInput() sets in; past this point in is valid.
    if (CODEC_MUTE.of(regs_.rec_gain) || !recordInput(code, left, &in)) {
        std::fill(out, out + kFrameSamples, 0);
        return;
    }
    unsigned steps = left ? CODEC_TS10_GAIN.of(regs_.rec_gain) : CODEC_TS11_GAIN.of(regs_.rec_gain);
    double db = steps * kCodecStepDb;
    // The boost adds to the record gain in dB: gain step 4 with boost is 6 + 20 = 26 dB, a factor
    // of about 19.95.
    if (in == AnalogInput::Mic && CODEC_MIC_BOOST.of(regs_.mic_vol))
        db += kMicBoostDb;
    // Holds this frame's input only because step() has generated the chosen inputs before calling
    // here.
    const int32_t* x = &inputBuf_[size_t(in)][0];
    double factor = dbToFactor(db);
    for (int i = 0; i < kFrameSamples; ++i)
        out[i] = scaleSample(x[i], factor);
}

void MatrixModel::runFilter(int f)
{
    int slot = kFirstFilterSlot + f;
    int32_t* out = cur(slot);
    uint32_t src = regs_.filt_src[f];
    auto& hist = history_[size_t(f)];
    if (src >= uint32_t(kNoSlot)) {
        // The history is cleared once, on turning idle. A change straight from one source slot to
        // another does not pass here and keeps the history.
        if (!filterIdle_[f]) {
            hist.fill(0);
            filterIdle_[f] = true;
        }
        std::fill(out, out + kFrameSamples, 0);
        return;
    }
    filterIdle_[f] = false;
    // A filter that names itself reads the other bank, so in and out never overlap.
    const int32_t* in = source(int(src), rank_of(slot));

    // x holds the last kTaps - 1 inputs of the previous frame, then this frame's: x[kTaps-1+n] is
    // input n.
    int32_t* x = ext_.data();
    std::copy(hist.begin(), hist.end(), x);
    std::copy(in, in + kFrameSamples, x + (kTaps - 1));
    const int32_t* c = regs_.coef[f];
    for (int n = 0; n < kFrameSamples; ++n) {
        // Each product is below 2^62 in size; 35 of them do not fit 64 bits, so the sum is kept as
        // whole units of 2^-31 (hi) plus the fractions below them (lo, never negative): exact.
        int64_t hi = 0;
        int64_t lo = 0;
        const int32_t* xn = x + (kTaps - 1) + n;
        for (int k = 0; k < kTaps; ++k) {
            int64_t p = int64_t(c[k]) * int64_t(xn[-k]);
            // The shift rounds down and the mask keeps the remainder: a product of -1 splits into
            // hi -1 and lo 2147483647, which add up to -1 again.
            hi += p >> 31;
            lo += p & 0x7FFFFFFF;
        }
        // Adding 2^30 rounds to nearest. A coefficient of 0x40000000 with input 3 gives hi 1, lo
        // 2^30 and so 2; with input -3 it gives hi -2, lo 2^30 and so -1.
        out[n] = saturate(hi + ((lo + (int64_t(1) << 30)) >> 31));
    }
    // Saves inputs 350..383 of this frame, the 34 that the next frame's first outputs reach back
    // to.
    std::copy(x + kFrameSamples, x + kFrameSamples + (kTaps - 1), hist.begin());
}

void MatrixModel::runSum(int b)
{
    int slot = kFirstSumSlot + b;
    int32_t* out = cur(slot);
    int64_t* acc = acc_.data();
    std::fill(acc, acc + kFrameSamples, 0);
    int rank = rank_of(slot);
    for (int t = 0; t < 36; ++t) {
        // Slot 20, for example, is bit 4 of register 1. Members end at slot 35, so each ranks
        // below the block and is read from the current frame.
        if (!((regs_.sum_reg[b][t / 16] >> (t % 16)) & 1u))
            continue;
        const int32_t* x = source(t, rank);
        for (int n = 0; n < kFrameSamples; ++n)
            acc[n] += x[n];
    }
    // At most 36 full-scale members times 2^7: far inside 64 bits.
    int shift = int(regs_.sum_gain[b] & 7);
    for (int n = 0; n < kFrameSamples; ++n)
        out[n] = saturate(acc[n] * (int64_t(1) << shift));
}

void MatrixModel::playOutput(uint32_t slotReg, double db, bool muted, int32_t* out)
{
    if (muted || slotReg >= uint32_t(kNoSlot)) {
        std::fill(out, out + kFrameSamples, 0);
        return;
    }
    // Runs after all slots are filled, so the outputs are never a frame late.
    const int32_t* x = &buf_[(size_t(curBuf_) * kSlots + size_t(slotReg)) * kFrameSamples];
    double factor = dbToFactor(db);
    for (int n = 0; n < kFrameSamples; ++n)
        out[n] = scaleSample(x[n], factor);
}

void MatrixModel::step(uint64_t frame)
{
    // The first step may take any frame number without moving the sources. Later, with frame 5 due
    // and 8 asked for, they skip 3 * 384 = 1152 samples; a jump backwards skips none.
    if (computed_ && frame != nextFrame_) {
        // Keep the free-running sources where they would be had the missing frames been computed.
        uint64_t skipped = (frame > nextFrame_ ? frame - nextFrame_ : 0) * uint64_t(kFrameSamples);
        for (int s = 0; s < kSlots; ++s)
            if (isToneSlot(s))
                tones_[size_t(s)].skip(skipped);
        for (auto& in : inputs_)
            in.skip(skipped);
        pn_.skip(skipped);
    }
    // Comes before any cur() call. The bank now current still holds the frame from two steps ago,
    // so each driven slot has to be written in every step, silence included.
    curBuf_ ^= 1;

    for (int r = 0; r < kRoutes; ++r)
        playRoute(r, cur(r));
    for (int s = 0; s < kSlots; ++s)
        if (isToneSlot(s))
            tones_[size_t(s)].generate(cur(s), kFrameSamples);
    pn_.generate(cur(kPnSlot), kFrameSamples);

    // Only the inputs that are recorded are synthesised; the others just keep their phase.
    bool needed[4] = {false, false, false, false};
    // Both channels may choose the same input. The flags make sure it is generated once per frame
    // and that the two channels record identical samples.
    AnalogInput in;
    if (recordInput(CODEC_TS10_INPUT.of(regs_.rec_sel), true, &in))
        needed[size_t(in)] = true;
    if (recordInput(CODEC_TS11_INPUT.of(regs_.rec_sel), false, &in))
        needed[size_t(in)] = true;
    for (size_t i = 0; i < 4; ++i) {
        if (needed[i])
            inputs_[i].generate(inputBuf_[i].data(), kFrameSamples);
        else
            inputs_[i].skip(kFrameSamples);
    }
    recordChannel(true, cur(10));
    recordChannel(false, cur(11));

    for (int f = 0; f < kFilters; ++f)
        runFilter(f);
    for (int b = 0; b < kSumBlocks; ++b)
        runSum(b);

    computed_ = true;
    nextFrame_ = frame + 1;

    bool muted = false;
    double db = speakerGainDb(regs_, &muted);
    playOutput(regs_.out_slot1, db, muted, speaker_.data());
    // Overwrites muted and db, so each output must be played before the next gain is fetched.
    db = demodGainDb(regs_, &muted);
    playOutput(regs_.out_slot2, db, muted, demod_.data());
}
