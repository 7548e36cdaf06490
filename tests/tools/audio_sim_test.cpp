// The simulator's language: what a person may type, the words for data and routes, and a session
// driving the real service through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#if AUDIO_HAVE_CAIRO
#include <cairo.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "audio.h"
#include "command_table.h"
#include "fpga_driver.h"
#include "instrument_fixture.h"
#include "matrix_model.h"
#include "register_bank.h"
#include "route_packing.h"
#include "sample_file.h"
#include "script_line.h"
#include "signal_design.h"
#include "sim_answers.h"
#include "sim_checks.h"
#include "sim_plot.h"
#include "sim_requests.h"
#include "sim_session.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The words as they lie in a message, read back as the record the service takes them for.
template <typename Record>
Record as_record(const std::vector<uint32_t>& words)
{
    // Messages carry words with the most significant byte first, so 0x05010102 becomes the bytes
    // 05 01 01 02 whatever the byte order of this machine.
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            bytes.push_back(uint8_t(w >> s));
    Record r;
    // The caller must give exactly as many words as the record holds. EXPECT and not ASSERT,
    // because ASSERT needs a function that returns nothing.
    EXPECT_EQ(bytes.size(), sizeof r);
    // Copied and not cast, since the byte buffer is not an object of the record's type.
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// Puts the problems into one string so that a single substring match can search them all. No
// problems give an empty string.
std::string joined(const CheckResult& r)
{
    std::string s;
    for (const std::string& p : r.problems)
        s += p + "; ";
    return s;
}

// ---------------------------------------------------------------------------------------------------
// What a person may send

struct CheckCase {
    // What a person types, parsed by the test into the code and the payload words.
    const char* line;
    const char* problem;        // null: the words are right
    const char* note = nullptr; // said before sending, when the service does other than the words seem to ask
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.line; }

class PersonChecks : public ::testing::TestWithParam<CheckCase> {};

// Both directions are checked: a case without a problem must pass, and a case without a note must
// leave the note empty. A new warning on an ordinary command therefore fails here.
TEST_P(PersonChecks, OutOfRangeWordsAndWrongCountsAreNamed)
{
    const CheckCase& c = GetParam();
    ScriptLine l = parse_script_line(c.line);
    ASSERT_EQ(l.kind, ScriptLine::Command) << c.line;
    CheckResult r = check_command(l.code, l.payload);
    if (c.problem)
        EXPECT_THAT(joined(r), HasSubstr(c.problem)) << c.line;
    else
        EXPECT_TRUE(r.ok()) << c.line << ": " << joined(r);
    if (c.note)
        EXPECT_THAT(r.note, HasSubstr(c.note)) << c.line;
    else
        EXPECT_EQ(r.note, "") << c.line;
}

// Most rows sit on a limit or one step past it. Packed words are checked field by field:
// 0x00002800 holds 0x28 = 40 in bits 15..8, and 0x1389 in the upper half is a length of 5001.
// 0x80000023 passes for AUD_SUMSLOT_ADD because bit 31 is not part of the timeslot, which is 0x23
// = 35. Timeslot 40 of AUD_TS_SCALE is stored under 40 & 31 = 8, hence the note.
INSTANTIATE_TEST_SUITE_P(
    Table, PersonChecks,
    ::testing::Values(
        CheckCase{"AUD_SPKR_VOL 31", nullptr}, CheckCase{"AUD_SPKR_VOL 32", "VOLUME 32 is out of range (0..31)"},
        CheckCase{"AUD_SPKR_VOL", "takes 1 payload word, 0 given"},
        CheckCase{"AUD_SPKR_VOL 1 2", "takes 1 payload word, 2 given"},
        CheckCase{"AUD_SPKR_VOL -1", "VOLUME -1 is out of range (0..31)"}, CheckCase{"AUD_SPKR_GAIN 8", nullptr},
        CheckCase{"AUD_SPKR_GAIN 9", "GAIN 9 is out of range (0..8)"}, CheckCase{"AUD_TS11_GAIN 0x10", "GAIN 16"},
        CheckCase{"AUD_SPKR_STATE 2", "STATE 2"}, CheckCase{"AUD_SPKR_TS 63", nullptr},
        CheckCase{"AUD_SPKR_TS 39", nullptr}, CheckCase{"AUD_SPKR_TS 40", "TIMESLOT 40 is out of range (0..39 or 63)"},
        CheckCase{"AUD_FILTER_SRC 11 -1", nullptr}, CheckCase{"AUD_FILTER_SRC 0 63", nullptr},
        CheckCase{"AUD_FILTER_SRC 0 -2", "SOURCE -2"}, CheckCase{"AUD_FILTER_SRC 12 4", "FILTER 12"},
        CheckCase{"AUD_SUMSLOT_ADD 3 35", nullptr}, CheckCase{"AUD_SUMSLOT_ADD 0 0x80000023", nullptr},
        CheckCase{"AUD_SUMSLOT_ADD 0 36", "TIMESLOT (bits 30..0) 36"}, CheckCase{"AUD_SUMSLOT_GAIN 4 0", "BLOCK 4"},
        CheckCase{"AUD_TS_SCALE 39 -5", nullptr},
        // The service takes any timeslot word by its low five bits: said, not refused.
        CheckCase{"AUD_TS_SCALE 40 0", nullptr,
                  "timeslot 40 has no scaling value of its own: the service stores it as "
                  "timeslot 8's"},
        CheckCase{"AUD_TS_SCALE -1 0", nullptr, "timeslot -1 has no scaling value of its own"},
        CheckCase{"AUD_TS10_INPUT 0", nullptr}, CheckCase{"AUD_TS10_INPUT 3", nullptr},
        CheckCase{"AUD_TS10_INPUT 1", nullptr, "timeslot 10 cannot record aux2: the service selects the microphone"},
        CheckCase{"AUD_TS11_INPUT 1", nullptr},
        CheckCase{"AUD_TS11_INPUT 0", nullptr, "timeslot 11 cannot record aux1: the service selects the microphone"},
        CheckCase{"AUD_TS10_INPUT 4", "INPUT 4 is out of range (0..3)"},
        CheckCase{"AUD_INPUT_ROUTE 0x00030105", nullptr},
        CheckCase{"AUD_INPUT_ROUTE 0x00040105", "ROUTE (bits 23..16) 4"},
        CheckCase{"AUD_INPUT_ROUTE 0x01000105", "the top byte 1"},
        // cpu 5, decimation 1, enable, channel 2 / length 100, slot 4 / typecode / scale
        CheckCase{"AUD_OUTPUT_ROUTE 0x05010102 0x00640400 0 0", nullptr},
        CheckCase{"AUD_OUTPUT_ROUTE 0x05010102 0x00002800 0 0", "TIMESLOT (word 1 bits 15..8) 40"},
        CheckCase{"AUD_OUTPUT_ROUTE 0x05010102 0x00000400 0 0", "LENGTH 0 is out of range"},
        CheckCase{"AUD_OUTPUT_ROUTE 0x05010102 0x13890400 0 0", "LENGTH 5001"},
        CheckCase{"AUD_OUTPUT_ROUTE 0x05010002 0x00000400 0 0", nullptr}, // a removal names no length
        CheckCase{"AUD_OUTPUT_ROUTE 0x00010102 0x00640400 0 0", "CPU (word 0 bits 31..24) 0"},
        CheckCase{"AUD_CODEC_INIT 1", "takes 0 payload words, 1 given"},
        CheckCase{"0x999999 1", "0x999999 is no audio command"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
        // The line's letters and digits, made unique by the case's place in the table.
        std::string name = "L" + std::to_string(info.index) + "_";
        // GoogleTest allows letters, digits and underscores in a name, so anything else becomes an
        // underscore: the first case is L0_AUD_SPKR_VOL_31. The cast is needed because isalnum is
        // undefined for negative characters.
        for (const char* p = info.param.line; *p; ++p)
            name += std::isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(PersonCheckTable, EveryCommandHasItsChecks)
{
    // A command without an entry could not be sent from the prompt at all.
    for (const CommandInfo& c : audio_commands())
        EXPECT_NE(find_check(c.code), nullptr) << c.name;
}

// The filter number is checked, the coefficients are not: any 32-bit pattern is a valid one.
TEST(PersonCheckTable, FilterLoadTakesAnyCoefficients)
{
    // 11 is the highest filter. With 35 coefficients after it the payload has 36 words.
    std::vector<uint32_t> p = {11};
    // The coefficients alternate between the largest and the smallest signed value.
    for (int k = 0; k < 35; ++k)
        p.push_back(k % 2 ? 0x80000000u : 0x7FFFFFFFu);
    EXPECT_TRUE(check_command(AUD_FILTER_LOAD, p).ok());
    p[0] = 12;
    EXPECT_THAT(joined(check_command(AUD_FILTER_LOAD, p)), HasSubstr("FILTER 12"));
    // Drops one coefficient and leaves the bad filter number in place; the wrong count must still
    // be named.
    p.pop_back();
    EXPECT_THAT(joined(check_command(AUD_FILTER_LOAD, p)), HasSubstr("takes 36 payload words, 35 given"));
}

// ---------------------------------------------------------------------------------------------------
// Pieces of the words

TEST(RouteWords, PackAsTheServiceReadsThem)
{
    // The values differ from one another and several sit at or next to their limits, so swapped or
    // shortened fields show up. A negative scale checks that the sign survives.
    OutputRouteWords r;
    r.cpu = 5;
    r.decimation = 3;
    r.enable = true;
    r.channel = 0xA7;
    r.length = 4999;
    r.timeslot = 39;
    r.typecode = 0xABCDEF;
    r.scale = -12345;
    std::vector<uint32_t> words = pack_output_route(r);
    ASSERT_EQ(words.size(), 4u);
    // Packing is checked through the record type and not against numbers written here, so the two
    // sides must agree on the layout.
    const OUTPUT_ROUTE record = as_record<OUTPUT_ROUTE>(words);
    const OUTPUT_ROUTE* o = &record;
    EXPECT_EQ(o->cpuID, 5);
    EXPECT_EQ(o->decimation, 3);
    EXPECT_EQ(o->enable, 1);
    EXPECT_EQ(o->channel, 0xA7);
    EXPECT_EQ(uint16_t(o->length), 4999);
    EXPECT_EQ(o->timeslot, 39);
    // The reserved fields must stay zero; a neighbouring field that spilled over would show here.
    EXPECT_EQ(o->reserved0, 0);
    EXPECT_EQ(o->reserved1, 0);
    EXPECT_EQ(uint32_t(o->typecode), 0xABCDEFu);
    EXPECT_EQ(int32_t(o->scale), -12345);

    // Route 2, enabled, channel 0x33 is the word 0x00020133: the route in bits 23..16, the enable
    // below it, the channel in the low byte.
    const INPUT_ROUTE i = as_record<INPUT_ROUTE>({pack_input_route(2, true, 0x33)});
    EXPECT_EQ(i.reserved0, 0);
    EXPECT_EQ(i.timeslot, 2);
    EXPECT_EQ(i.enable, 1);
    EXPECT_EQ(i.channel, 0x33);
    EXPECT_EQ(as_record<INPUT_ROUTE>({pack_input_route(1, false, 7)}).enable, 0);
}

TEST(SampleFiles, TextNumbersInEveryNotation)
{
    TempDir dir;
    const std::string path = dir.path() + "/block.txt";
    // Commas, spaces and line ends all separate numbers, and # starts a comment anywhere in a
    // line. Negative numbers are stored as two's complement, so -1 reads as 0xFFFFFFFF. The
    // temporary stream closes at the end of the statement, before the file is read.
    std::ofstream(path) << "# a comment line\n1, 2 0x10\n-1 # trailing comment\n\n0x7fffffff,-2147483648\n";
    std::vector<uint32_t> s;
    std::string error;
    ASSERT_TRUE(read_sample_file(path, s, error)) << error;
    EXPECT_EQ(s, (std::vector<uint32_t>{1, 2, 16, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000}));

    // Opening the path again empties the file. The error must name both the line and the word that
    // is no number.
    std::ofstream(path) << "1 2\n3 x4\n";
    EXPECT_FALSE(read_sample_file(path, s, error));
    EXPECT_THAT(error, HasSubstr("line 2: 'x4'"));
    EXPECT_FALSE(read_sample_file(dir.path() + "/missing.txt", s, error));
}

#if AUDIO_HAVE_SNDFILE
TEST(SampleFiles, WavFilesReadAsTheirSamples)
{
    TempDir dir;
    const std::string path = dir.path() + "/tone.wav";
    // Both extremes and a number of 27 bits: a detour through single-precision floats, with their
    // 24 bits, would change 123456789.
    std::vector<int32_t> pcm = {0, 1, -1, INT32_MAX, INT32_MIN, 123456789};
    ASSERT_TRUE(write_wav_file(path, pcm.data(), pcm.size()));
    std::vector<uint32_t> s;
    std::string error;
    ASSERT_TRUE(read_sample_file(path, s, error)) << error;
    ASSERT_EQ(s.size(), pcm.size());
    for (size_t k = 0; k < pcm.size(); ++k)
        EXPECT_EQ(int32_t(s[k]), pcm[k]) << k;
}
#endif

// The gain of the filter at one frequency: the size of the sum of its taps, each turned by the
// phase that the frequency has reached at that tap.
double response(const std::vector<uint32_t>& c, double hz)
{
    double re = 0.0, im = 0.0;
    for (size_t k = 0; k < c.size(); ++k) {
        // The taps are signed fractions of 2^31, so 0x40000000 stands for 0.5.
        const double h = double(int32_t(c[k])) / 2147483648.0;
        // The phase in turns at 48000 samples a second: 12000 Hz moves on by a quarter turn with
        // each tap.
        const double turns = hz / 48000.0 * double(k);
        // A cosine is the sine a quarter turn ahead. Using sine_turns keeps the C library's sin
        // out here too, and makes this check rest on the sine test below.
        re += h * sine_turns(turns + 0.25);
        im -= h * sine_turns(turns);
    }
    return std::sqrt(re * re + im * im);
}

TEST(LowPass, OurSineIsTheSine)
{
    // Known values only: the C library's sin is what some emulated targets cannot run.
    const struct {
        // Angles are in turns and not radians, so whole turns fall away: 7.125 has the sine of
        // 0.125, and -3 - 1/6 that of -1/6.
        double turns;
        double sine;
    } cases[] = {
        {0.0, 0.0},
        {1.0 / 12, 0.5},
        {0.125, std::sqrt(0.5)},
        {1.0 / 6, std::sqrt(0.75)},
        {0.25, 1.0},
        {0.5, 0.0},
        {0.75, -1.0},
        {1.0 - 1.0 / 12, -0.5},
        {7.125, std::sqrt(0.5)},
        {-0.25, -1.0},
        {-3.0 - 1.0 / 6, -std::sqrt(0.75)},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(sine_turns(c.turns), c.sine, 1e-13) << c.turns;
}

TEST(LowPass, PassesBelowTheCutoffAndStopsFarAbove)
{
    std::vector<uint32_t> c = lowpass_coefficients(4000.0);
    // 35 taps, which is what AUD_FILTER_LOAD takes after the filter's number.
    ASSERT_EQ(c.size(), 35u);
    for (size_t k = 0; k < c.size(); ++k)
        EXPECT_EQ(c[k], c[c.size() - 1 - k]) << "linear phase needs symmetric taps, " << k;
    // At 0 Hz the gain is the plain sum of the taps, so a sum of 1 lets a constant signal through
    // unchanged.
    EXPECT_NEAR(response(c, 0.0), 1.0, 1e-6);
    EXPECT_GT(response(c, 500.0), 0.97);
    // A gain of 0.01 is 40 dB down. Nothing is asked of the band just above the cutoff, where a
    // filter this short is still falling.
    EXPECT_LT(response(c, 12000.0), 0.01);
    EXPECT_LT(response(c, 20000.0), 0.01);
}

#if AUDIO_HAVE_CAIRO
// The picture as it was written, pixel by pixel (0xRRGGBB), read back with cairo.
struct Picture {
    // Cairo returns a surface even when the file cannot be read, with the error in its status.
    // Check ok() before asking for pixels. The object owns the surface, so a copy would destroy it
    // a second time.
    explicit Picture(const std::string& path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface); }
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
    // Rows lie a stride apart, which may be more than width times 4, and each pixel is a native
    // 32-bit word. The mask drops the top byte. Neither x nor y is checked, so the caller stays
    // inside the picture.
    uint32_t at(int x, int y) const
    {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        return pixel & 0xFFFFFF;
    }
    // Pixels of a rectangle that are not the background: text, lines.
    int inked(int x0, int y0, int x1, int y1) const
    {
        // The right and lower edges are not included. Each comparison counts as 0 or 1.
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += at(x, y) != WaveformPlot::kBackground;
        return n;
    }
    cairo_surface_t* surface;
};

TEST(Waveform, APictureOfTheSamplesWithTitleAndAxes)
{
    // Half of full scale for a while, then a jump to minus full scale: a flat trace, then one column
    // that joins the two levels from top to bottom.
    TempDir dir;
    const std::string path = dir.path() + "/wave.png";
    // 1 << 30 is half of 2^31. INT32_MIN + 1 is the exact negative of INT32_MAX, full scale
    // downwards.
    std::vector<int32_t> s(1000, 1 << 30);
    std::fill(s.begin() + 500, s.end(), INT32_MIN + 1);
    std::string error;
    ASSERT_TRUE(write_waveform_png(path, s.data(), s.size(), 48000, "a step", error)) << error;
    Picture p(path);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.width(), WaveformPlot::kWidth);
    ASSERT_EQ(p.height(), WaveformPlot::kHeight);
    using P = WaveformPlot;
    const int half = P::rowOf(1 << 30);
    const int bottom = P::rowOf(INT32_MIN + 1);
    // Minus full scale must land on the last row of the plot, not one below it.
    EXPECT_EQ(bottom, P::kTop + P::kPlotHeight - 1);
    // In the flat part the trace is at its own level only: neither near the top nor on the bottom
    // row, so the area is not filled.
    for (size_t k : {1u, 100u, 400u}) {
        const int x = P::columnOf(k, s.size());
        EXPECT_EQ(p.at(x, half), P::kTrace) << k;
        EXPECT_NE(p.at(x, P::kTop + 5), P::kTrace) << k;
        EXPECT_NE(p.at(x, bottom), P::kTrace) << k;
    }
    // The jump lies between samples 499 and 500, so the joining line may fall in the column of
    // sample 500 or the one to its left.
    const int step = P::columnOf(500, s.size());
    int joined = 0;
    // Each row counts once if either column has the trace colour, so a full count means there is
    // no gap in the line.
    for (int y = half; y <= bottom; ++y)
        joined += p.at(step, y) == P::kTrace || p.at(step - 1, y) == P::kTrace;
    EXPECT_EQ(joined, bottom - half + 1) << "the jump is drawn from top to bottom";
    for (size_t k : {600u, 999u})
        EXPECT_EQ(p.at(P::columnOf(k, s.size()), bottom), P::kTrace) << k;

    // A title above the plot, and labels of both axes beside and below it.
    EXPECT_GT(p.inked(P::kLeft, 0, P::kLeft + P::kPlotWidth, P::kTop - 4), 20) << "no title";
    EXPECT_GT(p.inked(0, P::kTop, P::kLeft - 2, P::kTop + P::kPlotHeight), 20) << "no level axis";
    EXPECT_GT(p.inked(P::kLeft, P::kTop + P::kPlotHeight + 2, P::kLeft + P::kPlotWidth, P::kHeight), 20)
        << "no time axis";
}

TEST(Waveform, AFileThatCannotBeWrittenIsAnError)
{
    const int32_t s[2] = {0, 1};
    std::string error;
    // The error must name the path, since that is what the user can act on.
    EXPECT_FALSE(write_waveform_png("/nonexistent/dir/x.png", s, 2, 48000, "x", error));
    EXPECT_THAT(error, HasSubstr("/nonexistent/dir/x.png"));
}
#endif

// ---------------------------------------------------------------------------------------------------
// A session driving the real service

class SimLines : public ::testing::Test {
protected:
    // Starts as a script session. A test that needs a person, the echo or the live instrument
    // calls start() again, which ends this one first.
    void SetUp() override { start(false); }
    void TearDown() override { stop(); }

    void start(bool person, bool quiet = true, bool live = false)
    {
        stop();
        // The session prints into memory. The C library allocates these buffers and updates
        // pointer and size on a flush or close, so they must not be read without one, and stop()
        // has to free them.
        out_ = open_memstream(&outText_, &outSize_);
        err_ = open_memstream(&errText_, &errSize_);
        ASSERT_TRUE(out_ && err_);
        SimSession::Options o;
        o.dir = dir_.path() + "/instrument";
        o.quiet = quiet;
        // Decides what becomes of an out-of-range command: a person's is refused, a script's is
        // sent with a warning.
        o.person = person;
        o.live = live;
        o.out = out_;
        o.err = err_;
        // Made after the streams, since its options carry them.
        session_ = std::make_unique<SimSession>(o);
    }

    void stop()
    {
        // The session goes first because it may still print to the streams. The buffers are freed
        // after fclose, which can still write to them. The null checks let stop() run when nothing
        // is open, as in the first start().
        session_.reset();
        for (auto* f : {&out_, &err_})
            if (*f) {
                std::fclose(*f);
                *f = nullptr;
            }
        std::free(outText_);
        std::free(errText_);
        outText_ = errText_ = nullptr;
    }

    // Runs lines as a script would (numbered from 1); what they printed since the last call.
    bool run(std::initializer_list<const char*> lines)
    {
        bool ok = true;
        int n = 0;
        // The call stands before && ok, so the lines after a failed one still run. Numbering
        // starts at 1 again with each run().
        for (const char* l : lines)
            ok = session_->run(l, ++n) && ok;
        return ok;
    }
    std::string out()
    {
        // Without the flush, outText_ and outSize_ would be behind what was printed, or point to a
        // buffer that has since moved.
        std::fflush(out_);
        std::string s(outText_, outSize_);
        // Returns what came after the last call and remembers the new end. A test can therefore
        // check one command's output, or call this just to discard what was there.
        std::string fresh = s.substr(outSeen_);
        outSeen_ = s.size();
        return fresh;
    }
    std::string err()
    {
        // Works as out() does, with its own mark, so reading one stream does not use up the other.
        std::fflush(err_);
        std::string s(errText_, errSize_);
        std::string fresh = s.substr(errSeen_);
        errSeen_ = s.size();
        return fresh;
    }

    // What samples look like on the wire, most significant byte first: -3 is 0xFFFFFFFD and gives
    // FF FF FF FD.
    static std::vector<uint8_t> big_endian(const std::vector<uint32_t>& words)
    {
        std::vector<uint8_t> b;
        for (uint32_t w : words)
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(uint8_t(w >> s));
        return b;
    }

    // Declared first and so destroyed last, after the session that keeps its files in it.
    TempDir dir_;
    std::unique_ptr<SimSession> session_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    char* outText_ = nullptr;
    char* errText_ = nullptr;
    size_t outSize_ = 0;
    size_t errSize_ = 0;
    size_t outSeen_ = 0;
    size_t errSeen_ = 0;
};

// Each refused line is checked twice over: by its message, and at the end by the volume register
// and the count of driver requests, which must not have moved.
TEST_F(SimLines, APersonsMistakesSendNothing)
{
    start(true);
    const uint32_t before = session_->bank().get("kavoac97/mstr_vol");
    EXPECT_FALSE(session_->run("AUD_SPKR_VOL 40"));
    EXPECT_THAT(err(), HasSubstr("VOLUME 40 is out of range (0..31)"));
    EXPECT_FALSE(session_->run("AUD_SPKR_VOLUME 3"));
    EXPECT_THAT(err(), HasSubstr("did you mean AUD_SPKR_VOL?"));
    EXPECT_FALSE(session_->run("AUD_SPKR_VOL"));
    // The line before did not read its message, so the next err() returns both. The substring
    // match does not mind.
    EXPECT_FALSE(session_->run("route 40 1 100"));
    EXPECT_THAT(err(), HasSubstr("SLOT 40 is out of range (0..39)"));
    EXPECT_FALSE(session_->run("rute 4 1 100"));
    EXPECT_THAT(err(), HasSubstr("did you mean route?"));
    // Suggestions come from the names that are close, a part of a name included, in any case.
    EXPECT_FALSE(session_->run("spkr vol 3"));
    // Kept in a variable, because err() hands out a text once and two checks need it.
    std::string said = err();
    EXPECT_THAT(said, HasSubstr("did you mean AUD_SPKR_"));
    EXPECT_THAT(said, Not(HasSubstr("pn")));
    EXPECT_FALSE(session_->run("frobnicate 1"));
    EXPECT_THAT(err(), Not(HasSubstr("did you mean")));
    EXPECT_EQ(session_->bank().get("kavoac97/mstr_vol"), before);
    EXPECT_EQ(session_->driver().requestCount(), 0u) << "no route was opened";

    // The refusals leave the session usable. The mask 0x1F00 picks the five volume bits, where 7
    // stands as 0x0700, and ignores the switch in bit 15.
    EXPECT_TRUE(session_->run("AUD_SPKR_VOL 7"));
    EXPECT_EQ(session_->bank().get("kavoac97/mstr_vol") & 0x1F00, 0x0700u);
}

// A capture takes the timeslots a route takes (0..39), as route and audioctl --slot do: timeslot 40
// carries nothing, so a file of it would be silence.
TEST_F(SimLines, ACaptureOfATimeslotNoRouteTakesIsRefused)
{
#if !AUDIO_HAVE_SNDFILE
    GTEST_SKIP() << "this build writes no WAV files";
#endif
    // Live, because without it capture is refused for that reason before its slot is looked at.
    start(true, true, true);
    const std::string file = dir_.path() + "/q.wav";
    EXPECT_FALSE(session_->run("capture 40 1 " + file));
    EXPECT_THAT(err(), HasSubstr("SLOT 40 is out of range (0..39)"));
    // The refusal must come before the file is created, not after an empty one is left behind.
    EXPECT_NE(0, access(file.c_str(), F_OK)) << "no file of silence";
    // AUD_SPKR_TS accepts 63, but a capture does not.
    EXPECT_FALSE(session_->run("capture 63 1 " + file));
    EXPECT_THAT(err(), HasSubstr("SLOT 63 is out of range (0..39)"));
    EXPECT_FALSE(session_->run("capture spekaer 1 " + file));
    EXPECT_THAT(err(), HasSubstr("'spekaer' is no timeslot (0..39), speaker or demod"));
}

TEST_F(SimLines, ACommandAndASetShowWhatTheyChanged)
{
    // With quiet off the session echoes each command and lists the registers it changed.
    start(true, false);
    const uint32_t before = session_->bank().get("kavoac97/mstr_vol");
    ASSERT_TRUE(session_->run("AUD_SPKR_VOL 6"));
    const uint32_t after = session_->bank().get("kavoac97/mstr_vol");
    char line[128];
    // The expected text is built from the register values read before and after, so the test does
    // not fix the starting value. The payload is echoed in hexadecimal however it was typed.
    std::snprintf(line, sizeof line, "> AUD_SPKR_VOL 0x6\n  mstr_vol 0x%04x \u2192 0x%04x: speaker volume 6, %s\n",
                  before, after, (after & 0x8000) ? "off" : "on");
    EXPECT_EQ(line, out());
    ASSERT_TRUE(session_->run("set out_slot1 4"));
    // The register held 0x3f = 63 before. A set has no "> " line, since no command goes to the
    // service.
    EXPECT_EQ("  out_slot1 0x003f \u2192 0x0004: the speaker plays timeslot 4\n", out());
    // The register already holds volume 6, so the command is echoed and no change follows.
    ASSERT_TRUE(session_->run("AUD_SPKR_VOL 6"));
    EXPECT_EQ("> AUD_SPKR_VOL 0x6\n", out()) << "nothing changed, nothing shown";
}

TEST_F(SimLines, AScriptSendsOutOfRangeWordsWithAWarning)
{
    // The fixture's own session is a script, so run() succeeds although the word is out of range.
    EXPECT_TRUE(run({"AUD_SPKR_VOL 40"}));
    EXPECT_THAT(err(), HasSubstr("line 1: warning: VOLUME 40 is out of range (0..31); sent as it stands"));
    // The service keeps the five bits it has room for.
    EXPECT_EQ(session_->bank().get("kavoac97/mstr_vol") & 0x1F00, uint32_t(40 << 8) & 0x1F00);
}

TEST_F(SimLines, ABlockOnAChannelReachesItsRoutesProtocolByteForByte)
{
    // 0x00010103 opens input route 1 for channel 3. Input routes 0 to 3 appear on protocols 26 to
    // 29, so the block arrives on 27, five samples as 20 bytes.
    ASSERT_TRUE(run({"AUD_INPUT_ROUTE 0x00010103", "data 3 1 2 -3 0x7fffffff 0x80000000"})) << err();
    FpgaDriver& d = session_->driver();
    ASSERT_EQ(d.datagramCount(27), 1u);
    EXPECT_EQ(d.datagram(27, 0).bytes, big_endian({1, 2, 0xFFFFFFFD, 0x7FFFFFFF, 0x80000000}));
    // The other three input protocols stay empty.
    EXPECT_EQ(d.datagramCount(26) + d.datagramCount(28) + d.datagramCount(29), 0u);

    // A block on another channel goes nowhere; the same channel on a second route goes to both.
    ASSERT_TRUE(run({"data 4 9", "inroute 3 3", "data 3 5"})) << err();
    // Channel 4 has no route, so its block adds nothing. Route 3 now takes channel 3 as well, so
    // the last block is the second datagram on 27 and the first on 29.
    EXPECT_EQ(d.datagramCount(27), 2u);
    ASSERT_EQ(d.datagramCount(29), 1u);
    EXPECT_EQ(d.datagram(29, 0).bytes, big_endian({5}));
    EXPECT_EQ(d.datagram(27, 1).bytes, big_endian({5}));

    // Discards earlier output, so the text below is the listing alone.
    out();
    ASSERT_TRUE(run({"received 27"}));
    std::string shown = out();
    EXPECT_THAT(shown, HasSubstr("protocol 27 (input route 1): 2 datagrams"));
    EXPECT_THAT(shown, HasSubstr("20 bytes, 5 samples: 0x00000001 0x00000002 0xfffffffd 0x7fffffff 0x80000000"));
    EXPECT_EQ(err(), "");
}

TEST_F(SimLines, AFileGoesInBlocks)
{
    const std::string path = dir_.path() + "/ramp.txt";
    std::vector<uint32_t> all;
    {
        // The inner scope closes the file, so it is complete on disk before the session reads it.
        std::ofstream f(path);
        for (uint32_t k = 0; k < 1000; ++k) {
            all.push_back(k * 7919u);
            f << k * 7919u << (k % 10 == 9 ? "\n" : " ");
        }
    }
    // Blocks of 384 samples: 1000 splits into 384, 384 and 232. The joined string lives until
    // run() returns, so its c_str() stays valid.
    ASSERT_TRUE(run({"inroute 0 9", ("data-file 9 " + path + " 384").c_str()})) << err();
    FpgaDriver& d = session_->driver();
    ASSERT_EQ(d.datagramCount(26), 3u);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < 3; ++i) {
        FpgaDriver::Datagram g = d.datagram(26, i);
        EXPECT_EQ(g.length, (i < 2 ? 384u : 232u) * 4);
        got.insert(got.end(), g.bytes.begin(), g.bytes.end());
    }
    // The three payloads put together must equal the file, which shows that nothing is lost,
    // repeated or reordered at the block edges.
    EXPECT_EQ(got, big_endian(all));
}

TEST_F(SimLines, ARouteSendsPacketsOfInjectedFrames)
{
    // Slot 4 as channel 7 in messages of 100 samples with scale 5; frames of 64 ramp samples.
    ASSERT_TRUE(run({"route 4 7 100 1 5"})) << err();
    // Checked before any frame is injected: a route that had not joined yet would miss the first
    // ones.
    ASSERT_EQ(session_->driver().members(FpgaDriver::kRegistrationProtocol, session_->driver().groupForSlot(4)).size(),
              1u)
        << "the route word waits until the route has joined its group";
    // Three frames of 64 make 192 samples: one packet of 100, and 92 that wait.
    ASSERT_TRUE(run({"frames 4 3 64"})) << err();
    const PacketLog& log = session_->packets();
    ASSERT_EQ(log.count(4, 7), 1u) << "192 samples fill one packet of 100";
    // Another 64 samples make 156 waiting, enough for the second packet, with 56 left over. Slot 9
    // has no route, so its frame adds nothing.
    ASSERT_TRUE(run({"frames 4 1 64", "frame 9 1 2 3"})) << err();
    ASSERT_EQ(log.count(4, 7), 2u);

    std::vector<PacketLog::Packet> p = log.since(0);
    ASSERT_EQ(p.size(), 2u);
    for (uint32_t n = 0; n < 2; ++n) {
        EXPECT_EQ(p[n].command, 0x0A040001u);
        EXPECT_EQ(p[n].dst, PARAM_DSP);
        // The length counts the 100 samples and 9 words besides.
        EXPECT_EQ(p[n].lengthWords, 109u);
        EXPECT_EQ(p[n].len, 100u);
        EXPECT_EQ(p[n].sourceSlot, 4u);
        EXPECT_EQ(p[n].maxValue, 5);
        // Each packet is stamped with the time of its first sample. For the second that is 100
        // samples at 48000 a second, 2.0833 ms, shown below as 104167, which fits units of 20 ns.
        EXPECT_EQ(p[n].timestamp, MatrixModel::timeOffset(100 * n));
        // The log keeps just the first samples of a packet, so len says how many were sent and
        // samples.size() does not.
        ASSERT_EQ(p[n].samples.size(), PacketLog::kSamplesKept);
        // The ramp runs on across frames, so the second packet starts at 100 although that sample
        // lies inside the second frame.
        for (uint32_t k = 0; k < PacketLog::kSamplesKept; ++k)
            EXPECT_EQ(p[n].samples[k], 100 * n + k) << "packet " << n << " sample " << k;
    }
    out();
    ASSERT_TRUE(run({"packets"}));
    std::string shown = out();
    EXPECT_THAT(shown, HasSubstr("2 packets since last shown (2 in all)"));
    // The fields as audioctl stream shows them, samples in signed decimal.
    EXPECT_THAT(shown,
                HasSubstr("  #2 src 0 dst 5 length 109 cmd 0x0a040001 | rate 48000 chan 7 slot 4 len 100 "
                          "format 0x000000 max 5 time 104167 | 100 101 102 103 104 105 106 107 ...\n"));

    // Closed, the route takes no more frames, and nothing waits for its packets.
    ASSERT_TRUE(run({"unroute 4 7", "frames 4 4 64"})) << err();
    // The 56 samples left over and the 256 new ones would have filled more packets, had the route
    // stayed open.
    EXPECT_EQ(log.count(4, 7), 2u);
    EXPECT_EQ(err(), "");
}

TEST_F(SimLines, DecimationKeepsOnePacketOfEvery)
{
    // Two routes on one slot, with messages as long as a frame, so each frame fills one message.
    // Channel 2 keeps them all and is the yardstick for channel 1, which keeps one in three.
    ASSERT_TRUE(run({"route 5 1 48 3", "route 5 2 48 1", "frames 5 7 48"})) << err();
    const PacketLog& log = session_->packets();
    EXPECT_EQ(log.count(5, 2), 7u);
    // Seven messages hold two full groups of three; the seventh starts a group that is not
    // finished.
    EXPECT_EQ(log.count(5, 1), 2u);
    std::vector<PacketLog::Packet> p = log.since(0);
    // The first sample tells which message was kept: with 48 samples each, 96 begins the third and
    // 240 the sixth. So the last of each group goes out, not the first.
    std::vector<uint32_t> firsts;
    for (const PacketLog::Packet& q : p)
        if (q.chan == 1)
            firsts.push_back(q.samples[0]);
    EXPECT_EQ(firsts, (std::vector<uint32_t>{2 * 48, 5 * 48})) << "the third and the sixth packet";
    EXPECT_EQ(err(), "");
}

TEST_F(SimLines, ClearingRoutesStopsThePackets)
{
    // Both kinds of route are opened before the clear, so frames and data would each arrive
    // somewhere if it had missed one. Route 2 would deliver on protocol 28.
    ASSERT_TRUE(run({"route 6 1 10", "inroute 2 1", "AUD_CLEAR_ROUTE", "frames 6 2 10", "data 1 4"})) << err();
    EXPECT_EQ(session_->packets().total(), 0u);
    EXPECT_EQ(session_->driver().datagramCount(28), 0u);
}

// This is a script session, yet these words are refused and not sent with a warning, unlike an
// AUD_ command that is out of range.
TEST_F(SimLines, WordsCheckTheirArguments)
{
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"data 256 1", "CHAN 256 is out of range (0..255)"},
        {"data 1 x", "sample 'x' is not a 32-bit number"},
        {"route 4 1 0", "LENGTH 0 is out of range (1..5000)"},
        {"route 4 1", "usage: route SLOT CHAN LENGTH [DECIMATION] [SCALE]"},
        {"frames 4 1 385", "NUMSAMPLES 385 is out of range (1..384)"},
        {"frames 4 1 10 saw", "'saw' is neither ramp nor tone"},
        {"received 30", "PROTOCOL 30 is out of range (26..29)"},
        {"inroute 4 1", "ROUTE 4 is out of range (0..3)"},
        {"lowpass 12 1000", "FILTER 12 is out of range (0..11)"},
        {"capture 15 1 x.wav", "capture needs the live instrument"},
        {"data-file 1 /nonexistent/file.txt", "cannot open /nonexistent/file.txt"},
        {"set mstr_vol 0x10000", "0x10000 does not fit mstr_vol: a codec register holds 16 bits"},
        {"packets 0", "MAX 0 is out of range (1..4096)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The number passed to run() must come back in the message, so each case has its own.
        ++n;
        EXPECT_FALSE(session_->run(c.line, n)) << c.line;
        EXPECT_THAT(err(), HasSubstr("line " + std::to_string(n) + ": " + c.error)) << c.line;
    }
    EXPECT_EQ(session_->packets().total(), 0u);
}

TEST_F(SimLines, LowPassLoadsItsCoefficients)
{
    ASSERT_TRUE(run({"lowpass 3 2000"})) << err();
    // Compared with the design function's own output, so this checks the way into the bank; the
    // quality of the filter is tested on its own above.
    RegisterBank::Coefficients c = session_->bank().coefficients(3);
    std::vector<uint32_t> want = lowpass_coefficients(2000.0);
    EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), want);
}

TEST_F(SimLines, TheReportComesAsText)
{
    // Sum block 1 gets timeslot 27, which is 0x1b, and gain 2. Both must appear in the report,
    // with the timeslot's name.
    ASSERT_TRUE(run({"AUD_SUMSLOT_ADD 1 27", "AUD_SUMSLOT_GAIN 1 2"}));
    std::string report = session_->report();
    EXPECT_THAT(report, HasSubstr("SumReg  1 : Gain: 0x2\n      27 [0x1b] - DIRECT_RX_TIMESLOT - Demod"));
    bool ok = false;
    // runCaptured returns the text to the caller. Success is reported through the flag, so a
    // failed line still delivers its reason as the text.
    EXPECT_THAT(session_->runCaptured("reg sum_s1/gain", &ok), HasSubstr("0x0002 (2)"));
    EXPECT_TRUE(ok);
    EXPECT_THAT(session_->runCaptured("reg nothing", &ok), HasSubstr("no register 'nothing'"));
    EXPECT_FALSE(ok);
}

// The requests of the bus socket, answered from the simulator's table as data, read back as audioctl
// reads them.
TEST_F(SimLines, RequestsAreAnsweredWithValues)
{
    // Asks for something that must succeed and decodes it as a client would. The answer comes back
    // through the reference.
    auto ask = [&](const std::string& request, Json& answer) {
        const BusSocketServer::ExtraReply reply = answer_request(*session_, request);
        std::string error;
        EXPECT_TRUE(reply.ok) << request << ": " << reply.text;
        EXPECT_TRUE(decode_answer(reply.text, answer, error)) << request << ": " << error;
    };
    // Changes a plain register and a coefficient file first, so the comparison below covers values
    // that were set by commands.
    ASSERT_TRUE(run({"AUD_SPKR_VOL 6", "lowpass 3 2000"})) << err();
    Json answer;
    ask("regs", answer);
    RegisterList registers;
    ASSERT_TRUE(answer_registers(answer["registers"], registers)) << answer.dump();
    // The sizes must agree before the loop, which uses one index for both lists. The order is that
    // of names().
    ASSERT_EQ(RegisterBank::names().size(), registers.size());
    for (size_t k = 0; k < registers.size(); ++k) {
        const std::string& name = RegisterBank::names()[k];
        EXPECT_EQ(name, registers[k].first);
        // A coefficient file is answered as a list of words and a plain register as one value with
        // the list empty.
        if (RegisterBank::isCoefficientFile(name)) {
            const RegisterBank::Coefficients c = session_->bank().coefficients(RegisterBank::filterIndex(name));
            EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), registers[k].second.words) << name;
        } else {
            EXPECT_EQ(session_->bank().get(name), registers[k].second.value) << name;
            EXPECT_TRUE(registers[k].second.words.empty()) << name;
        }
    }

    ask("set lno_vol 0x0203", answer);
    RegisterSnapshot before, after;
    ASSERT_TRUE(answer_registers(answer["before"], before));
    ASSERT_TRUE(answer_registers(answer["after"], after));
    // The answer to a set carries just the register that was set, as it was before and after, so a
    // client can show the change without reading the whole bank.
    ASSERT_EQ(1u, after.size()) << answer.dump();
    EXPECT_EQ(0x0203u, after["kavoac97/lno_vol"].value);
    EXPECT_EQ(session_->bank().get("kavoac97/lno_vol"), 0x0203u);
    ASSERT_EQ(1u, register_changes(before, after).size());
    EXPECT_THAT(register_changes(before, after)[0], HasSubstr("lno_vol 0x8000 \u2192 0x0203"));

    ask("reg mstr_vol", answer);
    // The list still holds the whole bank from the first request, so it is emptied as it is
    // passed.
    ASSERT_TRUE(answer_registers(answer["registers"], registers = {}));
    ASSERT_EQ(1u, registers.size());
    // Asked by its short name and answered by its full one.
    EXPECT_EQ("kavoac97/mstr_vol", registers[0].first);
    EXPECT_EQ(session_->bank().get("kavoac97/mstr_vol"), registers[0].second.value);

    ask("report", answer);
    EXPECT_THAT(answer.value("report", std::string()), HasSubstr("Speaker Volume"));
    ask("channel", answer);
    EXPECT_TRUE(answer["channel"].is_number_unsigned()) << answer.dump();

    // These must fail with a reason as text. The coefficient file can be read but not set as a
    // single value, and "live" is refused because the fixture starts its session without the live
    // instrument.
    const struct {
        const char* request;
        const char* why;
    } refused[] = {
        {"reg nothing", "no register 'nothing'"},
        {"set mstr_vol 0x10000", "a codec register holds 16 bits"},
        {"set filters/f3_coef 1", "no register 'filters/f3_coef' to set"},
        {"live", "not live"},
        {"nonesuch", "unknown request 'nonesuch'"},
    };
    for (const auto& r : refused) {
        const BusSocketServer::ExtraReply reply = answer_request(*session_, r.request);
        EXPECT_FALSE(reply.ok) << r.request;
        EXPECT_THAT(reply.text, HasSubstr(r.why)) << r.request;
    }
    // The refusal of an unknown request names every request of the table.
    const std::string known = answer_request(*session_, "nonesuch").text;
    // Checked against the table itself, so a request added there must show up in the message too.
    for (const SimRequest& r : sim_requests())
        EXPECT_THAT(known, HasSubstr(r.name)) << known;
}

} // namespace
