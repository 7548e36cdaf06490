// End to end on the live simulated instrument: commands go over the bus to the service, the service
// sets the register bank and the input and output routes, the live matrix model follows the registers,
// and what an output route streams reaches a bus client as AUD_DATA messages.
//
// The client keeps every sample it receives at the sample number its time stamp names, so that
// streams of different timeslots can be compared sample for sample at the same instants. The tests
// step the matrix's frames themselves: each frame is computed once what the test sent is in the
// matrix, and the next once the client has the last one's packets, so that what they check does not
// depend on how promptly a loaded machine runs the threads. They wait for packets to arrive (or for
// frames to be computed), never for time to pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "instrument_fixture.h"
#include "live_matrix.h"
#include "matrix_model.h"
#include "packet_receiver.h"
#include "register_bank.h"
#include "signal_sources.h"
#include "sim_bus.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr int kWaitMs = 20000; // a safety net only
constexpr int kFrame = MatrixModel::kFrameSamples;
constexpr uint8_t kClient = PARAM_DSP;
constexpr uint32_t kDataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// The tones of the function generator slots, set before the matrix starts so that sample n of a slot
// is sample n of its tone.
const std::map<int, Tone> kTones = {
    {4, Tone{1000.0, 0.4}},
    {5, Tone{2750.0, 0.3}},
    {6, Tone{440.0, 0.05}},
};

std::vector<int32_t> toneAt(int slot, uint64_t first, size_t n)
{
    ToneGenerator g(kTones.at(slot));
    g.skip(first);
    std::vector<int32_t> v(n);
    g.generate(v.data(), n);
    return v;
}

int32_t saturated(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

// Where two sample runs first differ, for a failure message that can be acted on.
std::string firstDifference(const std::vector<int32_t>& got, const std::vector<int32_t>& want, uint64_t base)
{
    std::ostringstream s;
    size_t bad = 0;
    size_t first = got.size();
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            if (first == got.size())
                first = i;
            ++bad;
        }
    }
    if (got.size() != want.size())
        s << got.size() << " samples, " << want.size() << " expected; ";
    if (first < got.size())
        s << bad << " differ, the first at sample " << base + first << " (offset " << first << "): got " << got[first]
          << ", expected " << want[first];
    return s.str();
}

// ---------------------------------------------------------------------------------------------------
// The client end of the output routes

class Streams final : public testkit::PacketReceiver {
public:
    Streams() : PacketReceiver(Keep::Counts)
    {
        observe([this](const testkit::Packet& p) { take(p); });
    }

    struct Route {
        unsigned chan = 0;
        unsigned length = 0;
        uint32_t typecode = 0;
        int32_t scale = 0;
    };

    // Packets of `slot` must be those of this route.
    void expect(unsigned slot, const Route& r)
    {
        std::lock_guard<std::mutex> lock(m_);
        slots_[slot].route = r;
        slots_[slot].expected = true;
    }

    uint64_t packets(unsigned slot) const
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = slots_.find(slot);
        return it == slots_.end() ? 0 : it->second.packets;
    }

    bool waitPackets(unsigned slot, uint64_t n) const
    {
        return waitUntil([&] { return packets(slot) >= n; });
    }

    // The first sample number received of `slot`, and one past the last (both 0 before any).
    uint64_t begin(unsigned slot) const
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = slots_.find(slot);
        return it == slots_.end() || it->second.runs.empty() ? 0 : it->second.runs.begin()->first;
    }
    uint64_t end(unsigned slot) const
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = slots_.find(slot);
        if (it == slots_.end() || it->second.runs.empty())
            return 0;
        const auto& last = *it->second.runs.rbegin();
        return last.first + last.second.size();
    }

    // Samples [from, to) of `slot`; false with `missing` set to the first sample not received.
    bool get(unsigned slot, uint64_t from, uint64_t to, std::vector<int32_t>* out, uint64_t* missing = nullptr) const
    {
        std::lock_guard<std::mutex> lock(m_);
        out->clear();
        auto it = slots_.find(slot);
        uint64_t at = from;
        if (it != slots_.end()) {
            const auto& runs = it->second.runs;
            auto r = runs.upper_bound(at);
            if (r != runs.begin())
                --r;
            for (; r != runs.end() && at < to; ++r) {
                if (r->first > at)
                    break; // a gap
                const uint64_t runEnd = r->first + r->second.size();
                for (; at < runEnd && at < to; ++at)
                    out->push_back(r->second[size_t(at - r->first)]);
            }
        }
        if (at < to) {
            if (missing)
                *missing = at;
            return false;
        }
        return true;
    }

    // The first sample number at or after `from` whose sample is not 0; kNone when there is none yet.
    uint64_t firstNonZero(unsigned slot, uint64_t from) const
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = slots_.find(slot);
        if (it == slots_.end())
            return kNone;
        for (const auto& run : it->second.runs) {
            for (size_t i = 0; i < run.second.size(); ++i)
                if (run.first + i >= from && run.second[i] != 0)
                    return run.first + i;
        }
        return kNone;
    }

    // Everything that was wrong with a packet, one line each.
    std::vector<std::string> problems() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return problems_;
    }

private:
    struct Slot {
        Route route;
        bool expected = false;
        uint64_t packets = 0;
        bool seen = false;
        uint32_t lastStamp = 0;
        uint64_t wraps = 0;
        std::map<uint64_t, std::vector<int32_t>> runs; // by the sample number of their first sample
    };

    void take(const testkit::Packet& p)
    {
        const size_t words = p.lengthWords();
        std::lock_guard<std::mutex> lock(m_);
        if (words < size_t(AUDIO_DATA_HDR_WORDS)) {
            problems_.push_back("a message of " + std::to_string(words) + " words");
            return;
        }
        const unsigned slot = p.sourceSlot();
        Slot& s = slots_[slot];
        const Route& r = s.route;
        std::ostringstream bad;
        if (!s.expected)
            bad << " no route of this slot was opened;";
        if (p.dst() != kClient)
            bad << " to processor " << int(p.dst()) << ";";
        if (p.cmd() != kDataWord)
            bad << " command word " << std::hex << p.cmd() << std::dec << ";";
        if (words != size_t(AUDIO_DATA_HDR_WORDS) + r.length)
            bad << " " << words << " words;";
        if (p.sampleRate() != 48000)
            bad << " sample rate " << p.sampleRate() << ";";
        if (p.chan() != r.chan || p.len() != r.length)
            bad << " channel " << int(p.chan()) << ", Len " << p.len() << ";";
        if (p.format() != r.typecode || p.maxValue() != r.scale)
            bad << " format " << p.format() << ", MaxValue " << p.maxValue() << ";";
        if (!bad.str().empty())
            problems_.push_back("slot " + std::to_string(slot) + ":" + bad.str());

        // Time stamps count 1041.67 units a sample, modulo 2^32; they only grow within one route.
        const uint32_t stamp = p.timestamp();
        if (s.seen && stamp < s.lastStamp && s.lastStamp - stamp > 0x80000000u)
            ++s.wraps;
        s.seen = true;
        s.lastStamp = stamp;
        const double units = double(s.wraps) * 4294967296.0 + double(stamp);
        const uint64_t first = uint64_t(std::llround(units / MatrixModel::kTimeUnitsPerSample));
        std::vector<int32_t> samples;
        for (uint32_t v : p.samples())
            samples.push_back(int32_t(v));
        auto at = s.runs.find(first);
        if (at != s.runs.end() && at->second != samples)
            problems_.push_back("slot " + std::to_string(slot) + ": sample " + std::to_string(first) +
                                " came twice, differently");
        s.runs[first] = std::move(samples);
        ++s.packets;
    }

    mutable std::mutex m_;
    std::map<unsigned, Slot> slots_;
    std::vector<std::string> problems_;
};

// Samples of one capture of the live matrix, kept beyond the capture's end.
struct Captured {
    std::mutex m;
    std::vector<int32_t> samples;
};

class MemorySink : public CaptureSink {
public:
    explicit MemorySink(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
    bool write(const int32_t* samples, size_t n) override
    {
        std::lock_guard<std::mutex> lock(c_->m);
        c_->samples.insert(c_->samples.end(), samples, samples + n);
        return true;
    }

private:
    std::shared_ptr<Captured> c_;
};

// ---------------------------------------------------------------------------------------------------
// The service on the live instrument, with a client that receives AUD_DATA

class LiveService : public ServiceTest {
protected:
    static constexpr size_t kJitter = 4800; // 100 ms: what a person's paced sender needs ahead

    void SetUp() override
    {
        ServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        subscription = streams.subscribe(client);
        ASSERT_NE(subscription, nullptr);
        LiveMatrix::Options o;
        o.jitterSamples = kJitter;
        o.realTime = false;
        // A stepped frame waits for room at the service's sockets, however long the service is held up.
        instrument->driver.setOverflowWaitMs(kWaitMs);
        live = std::make_unique<LiveMatrix>(instrument->bank, &instrument->driver, o);
        for (const auto& t : kTones)
            ASSERT_TRUE(live->setTone(t.first, t.second));
        live->start();
    }

    void TearDown() override
    {
        if (live)
            live->stop();
        live.reset();
        if (client && subscription)
            client->unsubscribe(subscription);
        subscription = nullptr;
        for (const std::string& p : streams.problems())
            ADD_FAILURE() << "packet: " << p;
        ServiceTest::TearDown();
    }

    // Computes and streams the next frame, then waits until the client has every open route's
    // packets of it. False if they never come.
    bool step()
    {
        const uint64_t end = live->step() * kFrame;
        for (unsigned slot : opened)
            if (!streams.waitUntil([&] { return streams.end(slot) >= end; }))
                return false;
        return true;
    }

    // Steps frames until `done` holds; false when a step fails or within the safety net's time it
    // does not.
    bool runUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done())
            if (std::chrono::steady_clock::now() > deadline || !step())
                return false;
        return true;
    }

    // Opens an output route of `slot` to this client and waits for its first packets.
    void openRoute(unsigned slot, unsigned length = kFrame)
    {
        Streams::Route r;
        r.chan = 100 + slot;
        r.length = length;
        r.typecode = 0x0A0000 + slot;
        r.scale = int32_t(1000 * slot) - 7;
        streams.expect(slot, r);
        send(AUD_OUTPUT_ROUTE,
             {
                 uint32_t(kClient) << 24 | 1u << 16 | 1u << 8 | r.chan, // decimation 1, on
                 r.length << 16 | slot << 8,
                 r.typecode,
                 uint32_t(r.scale),
             });
        ASSERT_TRUE(runUntil([&] { return streams.packets(slot) >= 2; }));
        ASSERT_TRUE(streams.waitPackets(slot, 2)) << "no packets of slot " << slot;
        opened.push_back(slot);
    }

    void inputRoute(unsigned route, unsigned chan) { send(AUD_INPUT_ROUTE, {route << 16 | 1u << 8 | chan}); }

    // One AUD_DATA block from the client on `chan`.
    void sendBlock(unsigned chan, const int32_t* samples, size_t n)
    {
        std::vector<uint32_t> payload = {48000, chan << 24 | uint32_t(n), 0, 0, 0};
        for (size_t i = 0; i < n; ++i)
            payload.push_back(uint32_t(samples[i]));
        Message msg(simbus::serviceCpu(), kDataWord, payload);
        client->send(msg.hdr(), 0);
    }

    // The first sample of a frame that the matrix computes after this call: from there on, everything
    // the service has written to the registers so far is in the model.
    uint64_t settledFrom()
    {
        std::shared_ptr<Captured> none = std::make_shared<Captured>();
        int id = live->capture(0, 1, std::unique_ptr<CaptureSink>(new MemorySink(none)));
        EXPECT_GT(id, 0);
        EXPECT_TRUE(runUntil([&] { return live->captureStatus(id).done; }));
        EXPECT_TRUE(live->waitCapture(id, kWaitMs));
        return live->captureStatus(id).firstFrame * kFrame;
    }

    // `n` samples of a codec output from the next frame on, through a WAV file where the build has
    // them (the file is what a person listens to); `first` is the sample number of the first.
    std::vector<int32_t> captureOutput(int stream, size_t n, uint64_t* first)
    {
        std::vector<int32_t> got;
#if AUDIO_HAVE_SNDFILE
        const std::string path = instrument->dir.path() + "/output-" + std::to_string(++captures) + ".wav";
        std::string error;
        int id = live->captureWav(stream, n, path, &error);
        EXPECT_GT(id, 0) << error;
#else
        std::shared_ptr<Captured> into = std::make_shared<Captured>();
        int id = live->capture(stream, n, std::unique_ptr<CaptureSink>(new MemorySink(into)));
        EXPECT_GT(id, 0);
#endif
        EXPECT_TRUE(runUntil([&] { return live->captureStatus(id).done; }));
        EXPECT_TRUE(live->waitCapture(id, kWaitMs));
        LiveMatrix::CaptureStatus st = live->captureStatus(id);
        EXPECT_TRUE(st.done && !st.failed) << st.error;
        *first = st.firstFrame * kFrame;
#if AUDIO_HAVE_SNDFILE
        EXPECT_TRUE(read_wav_file(path, &got, nullptr, &error)) << error;
#else
        std::lock_guard<std::mutex> lock(into->m);
        got = into->samples;
#endif
        return got;
    }

    std::unique_ptr<LiveMatrix> live;
    std::vector<unsigned> opened; // slots whose packets every step waits for
    Streams streams;
    DispatcherHandle* subscription = nullptr;
    int captures = 0;
};

// ---------------------------------------------------------------------------------------------------

// The samples come from a WAV file, as a person would play them; a build without WAV files plays
// the same samples from memory, so that the path through the service is tried on every target.
TEST_F(LiveService, AWavFilePlayedIntoInputRoute0ComesBackFromSlot0SampleForSample)
{
    // Every bit pattern busy, full scale both ways, and no silence inside: silence would blur where
    // the file starts and ends in the slot.
    const size_t n = 25 * kFrame;
    std::vector<int32_t> played(n);
    for (size_t i = 0; i < n; ++i)
        played[i] = int32_t(uint32_t(i + 1) * 0x9E3779B1u);
    played[0] = 0x13572468;
    played[1] = INT32_MIN;
    played[2] = INT32_MAX;
    played[3] = -1;
    std::replace(played.begin(), played.end(), 0, 1);
#if AUDIO_HAVE_SNDFILE
    const std::string path = instrument->dir.path() + "/played.wav";
    std::string error;
    ASSERT_TRUE(write_wav_file(path, played.data(), played.size(), &error)) << error;
    WavReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    ASSERT_EQ(reader.frames(), n);
    auto pull = [&](int32_t* out, size_t max) { return reader.read(out, max); };
#else
    size_t pulled = 0;
    auto pull = [&](int32_t* out, size_t max) {
        const size_t k = std::min(max, n - pulled);
        std::copy(played.begin() + long(pulled), played.begin() + long(pulled + k), out);
        pulled += k;
        return k;
    };
#endif

    // Route 0 takes channel 7; route 1 takes channel 8, whose blocks go between the file's and must
    // stay out of slot 0.
    const unsigned kChan = 7;
    const unsigned kOther = 8;
    inputRoute(0, kChan);
    inputRoute(1, kOther);
    openRoute(0, 192); // half a frame a packet: packets begin inside frames too
    const uint64_t from = streams.end(0);
    const size_t otherBefore = instrument->driver.datagramCount(27);

    std::vector<int32_t> other(100, 0x0DDBA11);
    size_t blocks = 0;
    const size_t fileBefore = instrument->driver.datagramCount(26);
    // Paced as a person's player paces it, the frames being the clock; each block is in the matrix
    // before the next frame is computed.
    const uint64_t paceFrom = live->framesComputed();
    const uint64_t sent = play_paced(
        pull, 480,
        [&](const int32_t* p, size_t k) {
            sendBlock(kChan, p, k);
            if (++blocks % 4 == 0)
                sendBlock(kOther, other.data(), other.size());
            return instrument->driver.waitForDatagrams(26, fileBefore + blocks, kWaitMs);
        },
        [&](uint64_t due) { return runUntil([&] { return (live->framesComputed() - paceFrom) * kFrame >= due; }); },
        kJitter);
    ASSERT_EQ(sent, n);

    // Silence in slot 0 until the file starts (the jitter buffer's delay), then the file, then silence.
    uint64_t start = kNone;
    ASSERT_TRUE(runUntil([&] { return (start = streams.firstNonZero(0, from)) != kNone; }))
        << "nothing of the file came out of slot 0";
    ASSERT_TRUE(runUntil([&] { return streams.end(0) >= start + n + kFrame; }));
    std::vector<int32_t> got;
    uint64_t missing = 0;
    ASSERT_TRUE(streams.get(0, from, start + n + kFrame, &got, &missing))
        << "sample " << missing << " of slot 0 never arrived (frames dropped: " << instrument->driver.droppedCount()
        << ")";
    std::vector<int32_t> want(size_t(start - from), 0);
    want.insert(want.end(), played.begin(), played.end());
    want.resize(want.size() + kFrame, 0);
    EXPECT_TRUE(got == want) << firstDifference(got, want, from);
    EXPECT_TRUE(instrument->driver.waitForDatagrams(27, otherBefore + blocks / 4, kWaitMs));
    EXPECT_EQ(instrument->driver.datagramCount(27) - otherBefore, blocks / 4);
}

// y[n] = sum c[k] x[n-k] / 2^31 for a sparse x: few enough terms meet at any n for the exact sum to
// fit 64 bits. Rounded to nearest with ties upward, saturated.
std::vector<int32_t> filtered(const std::vector<int32_t>& x, const std::vector<int32_t>& c)
{
    std::vector<int32_t> y(x.size() + c.size() - 1);
    for (size_t n = 0; n < y.size(); ++n) {
        int64_t acc = 0;
        for (size_t k = 0; k < c.size(); ++k)
            if (n >= k && n - k < x.size())
                acc += int64_t(c[k]) * int64_t(x[n - k]);
        const int64_t half = int64_t(1) << 30;
        const int64_t one = int64_t(1) << 31;
        int64_t q = (acc + half) / one;
        if ((acc + half) % one != 0 && acc + half < 0)
            --q; // floor, not truncation toward zero
        y[n] = saturated(q);
    }
    return y;
}

TEST_F(LiveService, AFilterLoadedThroughTheServiceGivesItsImpulseResponse)
{
    // Signed Q1.31 words, all different, the extremes among them.
    std::vector<int32_t> c(COEFF_SLOTS);
    for (int k = 0; k < COEFF_SLOTS; ++k)
        c[size_t(k)] = int32_t((k % 3 == 1 ? -1 : 1) * (k + 1) * 0x01234567);
    c[0] = 0x40000000; // 0.5
    c[5] = INT32_MIN;  // -1.0
    c[34] = INT32_MAX;
    const unsigned f = 3;
    const unsigned filterSlot = MatrixModel::kFirstFilterSlot + f;

    std::vector<uint32_t> load = {f};
    for (int32_t v : c)
        load.push_back(uint32_t(v));
    send(AUD_FILTER_LOAD, load);
    send(AUD_FILTER_SRC, {f, 0});
    ASSERT_EQ(reg(RegisterBank::filterSlot(int(f))), 0u);

    // Impulses into input route 0: full scale both ways (-1.0 by -1.0 saturates), and two close enough
    // to overlap in the filter.
    std::vector<int32_t> x(1200, 0);
    x[0] = INT32_MAX;
    x[100] = -0x40000000;
    x[300] = 0x20000000;
    x[310] = -0x12345678;
    x[600] = INT32_MIN;
    x[1199] = 0x00C0FFEE;
    const unsigned kChan = 12;
    inputRoute(0, kChan);
    openRoute(0);
    openRoute(filterSlot);
    const uint64_t settled = settledFrom();
    const size_t before = instrument->driver.datagramCount(26);
    sendBlock(kChan, x.data(), x.size());
    ASSERT_TRUE(instrument->driver.waitForDatagrams(26, before + 1, kWaitMs));

    uint64_t start = kNone;
    ASSERT_TRUE(runUntil([&] { return (start = streams.firstNonZero(0, settled)) != kNone; }))
        << "the impulses never came out of slot 0";
    const uint64_t to = start + x.size() + c.size() + kFrame;
    ASSERT_TRUE(runUntil([&] { return streams.end(0) >= to && streams.end(filterSlot) >= to; }));
    const uint64_t from = std::max({settled, start - kFrame, streams.begin(filterSlot)});
    ASSERT_LT(from, start);

    std::vector<int32_t> in;
    std::vector<int32_t> out;
    uint64_t missing = 0;
    ASSERT_TRUE(streams.get(0, start, start + x.size(), &in, &missing)) << "slot 0 lacks sample " << missing;
    EXPECT_TRUE(in == x) << firstDifference(in, x, start);
    ASSERT_TRUE(streams.get(filterSlot, from, to, &out, &missing)) << "the filter's slot lacks sample " << missing;

    std::vector<int32_t> want(size_t(start - from), 0);
    std::vector<int32_t> response = filtered(x, c);
    want.insert(want.end(), response.begin(), response.end());
    want.resize(size_t(to - from), 0);
    EXPECT_TRUE(out == want) << firstDifference(out, want, from);
    // The points where the response is plain to read: a full-scale impulse gives the coefficients
    // back (less the rounding of 2^31 - 1), -1.0 by -1.0 saturates.
    const size_t at = size_t(start - from);
    EXPECT_EQ(out[at], 0x40000000); // 0.5 * (2^31 - 1): 2^30 - 0.5, the tie rounded up
    EXPECT_EQ(out[at + 600 + 5], INT32_MAX);
}

TEST_F(LiveService, ASummingBlockOfTwoTonesIsTheirSumScaledByItsGain)
{
    // Block 1: slots 4 and 5 at gain 1 (x2, the peaks saturate). Block 3: slot 6 at gain 4 (x16).
    send(AUD_SUMSLOT_ADD, {1, 4});
    send(AUD_SUMSLOT_ADD, {1, 5});
    send(AUD_SUMSLOT_GAIN, {1, 1});
    send(AUD_SUMSLOT_ADD, {3, 6});
    send(AUD_SUMSLOT_GAIN, {3, 4});
    const uint64_t settled = settledFrom();
    const unsigned kSum1 = MatrixModel::kFirstSumSlot + 1;
    const unsigned kSum3 = MatrixModel::kFirstSumSlot + 3;
    openRoute(4);
    openRoute(5);
    openRoute(kSum1);
    openRoute(kSum3);

    // Ten frames of all four at the same instants.
    uint64_t from = 0;
    auto common = [&] {
        from = std::max({settled, streams.begin(4), streams.begin(5), streams.begin(kSum1), streams.begin(kSum3)});
        return std::min({streams.end(4), streams.end(5), streams.end(kSum1), streams.end(kSum3)});
    };
    const size_t n = 10 * kFrame;
    ASSERT_TRUE(runUntil([&] { return common() >= from + n; }));
    std::vector<int32_t> s4, s5, sum1, sum3;
    uint64_t missing = 0;
    for (auto slot :
         {std::make_pair(4u, &s4), std::make_pair(5u, &s5), std::make_pair(kSum1, &sum1), std::make_pair(kSum3, &sum3)})
        ASSERT_TRUE(streams.get(slot.first, from, from + n, slot.second, &missing))
            << "slot " << slot.first << " lacks sample " << missing;

    // The tone slots are the tones, at the samples their stamps name.
    EXPECT_TRUE(s4 == toneAt(4, from, n)) << firstDifference(s4, toneAt(4, from, n), from);
    EXPECT_TRUE(s5 == toneAt(5, from, n)) << firstDifference(s5, toneAt(5, from, n), from);

    std::vector<int32_t> want1(n), want3(n);
    std::vector<int32_t> t6 = toneAt(6, from, n);
    size_t clipped = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t exact = (int64_t(s4[i]) + int64_t(s5[i])) * 2;
        want1[i] = saturated(exact);
        clipped += want1[i] != exact;
        want3[i] = saturated(int64_t(t6[i]) * 16);
    }
    ASSERT_GT(clipped, 0u) << "the tones were meant to reach full scale together";
    EXPECT_TRUE(sum1 == want1) << firstDifference(sum1, want1, from);
    EXPECT_TRUE(sum3 == want3) << firstDifference(sum3, want3, from);
}

TEST_F(LiveService, TheSpeakerFollowsMuteAndVolume)
{
    // Each step's commands, then what the speaker plays: the slot and its gain, or silence. The
    // volume attenuates 1.5 dB a step; the speaker gain adds 1.5 dB a step (6 is +9 dB).
    struct Step {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> commands;
        int slot; // -1: silence
        double db;
    };
    const std::vector<Step> steps = {
        {"muted at power-on", {{AUD_SPKR_TS, 4}}, -1, 0.0},
        {"on", {{AUD_SPKR_STATE, 1}}, 4, 0.0},
        {"volume 4", {{AUD_SPKR_VOL, 4}}, 4, -6.0},
        {"volume 31", {{AUD_SPKR_VOL, 31}}, 4, -46.5},
        {"off", {{AUD_SPKR_STATE, 0}}, -1, 0.0},
        {"on again, at the volume it had", {{AUD_SPKR_STATE, 1}}, 4, -46.5},
        {"another slot at volume 1", {{AUD_SPKR_TS, 5}, {AUD_SPKR_VOL, 1}}, 5, -1.5},
        {"speaker gain 6", {{AUD_SPKR_GAIN, 6}}, 5, 7.5},
        {"volume 0", {{AUD_SPKR_VOL, 0}}, 5, 9.0},
        {"no timeslot", {{AUD_SPKR_TS, 63}}, -1, 0.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& cmd : step.commands)
            send(cmd.first, {cmd.second});
        uint64_t first = 0;
        std::vector<int32_t> got = captureOutput(MatrixModel::kSpeakerStream, 3 * kFrame, &first);
        std::vector<int32_t> want(3 * kFrame, 0);
        if (step.slot >= 0) {
            want = toneAt(step.slot, first, want.size());
            const double factor = std::pow(10.0, step.db / 20.0);
            if (step.db != 0.0)
                for (int32_t& v : want)
                    v = saturated(std::lround(double(v) * factor));
        }
        EXPECT_TRUE(got == want) << firstDifference(got, want, first);
    }
}

} // namespace
