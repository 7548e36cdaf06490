// WAV files: what the writer puts in them, what other programs (sox) read of them, what the reader
// makes of files written elsewhere, and captures and playback of the live matrix.

#include <gtest/gtest.h>

#if AUDIO_HAVE_SNDFILE

#include "wav_file.h"

#include "instrument_fixture.h"
#include "live_matrix.h"
#include "live_steps.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Milliseconds. The waits end as soon as their condition holds, so the full time is spent only
// when something is wrong.
constexpr int kWaitMs = 20000;

// The name goes into the shell command unquoted, so it must be a plain word. The shell's own exit
// status tells whether the program was found.
bool haveProgram(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Standard output of a shell command, without its last line end.
std::string output(const std::string& cmd)
{
    // A command that cannot be started gives an empty string and its exit status is dropped, so
    // callers notice a failure by comparing the text.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A file that cannot be opened gives no bytes; the caller's check of the size catches that before
// any byte is indexed.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::vector<uint8_t> b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// Full-scale extremes, both signs, every byte position busy.
std::vector<int32_t> testSamples(size_t n)
{
    std::vector<int32_t> v(n);
    // The product is taken in unsigned arithmetic, where wrapping is defined. The multiplier is
    // odd, so different indices below 2^32 give different values, and a lost or swapped sample
    // shows up.
    for (size_t i = 0; i < n; ++i)
        v[i] = int32_t(uint32_t(i) * 0x9E3779B1u);
    // With four samples or fewer the extremes are left out and the multiplied values stay.
    if (n > 4) {
        v[0] = INT32_MIN;
        v[1] = INT32_MAX;
        v[2] = 0;
        v[3] = -1;
    }
    return v;
}

// `skip` samples are passed over first, so the result can be compared with a stretch from the
// middle of a running tone.
std::vector<int32_t> tone(const Tone& t, size_t n, uint64_t skip)
{
    ToneGenerator g(t);
    g.skip(skip);
    std::vector<int32_t> v(n);
    g.generate(v.data(), n);
    return v;
}

// Each test gets its own fixture object and so its own directory; equal file names in different
// tests do not meet.
class Wav : public ::testing::Test {
protected:
    std::string file(const char* name) const { return dir.path() + "/" + name; }
    TempDir dir;
};

TEST_F(Wav, SamplesReadBackExactly)
{
    std::vector<int32_t> s = testSamples(5000);
    WavWriter w;
    ASSERT_TRUE(w.open(file("a.wav"))) << w.error();
    // Uneven pieces of 1, 3000 and 1999 samples: the file must not show where one write ended and
    // the next began.
    ASSERT_TRUE(w.write(s.data(), 1));
    ASSERT_TRUE(w.write(s.data() + 1, 3000));
    ASSERT_TRUE(w.write(s.data() + 3001, s.size() - 3001));
    EXPECT_EQ(w.written(), s.size());
    ASSERT_TRUE(w.close()) << w.error();

    WavReader r;
    ASSERT_TRUE(r.open(file("a.wav"))) << r.error();
    EXPECT_EQ(r.sampleRate(), 48000);
    EXPECT_EQ(r.channels(), 1);
    EXPECT_EQ(r.frames(), s.size());
    // Ten places more than the file has samples. The first read takes 777, the second asks for
    // 4233 and gets the remaining 4223, which makes 5000.
    std::vector<int32_t> got(s.size() + 10);
    size_t n = r.read(got.data(), 777);
    n += r.read(got.data() + n, got.size() - n);
    got.resize(n);
    EXPECT_EQ(got, s);
    EXPECT_EQ(r.read(got.data(), 1), 0u);

    std::vector<int32_t> whole;
    int rate = 0;
    ASSERT_TRUE(read_wav_file(file("a.wav"), &whole, &rate));
    EXPECT_EQ(whole, s);
    EXPECT_EQ(rate, 48000);
}

TEST_F(Wav, SoxReadsWhatItWrites)
{
    if (!haveProgram("sox") || !haveProgram("soxi"))
        GTEST_SKIP() << "sox is not installed";
    std::vector<int32_t> s = testSamples(4801);
    ASSERT_TRUE(write_wav_file(file("s.wav"), s.data(), s.size()));
    // Single quotes keep the shell from splitting or expanding the path; a path with a single
    // quote in it would break this.
    const std::string q = "'" + file("s.wav") + "'";
    EXPECT_EQ(output("soxi -r " + q), "48000");
    EXPECT_EQ(output("soxi -c " + q), "1");
    EXPECT_EQ(output("soxi -b " + q), "32");
    EXPECT_EQ(output("soxi -s " + q), "4801");
    EXPECT_EQ(output("soxi -e " + q), "Signed Integer PCM");
    // Headerless 32-bit little-endian output, so that the samples can be compared without the
    // reader under test.
    ASSERT_EQ(std::system(("sox " + q + " -t raw -e signed-integer -b 32 -L '" + file("s.raw") + "'").c_str()), 0);
    std::vector<uint8_t> raw = fileBytes(file("s.raw"));
    ASSERT_EQ(raw.size(), 4 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        uint32_t v = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 | uint32_t(raw[4 * i + 2]) << 16 |
            uint32_t(raw[4 * i + 3]) << 24;
        ASSERT_EQ(int32_t(v), s[i]) << "sample " << i;
    }
}

TEST_F(Wav, ReaderTakesTheFirstChannelAtFullScale)
{
    // 16-bit stereo and float mono, written the way other programs write them.
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(file("st.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> frames;
    for (int i = 0; i < 6000; ++i) {
        // The first channel runs from -20000 to 5999 * 7 - 20000 = 21993, within the range of a
        // short. The second runs from 0 down to -5999, so a mix of the two or the wrong channel
        // would be noticed.
        frames.push_back(short(i * 7 - 20000));
        frames.push_back(short(-i));
    }
    ASSERT_EQ(sf_writef_short(f, frames.data(), 6000), 6000);
    sf_close(f);

    WavReader r;
    ASSERT_TRUE(r.open(file("st.wav"))) << r.error();
    EXPECT_EQ(r.channels(), 2);
    EXPECT_EQ(r.sampleRate(), 8000);
    std::vector<int32_t> got(7000);
    // The read is asked for 7000 frames before the resize cuts the vector to the 6000 that came.
    got.resize(r.read(got.data(), got.size()));
    ASSERT_EQ(got.size(), 6000u);
    for (int i = 0; i < 6000; ++i)
        ASSERT_EQ(got[size_t(i)], int32_t(uint32_t(int32_t(i * 7 - 20000)) << 16)) << i;

    // Cleared so that nothing of the stereo file's description carries over.
    info = SF_INFO{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    f = sf_open(file("fl.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Floats keep their 24 bits of precision: 1.0 is full scale, beyond it saturates.
    const float fl[] = {0.5f, -0.25f, 0.0f, -1.0f, 1.0f, 1.5f, -3.0f, 0.1234567f};
    ASSERT_EQ(sf_writef_float(f, fl, 8), 8);
    sf_close(f);
    std::vector<int32_t> fs;
    ASSERT_TRUE(read_wav_file(file("fl.wav"), &fs));
    // Full scale is 2^31: 0.5 becomes 2^30, -0.25 becomes -2^29 and -1.0 is exactly INT32_MIN. 1.0
    // would be 2^31, one more than an int32_t holds, so it ends at INT32_MAX. The last value is
    // worked out from the rounded float, not from the decimal 0.1234567.
    const std::vector<int32_t> want = {
        1 << 30,   -(1 << 29), 0,         INT32_MIN,
        INT32_MAX, INT32_MAX,  INT32_MIN, int32_t(std::lround(double(0.1234567f) * 2147483648.0))};
    EXPECT_EQ(fs, want);
}

TEST_F(Wav, AFileStillBeingWrittenReadsUpToTheLastSecond)
{
    // 72000 samples, a second and a half, written in pieces of 384 with a last one of 192. The
    // writer is deliberately left open while the reader looks.
    std::vector<int32_t> s = testSamples(48000 * 3 / 2);
    WavWriter w;
    ASSERT_TRUE(w.open(file("open.wav")));
    for (size_t at = 0; at < s.size(); at += 384)
        ASSERT_TRUE(w.write(s.data() + at, std::min<size_t>(384, s.size() - at)));
    WavReader r;
    ASSERT_TRUE(r.open(file("open.wav"))) << r.error();
    // How much of the last half second is visible is left open: any count from 48000 to 72000
    // passes, but the first second must be there and exact.
    EXPECT_GE(r.frames(), 48000u);
    EXPECT_LE(r.frames(), s.size());
    std::vector<int32_t> got(48000);
    ASSERT_EQ(r.read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, std::vector<int32_t>(s.begin(), s.begin() + 48000));
}

TEST_F(Wav, FailuresAreReported)
{
    WavWriter w;
    EXPECT_FALSE(w.open(dir.path() + "/no/such/dir/x.wav"));
    EXPECT_NE(w.error().find("no/such/dir/x.wav"), std::string::npos) << w.error();
    int32_t one = 1;
    // A writer whose open failed refuses samples instead of writing to nothing.
    EXPECT_FALSE(w.write(&one, 1));
    std::string err;
    EXPECT_FALSE(write_wav_file(dir.path() + "/no/such/dir/y.wav", &one, 1, &err));
    EXPECT_FALSE(err.empty());

    // This file exists and can be opened, so the refusal has to come from its contents.
    FILE* f = std::fopen(file("text.wav").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is no sound file\n", f);
    std::fclose(f);
    WavReader r;
    EXPECT_FALSE(r.open(file("text.wav")));
    EXPECT_FALSE(r.error().empty());
    // A reader without an open sound file gives 0 samples, the same as at the end of a file.
    EXPECT_EQ(r.read(&one, 1), 0u);
    std::vector<int32_t> v;
    EXPECT_FALSE(read_wav_file(file("missing.wav"), &v, nullptr, &err));
}

// ---------------------------------------------------------------------------------------------------
// The live matrix: captures to WAV files and WAV files played into input routes

// The matrix without its real-time clock: the tests step its frames, so that a loaded machine cannot
// make a frame miss what was meant to be in it.
class LiveWav : public ::testing::Test {
protected:
    // A jitter buffer of 100 ms, as a person's paced player needs.
    static LiveMatrix::Options options()
    {
        LiveMatrix::Options o;
        o.jitterSamples = 4800;
        o.realTime = false;
        return o;
    }
    // Steps frames until `done` holds; false if it does not within the safety net's time.
    bool stepUntil(const std::function<bool()>& done) { return testkit::step_until(live, done, kWaitMs); }
    LiveWav() : live(instrument.bank, &instrument.driver, options()) {}
    std::string file(const char* name) const { return instrument.dir.path() + "/" + name; }
    // Declared before `live`, which is built from its bank and driver: members are constructed in
    // this order and destroyed in reverse, so the matrix goes first.
    Instrument instrument;
    LiveMatrix live;
};

TEST_F(LiveWav, SpeakerCaptureIsWhatTheSpeakerPlays)
{
    const Tone t{880.0, 0.5};
    live.setTone(5, t);
    instrument.bank.set("kavoac97/out_slot1", 5);
    instrument.bank.set("kavoac97/pcm_vol", 0x0808);
    instrument.bank.set("kavoac97/mstr_vol", 0x0400); // 6 dB down
    // One frame is stepped by hand before the capture begins; without a clock, waitForFrames would
    // have nothing to wait for.
    live.start();
    live.step();
    ASSERT_TRUE(live.waitForFrames(1, kWaitMs));
    std::string err;
    int id = live.captureWav(MatrixModel::kSpeakerStream, 2000, file("speaker.wav"), &err);
    ASSERT_GT(id, 0) << err;
    // The capture advances as the test steps frames, so it is driven to its end here before
    // waitCapture is called.
    ASSERT_TRUE(stepUntil([&] { return live.captureStatus(id).done; }));
    ASSERT_TRUE(live.waitCapture(id, kWaitMs));
    LiveMatrix::CaptureStatus st = live.captureStatus(id);
    EXPECT_TRUE(st.done);
    EXPECT_FALSE(st.failed) << st.error;
    EXPECT_EQ(st.written, 2000u);

    std::vector<int32_t> got;
    ASSERT_TRUE(read_wav_file(file("speaker.wav"), &got));
    // The tone has been running since before the capture, so the expected samples start at the
    // capture's first frame, counted in samples.
    std::vector<int32_t> want = tone(t, 2000, st.firstFrame * MatrixModel::kFrameSamples);
    // Scaled by the matrix's own function, so that rounding agrees and the samples can be compared
    // exactly.
    for (int32_t& v : want)
        v = MatrixModel::scaleSample(v, MatrixModel::dbToFactor(-6.0));
    EXPECT_EQ(got, want);
    if (haveProgram("soxi")) {
        EXPECT_EQ(output("soxi -s '" + file("speaker.wav") + "'"), "2000");
    }

    // Both a file that cannot be created and a stream number that is not accepted give -1 instead
    // of an id.
    EXPECT_EQ(live.captureWav(MatrixModel::kSpeakerStream, 10, file("none/x.wav"), &err), -1);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(live.captureWav(66, 10, file("y.wav"), &err), -1);
}

TEST_F(LiveWav, FilePlayedIntoAnInputRouteComesOutOfItsSlot)
{
    std::vector<int32_t> s = testSamples(9000);
    s[0] = 0x13572468;                      // a start that silence cannot fake
    // testSamples puts a zero at index 2; it becomes 1 here, before the file is written, so file
    // and expectation agree.
    std::replace(s.begin(), s.end(), 0, 1); // silence in the data would blur where it starts
    ASSERT_TRUE(write_wav_file(file("in.wav"), s.data(), s.size()));
    live.start();

    // Recorded for as long as it takes; the test waits for the file's samples to come out.
    struct Shared {
        std::mutex m;
        std::vector<int32_t> v;
    };
    // The sink is handed over to the matrix with its unique_ptr. The samples are held by both
    // sides, so neither the test nor the sink depends on the other's lifetime, and the mutex
    // guards them while one appends and the other searches.
    auto got = std::make_shared<Shared>();
    class Sink : public CaptureSink {
    public:
        explicit Sink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        bool write(const int32_t* p, size_t n) override
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->v.insert(s_->v.end(), p, p + n);
            return true;
        }

    private:
        std::shared_ptr<Shared> s_;
    };
    int id = live.capture(2, LiveMatrix::samplesFor(600.0), std::unique_ptr<CaptureSink>(new Sink(got)));
    ASSERT_GT(id, 0);

    WavReader r;
    ASSERT_TRUE(r.open(file("in.wav")));
    // Paced as a person's player paces it, the frames being the clock.
    const uint64_t paceFrom = live.framesComputed();
    // Steps the matrix until the frames since `paceFrom` cover that many samples, rounded up to a
    // whole frame. Sending and stepping thus take turns on this thread, and a slow machine changes
    // nothing in their order.
    auto due = [&](uint64_t samples) {
        return stepUntil([&] { return (live.framesComputed() - paceFrom) * MatrixModel::kFrameSamples >= samples; });
    };
    uint64_t sent = play_paced([&](int32_t* out, size_t n) { return r.read(out, n); }, 480,
                               [&](const int32_t* p, size_t n) {
                                   // The samples go out with the most significant byte first:
                                   // 0x13572468 is sent as 13 57 24 68.
                                   std::vector<uint8_t> be;
                                   for (size_t i = 0; i < n; ++i)
                                       for (int sh = 24; sh >= 0; sh -= 8)
                                           be.push_back(uint8_t(uint32_t(p[i]) >> sh));
                                   live.take(28, be.data(), be.size()); // protocol 28: route 2
                                   return true;
                               },
                               due, 4800);
    EXPECT_EQ(sent, s.size());
    // When the last block has been sent, some samples may still wait in the jitter buffer, so
    // frames are stepped until they are out. The search wants all 9000 in one unbroken run: a gap,
    // a repeat or a changed sample keeps it from matching.
    EXPECT_TRUE(stepUntil([&] {
        std::lock_guard<std::mutex> lock(got->m);
        return std::search(got->v.begin(), got->v.end(), s.begin(), s.end()) != got->v.end();
    }));
    // The capture was asked for far more than the file needs, so it is ended by hand.
    live.endCapture(id);
}

} // namespace

#else

// Keeps the missing library visible as a skipped test in builds without it, where the tests above
// are compiled out.
TEST(Wav, NeedsLibsndfile) { GTEST_SKIP() << "built without libsndfile"; }

#endif
