// audioctl as people run it: a child process talking to a bus socket.
//
// Most cases run it against the service on a fresh simulated instrument in this process, behind a
// BusSocketServer whose extra requests the fixture answers itself, so that the test sees exactly what
// reached the bus, injects the driver's frames and reads what the input routes sent. The last case runs
// it against a real audio-sim process.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "bus_recorder.h"
#include "bus_socket.h"
#include "child_process.h"
#include "instrument_fixture.h"
#include "msgq_observe.h"
#include "route_records.h"
#include "running_sim.h"
#include "script_line.h"
#include "sim_answers.h"
#include "sim_bus.h"

#if AUDIO_HAVE_SNDFILE
#include <sndfile.h>

#include "wav_file.h"
#endif

// Runs the command-line tools as child processes and judges them by exit status, by what they
// print and by the files they leave. In the fixture's cases the child's bus messages land in a
// recorder, its text requests go to answer(), and the test pushes driver frames once the child's
// route has registered. ScriptedServer takes the server's place where the packet stream needs
// chosen holes, and Terminal gives a child a pty where keys and redrawn lines matter. The expected
// statuses follow one scheme: 2 for a refused command line, 1 for a failure, and 128 plus the
// signal number for a stop by signal.
extern char** environ;

namespace {

using testkit::Child;
using testkit::command_for;
using testkit::read_file;
using testkit::Result;
using testkit::RunningSim;
using testkit::simulator_listens;

// Milliseconds. A wait that runs this long has failed, so the value decides how long a broken run
// hangs and not how long a good one takes.
constexpr int kWaitMs = 20000; // a safety net only
// The system number fills the top byte of a command word and the code the lower 24 bits, so the
// two are joined by OR. The stream test shows the result: code 0x040001 appears as cmd 0x0a040001.
constexpr uint32_t kAudio = uint32_t(AUDIO_SYSTEM) << 24;

using Bytes = std::vector<uint8_t>;

// Joins the service, a recorder and a socket server in this process with audioctl in a child.
// While the test thread blocks on the child, the server must still answer it, so answer() runs
// concurrently with the test body and the switches it reads are atomic.
class AudioctlTest : public ServiceTest {
protected:
    // Without AUDIOCTL_PATH the test is skipped before anything is built, so the pointers below
    // stay null. Otherwise the base class comes first, because the recorder, the socket path and
    // answer() rely on the service and its instrument.
    void SetUp() override
    {
#ifndef AUDIOCTL_PATH
        GTEST_SKIP() << "audioctl is not built";
#else
        ServiceTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // asked for here. Going on would use an instrument that may not exist.
        if (HasFatalFailure())
            return;
        // Listens before the server exists, so no message of a client can reach the bus
        // unrecorded.
        atService = std::make_unique<Recorder>(simbus::serviceCpu());
        socketPath = instrument->dir.path() + "/bus";
        server = std::make_unique<BusSocketServer>(socketPath,
                                                   [this](const std::string& request) { return answer(request); });
#endif
    }

    // Takes things down in the reverse order of SetUp. After a skipped SetUp the pointers are null
    // and resetting them does nothing.
    void TearDown() override
    {
        // The server goes first because its callback reaches into the service, the register bank
        // and this object. A request arriving after those were gone would use dead objects.
        server.reset();
        atService.reset();
        ServiceTest::TearDown();
    }

    // Packs the bank's present value the way the answer encoders take it. The remaining fields of
    // RegisterValue keep their defaults.
    RegisterValue valueOf(const std::string& name)
    {
        RegisterValue v;
        v.value = reg(name);
        return v;
    }

    // What the simulator answers, as far as these tests need it, in the simulator's own encoding.
    BusSocketServer::ExtraReply answer(const std::string& request)
    {
        // Words missing from the request leave their strings empty. The channel branch relies on
        // that to tell a plain "channel" from "channel 7".
        std::istringstream words(request);
        std::string word, name, value;
        words >> word >> name >> value;
        BusSocketServer::ExtraReply r;
        if (word == "settle") {
            // The bus has to drain first and the service's queue second. Asked the other way
            // round, the queue could look idle while a command was still on its way to it, and
            // audioctl would return before the command had taken effect.
            r.ok = simbus::waitIdle(kWaitMs) && msgQWaitIdle(service->Busy, kWaitMs);
            r.text = encode_answer(done_answer());
        } else if (word == "report") {
            r.text = encode_answer(report_answer("the TDM report"));
        } else if (word == "live") {
            r.ok = live; // frames come from the test
            r.text = live ? encode_answer(done_answer()) : "the simulator is not live";
        } else if (word == "channel") {
            // The simulator's own choice is tested against audio-sim; here the test decides.
            r.ok = channelFree;
            // With no number in the request the test's free channel is offered, 200 unless a case
            // sets another. With a number, that same number is granted.
            r.text =
                encode_answer(channel_answer(name.empty() ? unsigned(freeChannel.load()) : unsigned(std::stoul(name))));
            // A refusal carries plain words, so the encoded answer built just above is replaced.
            if (!channelFree)
                r.text = "channel " + name + " is taken";
        } else if (word == "regs") {
            // One register stands for the whole bank here, since no fixture case looks at a full
            // listing.
            r.text = encode_answer(registers_answer({{"kavoac97/mstr_vol", valueOf("kavoac97/mstr_vol")}}));
        } else if (word == "reg" || word == "set") {
            // Accepts a full name such as kavoac97/mstr_vol or the part after its first slash,
            // mstr_vol. For a name without a slash, find gives npos, npos + 1 wraps to 0 and the
            // whole name is compared. The loop runs to the end, so the last match would win if two
            // groups shared a short name.
            std::string full;
            for (const std::string& n : RegisterBank::names())
                if (n == name || n.substr(n.find('/') + 1) == name)
                    full = n;
            uint32_t v = 0;
            // The value is parsed for "set" alone, and as a side effect this fills v for the write
            // below. A "reg" request has no third word and must not fail for lacking one.
            if (full.empty() || (word == "set" && !parse_word(value, v))) {
                r.ok = false;
                r.text = "no register '" + name + "'";
            } else if (word == "set") {
                // The old value has to be read before the write, or the answer would report no
                // change. The write goes straight into the bank and not over the bus, so a "set"
                // leaves nothing in the recorder.
                const RegisterSnapshot before = {{full, valueOf(full)}};
                instrument->bank.set(full, v);
                r.text = encode_answer(changes_answer(before, {{full, valueOf(full)}}));
            } else {
                r.text = encode_answer(registers_answer({{full, valueOf(full)}}));
            }
        } else {
            r.ok = false;
            r.text = "unknown request";
        }
        return r;
    }

    // Builds the argument vector without starting anything, so that a test can hand it to a Child
    // of its own and act while that runs.
    std::vector<std::string> audioctl(const std::vector<std::string>& args, bool withSocket = true)
    {
#ifdef AUDIOCTL_PATH
        std::vector<std::string> argv = command_for(AUDIOCTL_PATH);
#else
        std::vector<std::string> argv;
#endif
        // The socket option belongs to audioctl itself, so it goes in front of the subcommand that
        // opens args.
        if (withSocket) {
            argv.push_back("--socket");
            argv.push_back(socketPath);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs audioctl to its end and collects status and output. It suits cases that need nothing
    // from the test meanwhile; one that must be fed frames or signalled builds its Child directly
    // and waits afterwards.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool withSocket = true)
    {
        Child child(audioctl(args, withSocket), instrument->dir.path(), env);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(child.started());
        return child.wait();
    }

    std::string file(const std::string& name) const { return instrument->dir.path() + "/" + name; }

    // Keeps what it has seen for the whole test and is not cleared between rounds, so the tests
    // compare with running totals or with the last entries.
    std::unique_ptr<Recorder> atService;
    std::string socketPath;
    std::unique_ptr<BusSocketServer> server;
    // What answer() says to "live". The test thread changes it while the server may be reading it.
    std::atomic<bool> live{true};
    std::atomic<bool> channelFree{true};
    std::atomic<int> freeChannel{200};
};

// ---------------------------------------------------------------------------------------------------

TEST_F(AudioctlTest, SendPutsTheCommandOnTheBusAndReturnsOnceApplied)
{
    // An argument of -1 is expected on the bus as its two's complement, 0xFFFFFFFF, and 0x80000000
    // has to pass unchanged, so the whole 32-bit range is covered from both ends. The last case
    // puts the global option first, which is why args[0] is looked at further down.
    const struct {
        std::vector<std::string> args;
        uint32_t code;
        std::vector<uint32_t> payload;
    } cases[] = {
        {{"send", "AUD_SUMSLOT_GAIN", "1", "5"}, AUD_SUMSLOT_GAIN, {1, 5}},
        {{"send", "aud_demod_lev", "5"}, AUD_DEMOD_LEV, {5}}, // names in any case
        {{"send", "0x010002", "3"}, AUD_SPKR_VOL, {3}},
        {{"send", "AUD_FILTER_SRC", "2", "-1"}, AUD_FILTER_SRC, {2, 0xFFFFFFFF}},
        {{"send", "AUD_CLEAR_ROUTE"}, AUD_CLEAR_ROUTE, {}},
        {{"--cpu", "3", "send", "AUD_TS_SCALE", "3", "0x80000000"}, AUD_TS_SCALE, {3, 0x80000000u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result r = run(c.args);
        ASSERT_EQ(0, r.status) << r.err;
        // Each case uses a command code of its own, so one match per code is right although the
        // recorder still holds the earlier rounds.
        const std::vector<Bytes> sent = atService->of(kAudio | c.code);
        ASSERT_EQ(1u, sent.size());
        // audioctl speaks as PARAM_DSP unless --cpu names another processor.
        const uint8_t src = c.args[0] == "--cpu" ? 3 : PARAM_DSP;
        // Compares the whole message, header included, so a wrong source or destination fails as
        // surely as a wrong payload.
        EXPECT_EQ(make_bus_message(src, simbus::serviceCpu(), kAudio | c.code, c.payload), sent.back());
    }
    // Applied by the time audioctl returned.
    EXPECT_EQ(6u, atService->count());
    // Left by the first case, which set gain 5 on slot 1. It is read without any wait, which holds
    // because audioctl asks the simulator to settle before it exits.
    EXPECT_EQ(5u, reg(RegisterBank::sumGain(1)));
    // The volume sits in bits 8 to 12 of the register. A value of 0x0400, for instance, gives 4.
    EXPECT_EQ(3u, (reg("kavoac97/mstr_vol") >> 8) & 0x1F);
}

TEST_F(AudioctlTest, MistypedCommandsAndWordsAreRefusedAndNothingIsSent)
{
    // Each text is searched for in standard error, so it need not be the whole message. The
    // numbers sit at the edges: 40 is beyond the 0..31 of a volume, 0x100000000 is one more than
    // 32 bits hold, slot 40, channel 256 and processor 8 are beyond their ranges.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"send", "AUD_SPKR_VOLL", "4"}, "did you mean AUD_SPKR_VOL?"},
        {{"send", "speaker", "4"}, "unknown command 'speaker'"},
        {{"send", "0x123456"}, "unknown command '0x123456'"},
        {{"send", "AUD_SPKR_VOL", "40"}, "VOLUME 40 is out of range (0..31)"},
        {{"send", "AUD_SPKR_VOL", "-1"}, "VOLUME -1 is out of range (0..31)"},
        {{"send", "AUD_SPKR_VOL", "0x100000000"}, "'0x100000000' is not a 32-bit number"},
        {{"send", "AUD_SPKR_VOL", "4x"}, "'4x' is not a 32-bit number"},
        {{"send", "AUD_SPKR_VOL"}, "takes 1 payload word, 0 given"},
        {{"send", "AUD_SUMSLOT_GAIN", "1", "2", "3"}, "takes 2 payload words, 3 given"},
        {{"send", "AUD_FILTER_LOAD", "12"}, "takes 36 payload words"},
        {{"set", "mstr_vol", "0x1ffffffff"}, "is not a 32-bit number"},
        {{"capture", "--slot", "40", "--samples", "10", "-o", "x.wav"}, "--slot"},
        {{"capture", "--slot", "4", "-o", "x.wav"}, "--seconds or --samples"},
        {{"play", "x.wav", "--channel", "256"}, "--channel"},
        {{"--cpu", "8", "regs"}, "--cpu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = run(c.args);
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    }
    // A message wrongly sent could still be in flight, so the bus must be idle before a count of
    // zero means anything.
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    EXPECT_EQ(0u, server->stats().accepted) << "audioctl connected for a command it refused";
    EXPECT_EQ(0u, atService->count());

    // Unless told to send it as it stands.
    const Result r = run({"send", "--force", "0x123456", "7"});
    // The same code was refused above as unknown. With --force it goes out as typed, and exactly
    // one such message is on the bus.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, atService->of(kAudio | 0x123456).size());
}

TEST_F(AudioctlTest, RegistersAndTheReportGoThroughTheSimulator)
{
    // Uses the short name, while the check below reads the bank by the full one, so the lookup in
    // answer() is exercised too. 0x1234 is 4660 in decimal, which the line printed for "reg" has
    // to show.
    Result r = run({"set", "mstr_vol", "0x1234"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0x1234u, reg("kavoac97/mstr_vol"));
    r = run({"reg", "kavoac97/mstr_vol"});
    ASSERT_EQ(0, r.status) << r.err;
    // The value comes as data; the line is made here, as the simulator's prompt shows it.
    EXPECT_EQ("kavoac97/mstr_vol        0x1234 (4660)\n", r.out);
    r = run({"report"});
    ASSERT_EQ(0, r.status) << r.err;
    // The text handed to the encoder has no line end; the output has one.
    EXPECT_EQ("the TDM report\n", r.out);

    // A name that names no register is a wrong command line, said before anything is asked.
    r = run({"reg", "nonesuch"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no register 'nonesuch'")) << r.err;
    EXPECT_EQ("", r.out);
}

TEST_F(AudioctlTest, TheSocketComesFromTheOptionOrTheEnvironment)
{
    // Without either, the default socket in the user's runtime directory.
    const std::string runtime = file("runtime");
    // A fresh directory of the test's own, so that a simulator the user happens to be running
    // cannot answer.
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    const std::vector<std::string> runtimeEnv = {"XDG_RUNTIME_DIR=" + runtime};
    Result r = run({"report"}, runtimeEnv, false);
    EXPECT_EQ(1, r.status);
    // The failure has to name both the variable that would help and the path that was tried.
    EXPECT_NE(std::string::npos, r.err.find("AUDIO_SIM_SOCKET")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(runtime + "/audio-sim.sock")) << r.err;
    {
        // A second server at the default path, alive only inside this block and sharing answer()
        // with the fixture's. The same command that just failed must now succeed with nothing else
        // changed.
        BusSocketServer atDefault(runtime + "/audio-sim.sock",
                                  [this](const std::string& request) { return answer(request); });
        r = run({"report"}, runtimeEnv, false);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("the TDM report\n", r.out);
    }

    r = run({"report"}, {"AUDIO_SIM_SOCKET=" + socketPath}, false);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("the TDM report\n", r.out);

    // The variable names a socket that works, so failing here proves that the option wins and that
    // there is no fallback from one to the other.
    r = run({"--socket", file("nothing-here"), "report"}, {"AUDIO_SIM_SOCKET=" + socketPath}, false);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot connect")) << r.err;
}

#if AUDIO_HAVE_SNDFILE

// Words 0 to 3 are the message header, so the payload starts at word 4. The loop condition asks
// for a complete word: a message of 32 bytes gives words 4 to 7, one of 16 bytes or fewer gives
// none, and odd bytes at the end are dropped.
std::vector<uint32_t> payloadOf(const Bytes& m)
{
    std::vector<uint32_t> words;
    for (size_t k = 4; 4 * k + 4 <= m.size(); ++k)
        words.push_back(message_word(m, k));
    return words;
}

// Multiplying by an odd number maps 32-bit values one to one, and XOR with the seed keeps them
// apart, so no sample occurs twice in a result and a lost or swapped one shows. With seed 0 the
// first two are 0x9E3779B1, negative as a signed sample, and 0x3C6EF362.
std::vector<uint32_t> distinctSamples(size_t n, uint32_t seed)
{
    std::vector<uint32_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = uint32_t((i + 1) * 0x9E3779B1u) ^ seed; // negative ones among them
    return s;
}

TEST_F(AudioctlTest, CaptureWritesTheRoutesSamplesAndRemovesTheRoute)
{
    // The same length given in two ways: 0.01 s at 48000 samples a second is 480 samples.
    const struct {
        std::vector<std::string> length; // --samples or --seconds
        size_t samples;
    } cases[] = {
        {{"--samples", "1000"}, 1000},
        {{"--seconds", "0.01"}, 480},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::string wav = file("capture" + std::to_string(++round) + ".wav");
        std::vector<std::string> args = {"capture", "--slot", "12", "--channel", "7", "-o", wav};
        args.insert(args.end(), c.length.begin(), c.length.end());
        Child child(audioctl(args), instrument->dir.path());
        const uint32_t group = instrument->driver.groupForSlot(12);
        // A frame sent before the route has joined the slot's group would reach nobody, and the
        // capture would wait for it in vain.
        ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs)) << "the route never registered";

        std::vector<uint32_t> fed;
        // Sends whole frames until there is enough, so fed may end up longer than the capture. The
        // seed k makes the frames differ from each other. The stamps advance by 400000 units,
        // which is 384 samples at the 4166 units per 4 samples seen in the stream tests.
        for (uint32_t k = 0; fed.size() < c.samples; ++k) {
            const std::vector<uint32_t> frame = distinctSamples(FPGA_FRAME_SAMPLES, k);
            ASSERT_EQ(1u, instrument->driver.sendFrame(group, 12, k * 400000, frame));
            fed.insert(fed.end(), frame.begin(), frame.end());
        }
        const Result r = child.wait();
        ASSERT_EQ(0, r.status) << r.err;

        std::vector<int32_t> got;
        std::string error;
        int rate = 0;
        ASSERT_TRUE(read_wav_file(wav, &got, &rate, &error)) << error;
        EXPECT_EQ(48000, rate);
        ASSERT_EQ(c.samples, got.size());
        // Walks the captured length, not the fed one, since the surplus of the last frame must not
        // be in the file.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(int32_t(fed[i]), got[i]) << "sample " << i;

        // The route was opened to audioctl's own processor, and is gone once audioctl is.
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
        // A capture leaves two route messages, one to open and one to close, and the recorder
        // keeps those of earlier rounds: 2 after the first round, 4 after the second.
        const std::vector<Bytes> routes = atService->of(kAudio | AUD_OUTPUT_ROUTE);
        ASSERT_EQ(size_t(2 * round), routes.size());
        // The first payload word has the processor in its top byte and the channel, 7, in its
        // lowest. Bits 8 to 15 enable the route and are zero here, so this is the closing form;
        // the opening message has 1u << 8 added.
        const uint32_t word0 = uint32_t(PARAM_DSP) << 24 | 1u << 16 | 7u;
        // The packet length in samples fills the upper half and the timeslot comes in bits 8 to
        // 15: 384 and 12 make 0x01800C00.
        const uint32_t word1 = 384u << 16 | 12u << 8;
        // The last pair belongs to this round. Opening and closing have to agree in everything but
        // the enable bit, so that the close names the very route that was opened.
        EXPECT_EQ((std::vector<uint32_t>{word0 | 1u << 8, word1, 0, 0}), payloadOf(routes[routes.size() - 2]));
        EXPECT_EQ((std::vector<uint32_t>{word0, word1, 0, 0}), payloadOf(routes.back()));
    }
}

TEST_F(AudioctlTest, ACaptureThatEndsEarlyStillRemovesItsRoute)
{
    const uint32_t group = instrument->driver.groupForSlot(20);
    // Interrupted by the user.
    {
        const std::string wav = file("interrupted.wav");
        // An hour is asked for so that the capture cannot end by itself before the signal comes.
        Child child(audioctl({"capture", "--slot", "20", "--seconds", "3600", "-o", wav}), instrument->dir.path());
        ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
        child.signal(SIGINT);
        const Result r = child.wait();
        // 128 + 2, the way a shell reports a program ended by SIGINT.
        EXPECT_EQ(130, r.status) << r.err;
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
        std::vector<int32_t> got;
        // No frame was sent, so this file holds no samples. It must still open as a sound file,
        // which takes a finished header.
        EXPECT_TRUE(read_wav_file(wav, &got)) << "the file is not closed properly";
    }
    // No packet comes.
    {
        // The route opens but nothing is fed to it, so the 100 ms run out. This is a failure while
        // running, hence status 1 and not the 2 of a bad command line.
        const Result r =
            run({"--timeout", "100", "capture", "--slot", "20", "--samples", "10", "-o", file("none.wav")});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("no packet of timeslot 20 within 100 ms")) << r.err;
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
    }
    // Two captures with an opening and a closing message each. Fewer would mean that an early end
    // had skipped the close.
    EXPECT_EQ(4u, atService->of(kAudio | AUD_OUTPUT_ROUTE).size());
}

TEST_F(AudioctlTest, ASimulatorThatStopsDuringACaptureIsOneClearLine)
{
    const uint32_t group = instrument->driver.groupForSlot(21);
    const std::string wav = file("cut.wav");
    Child child(audioctl({"capture", "--slot", "21", "--samples", "1000", "-o", wav}), instrument->dir.path());
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
    // Only after the wait above is it certain that the route is open and audioctl is waiting for
    // packets; sooner, the test would hit the connecting phase instead. The reset in TearDown then
    // finds a null pointer.
    server.reset(); // the simulator goes away before the route's first packet
    const Result r = child.wait();
    EXPECT_EQ(1, r.status);
    // The whole of standard error is compared, so a second message, perhaps about the route it can
    // no longer close, would fail the test.
    EXPECT_EQ("audioctl: the simulator stopped (it closed the connection)\n", r.err);
    EXPECT_EQ("", r.out);
    struct stat st;
    EXPECT_NE(0, ::stat(wav.c_str(), &st)) << "an empty file was left behind";
}

TEST_F(AudioctlTest, PlaySendsTheFileIntoTheChannelBlockByBlock)
{
    // 1000 samples are chosen so that they do not divide evenly into blocks.
    const std::vector<uint32_t> samples = distinctSamples(1000, 0x5A5A5A5Au);
    const std::string wav = file("play.wav");
    std::string error;
    // The file functions take signed samples; the bit patterns stay the same, so the unsigned
    // originals serve for the comparison at the end.
    std::vector<int32_t> asInts(samples.begin(), samples.end());
    ASSERT_TRUE(write_wav_file(wav, asInts.data(), asInts.size(), &error)) << error;

    const Result r = run({"play", wav, "--channel", "9", "--route", "1"});
    ASSERT_EQ(0, r.status) << r.err;

    const std::vector<Bytes> routes = atService->of(kAudio | AUD_INPUT_ROUTE);
    // Exactly one route message for the whole run: unlike a capture, play is not expected to send
    // a second one when it ends.
    ASSERT_EQ(1u, routes.size());
    EXPECT_EQ(std::vector<uint32_t>{1u << 16 | 1u << 8 | 9u}, payloadOf(routes[0]));

    // Blocks of 384 samples, the last one shorter, each an AUD_DATA message of channel 9 ...
    const std::vector<Bytes> blocks = atService->of(kAudio | AUD_DATA);
    ASSERT_EQ(3u, blocks.size());
    // 384 + 384 + 232 = 1000.
    const size_t sizes[] = {384, 384, 232};
    for (size_t b = 0; b < 3; ++b) {
        AudioPacket p;
        ASSERT_TRUE(parse_audio_packet(blocks[b], p));
        EXPECT_EQ(PARAM_DSP, p.src);
        EXPECT_EQ(simbus::serviceCpu(), p.dst);
        EXPECT_EQ(9, p.chan);
        EXPECT_EQ(48000u, p.sampleRate);
        EXPECT_EQ(sizes[b], size_t(p.len));
        // The message length is counted in words: 4 of header, 5 that describe the audio (rate,
        // channel with slot and length, format, maximum, time) and then one per sample. The last
        // block therefore has 9 + 232 = 241.
        EXPECT_EQ(9 + sizes[b], size_t(p.length));
    }
    // ... which input route 1 passed to the driver sample for sample, big-endian as the bus carries them.
    constexpr int kRoute1 = FpgaDriver::kFirstRouteProtocol + 1;
    // The blocks being on the bus does not mean the driver has received them yet, so its datagrams
    // are awaited before they are read.
    ASSERT_TRUE(instrument->driver.waitForDatagrams(kRoute1, 3, kWaitMs));
    Bytes driverGot;
    // Joined into one run of bytes, so that order and content are checked without depending on
    // where the datagrams were cut.
    for (const FpgaDriver::Datagram& d : instrument->driver.datagrams(kRoute1))
        driverGot.insert(driverGot.end(), d.bytes.begin(), d.bytes.end());
    Bytes expected;
    // Most significant byte first: a sample 0x12345678 is expected as 12 34 56 78.
    for (uint32_t s : samples)
        for (int shift = 24; shift >= 0; shift -= 8)
            expected.push_back(uint8_t(s >> shift));
    EXPECT_EQ(expected, driverGot);
}

TEST_F(AudioctlTest, ACaptureThatCannotGetPacketsFailsBeforeOpeningARouteAndLeavesNoFile)
{
    // The first case fails on the "live" request and the second on the "channel" one. Both have to
    // be asked before the route is opened, which is what the final count of zero messages rests
    // on.
    const struct {
        bool live;
        bool channelFree;
        std::vector<std::string> channel;
        const char* says;
    } cases[] = {
        {false, true, {}, "--live"},
        {true, false, {"--channel", "7"}, "channel 7 is taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        // These set what answer() will say, so they must be in place before the child starts.
        live = c.live;
        channelFree = c.channelFree;
        const std::string wav = file("never.wav");
        std::vector<std::string> args = {"capture", "--slot", "4", "--samples", "10", "-o", wav};
        args.insert(args.end(), c.channel.begin(), c.channel.end());
        const Result r = run(args);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        // One newline means one line: the reason is given once, without a trail of follow-up
        // errors.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line: " << r.err;
        struct stat st;
        EXPECT_NE(0, ::stat(wav.c_str(), &st)) << "an empty file was left behind";
    }
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    EXPECT_EQ(0u, atService->count()) << "a route was opened";
}

// The file's format is the one its extension names (or -t), as with arecord and sox; one it cannot
// write is refused before any route is opened, and leaves no file.
TEST_F(AudioctlTest, CaptureWritesTheFormatItsNameSays)
{
    // An explicit -t beats the extension in both directions: y.dat becomes FLAC because of it, and
    // x.flac is refused because of it. The extension counts in any case, hence x.AIFF.
    const struct {
        const char* name;
        const char* type; // -t, or empty
        int format;       // libsndfile's major format of what it wrote; 0: refused
        const char* says;
    } cases[] = {
        {"x.flac", "", SF_FORMAT_FLAC, ""},
        {"x.AIFF", "", SF_FORMAT_AIFF, ""},
        {"y.dat", "flac", SF_FORMAT_FLAC, ""},
        {"x.wav", "", SF_FORMAT_WAV, ""},
        {"x.mp3", "", 0, "no format of the extension .mp3 to write"},
        {"noext", "", 0, "noext has no extension to choose a format by"},
        {"x.flac", "mp3", 0, "no format mp3 to write"},
    };
    const uint32_t group = instrument->driver.groupForSlot(14);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        const std::string path = file(c.name);
        // x.flac occurs twice in the table. Without this, the file written by the first case would
        // look like one left by the refused last case.
        std::remove(path.c_str());
        std::vector<std::string> args = {"capture", "--slot", "14", "--samples", "400", "-o", path};
        if (*c.type)
            args.insert(args.end(), {"-t", c.type});
        // The recorder still holds the routes of earlier cases, so a refused one is judged by
        // whether this number has grown.
        const size_t routesBefore = atService->of(kAudio | AUD_OUTPUT_ROUTE).size();
        Child child(audioctl(args), instrument->dir.path());
        if (c.format == 0) {
            const Result r = child.wait();
            EXPECT_EQ(2, r.status) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
            EXPECT_EQ(routesBefore, atService->of(kAudio | AUD_OUTPUT_ROUTE).size()) << "a route was opened";
            EXPECT_NE(0, access(path.c_str(), F_OK)) << "a refused capture left a file";
            continue;
        }
        ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs)) << "the route never registered";
        // Two frames cover the 400 samples; what is left over is not expected in the file.
        for (uint32_t k = 0; k < 2; ++k)
            ASSERT_EQ(1u, instrument->driver.sendFrame(group, 14, k * 400000, distinctSamples(FPGA_FRAME_SAMPLES, k)));
        const Result r = child.wait();
        ASSERT_EQ(0, r.status) << r.err;
        // The cases share one slot and thus one group. Were the old route still a member when the
        // next case began, its wait for one member would end at once and frames would go out too
        // early.
        ASSERT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
        // libsndfile wants the structure zeroed before a file is opened for reading, and then
        // fills it in.
        SF_INFO info = {};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(nullptr, f) << sf_strerror(nullptr);
        // The format word also carries the sample encoding and byte order; the mask leaves the
        // container type.
        EXPECT_EQ(c.format, info.format & SF_FORMAT_TYPEMASK);
        EXPECT_EQ(400, info.frames);
        EXPECT_EQ(48000, info.samplerate);
        sf_close(f);
    }
}

TEST_F(AudioctlTest, CaptureToStandardOutputIsAStreamForAPipe)
{
    const uint32_t group = instrument->driver.groupForSlot(13);
    Child child(audioctl({"capture", "--slot", "13", "--samples", "500", "-o", "-"}), instrument->dir.path());
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs)) << "the route never registered";
    std::vector<uint32_t> fed;
    for (uint32_t k = 0; fed.size() < 500; ++k) {
        const std::vector<uint32_t> frame = distinctSamples(FPGA_FRAME_SAMPLES, k);
        ASSERT_EQ(1u, instrument->driver.sendFrame(group, 13, k * 400000, frame));
        fed.insert(fed.end(), frame.begin(), frame.end());
    }
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    // Standard output carries the sound itself, so the summary a person reads has to go to the
    // other stream or it would end up among the samples.
    EXPECT_NE(std::string::npos, r.err.find("standard output: 500 samples")) << "the summary is not on stderr";
    // What came out reads as a sound file (AU: its header needs no length), sample for sample.
    const std::string copy = file("stdout.au");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sox and the reader open it.
    std::ofstream(copy, std::ios::binary) << r.out;
    // Its header is the size sox takes without a warning (24 bytes and an annotation of 4, at least).
    ASSERT_GE(r.out.size(), 28u);
    // Bytes 4 to 7 of an AU header tell where the samples begin, most significant byte first; 00
    // 00 00 1c would be 28. The casts to uint8_t matter because a plain char may be signed, and a
    // byte of 0x80 or more would then spread ones over the upper bits. The size check above keeps
    // the indices in range.
    const uint32_t offset = uint32_t(uint8_t(r.out[4])) << 24 | uint32_t(uint8_t(r.out[5])) << 16 |
        uint32_t(uint8_t(r.out[6])) << 8 | uint8_t(r.out[7]);
    EXPECT_GE(offset, 28u) << "sox: header size " << offset << " is too small";
    // sox is a second opinion and not a requirement: where it is not installed the test goes on
    // with its own reader.
    if (access("/usr/bin/sox", X_OK) == 0) {
        const Result sox = Child({"/usr/bin/sox", "-t", "au", copy, "-n"}, instrument->dir.path()).wait();
        EXPECT_EQ(0, sox.status) << sox.err;
        EXPECT_EQ("", sox.err) << "sox warns of the stream";
    }
    std::vector<int32_t> got;
    int rate = 0;
    std::string error;
    ASSERT_TRUE(read_wav_file(copy, &got, &rate, &error)) << error;
    EXPECT_EQ(48000, rate);
    ASSERT_EQ(500u, got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(int32_t(fed[i]), got[i]) << "sample " << i;
}

#endif // AUDIO_HAVE_SNDFILE

TEST_F(AudioctlTest, StreamShowsEachPacketOfTheRoute)
{
    const uint32_t group = instrument->driver.groupForSlot(3);
    Child child(audioctl({"--cpu", "3", "stream", "--slot", "3", "--channel", "9", "--length", "4", "--count", "2",
                          "--show", "3"}),
                instrument->dir.path());
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
    // One driver frame of 8 samples has to come out as two packets of 4, the --length asked for.
    ASSERT_EQ(1u, instrument->driver.sendFrame(group, 3, 1000, {1, 2, 3, 0xFFFFFFFF, 5, 6, 7, 8}));
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    // Packets go to the processor audioctl is an endpoint of; the second one is stamped 4 samples on.
    std::istringstream lines(r.out);
    std::string line;
    // Length 13 is 9 words before the samples plus 4 samples. The second stamp is 1000 + 4166 =
    // 5166, with the fraction of 4166.67 units dropped. The dots stand for the fourth sample, as
    // --show asks for three.
    const char* expected[] = {
        "dst 3 length 13 cmd 0x0a040001 | rate 48000 chan 9 slot 3 len 4 format 0x000000 max 0 time 1000 | 1 2 3 ...",
        "dst 3 length 13 cmd 0x0a040001 | rate 48000 chan 9 slot 3 len 4 format 0x000000 max 0 time 5166 | 5 6 7 ...",
    };
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(std::getline(lines, line)) << r.out;
        // The source after "src" is left open; number and wording must start the line.
        EXPECT_EQ(0u, line.find("#" + std::to_string(k + 1) + " src ")) << line;
        EXPECT_NE(std::string::npos, line.find(expected[k])) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << "more than --count packets: " << line;
    EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
}

TEST_F(AudioctlTest, StreamIntoAClosedPipeEndsAndClosesItsRoute)
{
    // audioctl stream ... | head -2
    const uint32_t group = instrument->driver.groupForSlot(4);
    Child child(audioctl({"stream", "--slot", "4", "--length", "4", "--show", "2"}), instrument->dir.path(), {}, true);
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
    ASSERT_EQ(1u, instrument->driver.sendFrame(group, 4, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    std::string line;
    // The 8 samples make two packets. Both lines are read before the pipe is closed, so the
    // failing write is certain to be that of the next packet.
    for (const char* first : {"#1 ", "#2 "}) {
        ASSERT_TRUE(child.readLine(line));
        EXPECT_EQ(0u, line.find(first)) << line;
    }
    child.closeOutput();
    // The next packet finds nobody reading.
    ASSERT_EQ(1u, instrument->driver.sendFrame(group, 4, 8 * 1042, {9, 10, 11, 12}));
    const Result r = child.waitAtMost(kWaitMs);
    // Two endings are accepted: audioctl notices the failed write and exits with 1, or it reports
    // the broken pipe as a shell would, 128 + 13 (SIGPIPE).
    EXPECT_TRUE(r.status == 1 || r.status == 141) << "status " << r.status << " (-1: still running): " << r.err;
    EXPECT_EQ("", r.err) << "a closed pipe is no error to report";
    EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs)) << "the route was left open";
    const std::vector<Bytes> routes = atService->of(kAudio | AUD_OUTPUT_ROUTE);
    ASSERT_EQ(2u, routes.size());
    // Word 4 is the first word of the payload, and its bits 8 to 15 enable the route. The shift
    // binds tighter than the mask, so no brackets are needed.
    EXPECT_EQ(0u, message_word(routes.back(), 4) >> 8 & 0xFF) << "the last one closes the route";
}

TEST_F(AudioctlTest, AClientKeepsOnlyThePacketsOfItsOwnRoutes)
{
    // Two clients of one processor; one of them opened a route on channel 7. Packets on channels 9 and 7
    // reach the processor: every connection of it gets both, and the route's owner keeps only its own.
    BusClient owner, other, sender;
    ASSERT_TRUE(owner.connect(socketPath, PARAM_DSP)) << owner.error();
    ASSERT_TRUE(other.connect(socketPath, PARAM_DSP)) << other.error();
    ASSERT_TRUE(sender.connect(socketPath, 3)) << sender.error();
    // Only the owner filters. The other connection stays as it is, to show that both packets did
    // reach the processor.
    owner.keepAudioOf(7, true);
    // Channel 9 is sent first on purpose: the owner's first received packet has to be channel 7,
    // which shows the other one was passed over. The second payload word holds channel, slot 4 and
    // length 1, and the single sample repeats the channel number.
    for (uint32_t chan : {9u, 7u})
        ASSERT_TRUE(
            sender.sendCommand(PARAM_DSP, kAudio | AUD_DATA, {48000, chan << 24 | 4u << 16 | 1u, 0, 0, 0, chan}));
    const struct {
        BusClient* client;
        std::vector<int> channels;
    } cases[] = {{&other, {9, 7}}, {&owner, {7}}};
    for (const auto& c : cases)
        for (int chan : c.channels) {
            Bytes m;
            ASSERT_EQ(BusClient::Status::Message, c.client->receive(m, kWaitMs));
            AudioPacket p;
            ASSERT_TRUE(parse_audio_packet(m, p));
            EXPECT_EQ(chan, p.chan);
        }
    // Packets filtered out on purpose must not be counted as lost, or a stream would report holes
    // whenever another client was busy.
    EXPECT_EQ(0u, owner.lost()) << "another client's packets are no losses";
}

TEST_F(AudioctlTest, StreamShowsSamplesInHexOnRequest)
{
    const uint32_t group = instrument->driver.groupForSlot(3);
    Child child(audioctl({"stream", "--slot", "3", "--length", "4", "--count", "1", "--show", "4", "--hex"}),
                instrument->dir.path());
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
    // The values cross the sign boundary, where a signed conversion would show itself. With as
    // many samples shown as the packet has, the line ends right after the last one, without dots.
    ASSERT_EQ(1u, instrument->driver.sendFrame(group, 3, 1000, {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}));
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("| 0x00000001 0x7fffffff 0x80000000 0xffffffff\n")) << r.out;
}

TEST_F(AudioctlTest, SendAndSetShowWhatTheyChanged)
{
    // Read from the bank in this process, so the expected line is built from the register and not
    // from what audioctl claims.
    const uint32_t before = reg("kavoac97/mstr_vol");
    Result r = run({"send", "AUD_SPKR_VOL", "6"});
    ASSERT_EQ(0, r.status) << r.err;
    const uint32_t after = reg("kavoac97/mstr_vol");
    char expected[128];
    // Bit 15 of the register switches the speaker off, the bits below hold the volume. The command
    // changes the volume, so on or off has to be taken from the value found afterwards.
    std::snprintf(expected, sizeof expected, "mstr_vol 0x%04x \u2192 0x%04x: speaker volume 6, %s\n", before, after,
                  (after & 0x8000) ? "off" : "on");
    EXPECT_EQ(expected, r.out);

    r = run({"--quiet", "send", "AUD_SPKR_VOL", "7"});
    ASSERT_EQ(0, r.status) << r.err;
    // --quiet drops the line about the change but not the change itself, as the next check shows.
    EXPECT_EQ("", r.out);
    EXPECT_EQ(7u, (reg("kavoac97/mstr_vol") >> 8) & 0x1F);

    // A codec register holds 16 bits: a wider value is refused before anything is sent.
    const uint64_t accepted = server->stats().accepted;
    r = run({"set", "mstr_vol", "0x10000"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("16 bits")) << r.err;
    EXPECT_EQ(accepted, server->stats().accepted);
}

// A server that plays the simulator's part by hand, so that the stream has exactly the holes a test
// wants: it accepts the hello, answers every request, and once the route is opened sends the packets
// and notices of `script` in order.
class ScriptedServer {
public:
    // The socket is already listening when the constructor returns, so a child started next can
    // connect without retrying. Failing to listen throws, since a test could do nothing useful
    // without it.
    ScriptedServer(const std::string& path, std::vector<Bytes> script) : script_(std::move(script))
    {
        // SOCK_SEQPACKET keeps packet borders, so one recv in serve() gives exactly one tagged
        // packet and no reassembly is needed.
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // The structure was cleared and one byte is held back, so the path stays terminated even
        // when it is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses the listener and the script, so it must have ended before either goes. It
    // ends when the client hangs up, or after kWaitMs without a packet; a client still connected
    // and talking would keep this waiting.
    ~ScriptedServer()
    {
        thread_.join();
        ::close(listener_);
    }

private:
    // Puts the four bytes of the tag in front of the body. They are copied by count, so the tag
    // need not end in a zero.
    static Bytes tagged(const char* tag, const Bytes& body)
    {
        Bytes p(tag, tag + 4);
        p.insert(p.end(), body.begin(), body.end());
        return p;
    }
    // Serves a single client until it closes, fails or falls silent. Requests are answered as they
    // come, and the script is sent from this same loop, so packets cannot overtake an answer
    // already given.
    void serve()
    {
        pollfd l{listener_, POLLIN, 0};
        if (::poll(&l, 1, kWaitMs) != 1)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        Bytes in(bussocket::kMaxPacketBytes);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1)
                break;
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0)
                break;
            Bytes out;
            // The acceptance gives the protocol version and then echoes the second byte of the
            // hello's body, so the client sees the value it sent.
            if (bussocket::hasTag(in.data(), size_t(n), bussocket::kHello))
                out = tagged(bussocket::kAccepted, {bussocket::kVersion, in[5], HOST, 0});
            else if (bussocket::hasTag(in.data(), size_t(n), bussocket::kRequest)) {
                // "channel N" is granted as asked; everything else (live, settle, ...) just succeeds.
                const std::string text(in.begin() + 4, in.begin() + n);
                // "channel " is 8 characters long, so substr(8) leaves the number: "channel 9"
                // grants 9. As with a running simulator, the channel is settled before the route
                // is opened.
                const std::string granted =
                    encode_answer(text.rfind("channel ", 0) == 0 ? channel_answer(unsigned(std::stoul(text.substr(8))))
                                                                 : done_answer());
                out = tagged(bussocket::kReply, Bytes(granted.begin(), granted.end()));
            }
            // A bus message sets no answer, so nothing is sent back for it. MSG_NOSIGNAL turns a
            // client that has gone into a failed send instead of a SIGPIPE that would end the test
            // program.
            if (!out.empty())
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            OUTPUT_ROUTE route;
            // The size is checked before the bytes behind the tag are read as header and record,
            // and route is looked at only once it has been filled in. The test for enable keeps
            // the closing message, which is a route message too, from starting the script again.
            const bool opensRoute = bussocket::hasTag(in.data(), size_t(n), bussocket::kMessage) &&
                size_t(n) >= 4 + sizeof(DispatcherHdr) + sizeof(OUTPUT_ROUTE) &&
                output_route_record(reinterpret_cast<const DispatcherHdr*>(in.data() + 4), route) && route.enable != 0;
            if (opensRoute)
                for (const Bytes& packet : script_)
                    ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::vector<Bytes> script_;
    int listener_ = -1;
    std::thread thread_;

public:
    // An AUD_DATA packet of timeslot 3, channel 9 with `len` samples stamped `time`.
    static Bytes packet(uint32_t time, uint16_t len)
    {
        // The five words that stand before the samples in an AUD_DATA message. The second packs
        // channel, slot and sample count, so len must match the number of words added next.
        std::vector<uint32_t> words = {48000, 9u << 24 | 3u << 16 | len, 0, 0, time};
        // The samples are all 7, because the tests look at the order and stamps of packets and not
        // at their sound.
        words.resize(words.size() + len, 7);
        return tagged(bussocket::kMessage, make_bus_message(HOST, 3, kAudio | AUD_DATA, words));
    }
    // The count is a 32-bit number, most significant byte first, of which just the lowest byte is
    // filled, so n must stay below 256.
    static Bytes lost(uint32_t n) { return tagged(bussocket::kLost, {0, 0, 0, uint8_t(n)}); }
};

#ifdef AUDIOCTL_PATH
TEST(AudioctlStream, ShowsWherePacketsWereLost)
{
    TempDir dir;
    const std::string socket = dir.path() + "/bus";
    // Packets of 4 samples: 4166 time units apart.
    ScriptedServer server(socket,
                          {ScriptedServer::packet(1000, 4), ScriptedServer::lost(2),
                           ScriptedServer::packet(1000 + 3 * 4167, 4), ScriptedServer::packet(1000 + 4 * 4167, 4),
                           ScriptedServer::packet(1000 + 7 * 4167, 4)});
    std::vector<std::string> argv = command_for(AUDIOCTL_PATH);
    argv.insert(
        argv.end(),
        {"--socket", socket, "--cpu", "3", "stream", "--slot", "3", "--channel", "9", "--length", "4", "--count", "4"});
    Child child(argv, dir.path());
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    // The first hole has both a notice from the server and a jump in time, and both are shown.
    // Packet 1 at 1000 makes 5166 due, 13501 arrives, and the 8335 units between are about 2
    // packets. The second hole has no notice: after 17668, 21834 is due and 30169 arrives, again
    // 8335 units.
    const char* expected[] = {
        "#1 ",
        "LOST 2 packets before #2",
        "GAP before #2: time 13501 where 5166 was due, about 2 packets missing",
        "#2 ",
        "#3 ",
        "GAP before #4: time 30169 where 21834 was due, about 2 packets missing",
        "#4 ",
    };
    std::string line;
    for (const char* e : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << r.out;
        EXPECT_EQ(0u, line.find(e)) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}
#endif

// ---------------------------------------------------------------------------------------------------
// Against the simulator itself

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)
TEST(AudioctlAgainstAudioSim, DrivesARunningSimulator)
{
    // Starts an audio-sim of its own. --live makes it produce frames by itself, which the captures
    // below need since no test code feeds them here.
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;
    auto audioctl = [&](const std::vector<std::string>& args) { return sim.audioctl(args); };
    Result r = audioctl({"send", "AUD_SUMSLOT_GAIN", "2", "6"});
    ASSERT_EQ(0, r.status) << r.err;
    r = audioctl({"reg", RegisterBank::sumGain(2)});
    ASSERT_EQ(0, r.status) << r.err;
    // Read back through the simulator, not from this process: the register bank belongs to the
    // other program.
    EXPECT_NE(std::string::npos, r.out.find("0x0006")) << r.out;
    r = audioctl({"report"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("SumReg  2 : Gain: 0x6")) << r.out;
    // A gain out of range is refused from the command line alone, hence status 2.
    r = audioctl({"send", "AUD_SUMSLOT_GAIN", "2", "9"});
    EXPECT_EQ(2, r.status);

#if AUDIO_HAVE_SNDFILE
    const TempDir& dir = sim.dir;
    // Slot 4 carries the function generator's tone.
    const std::string wav = dir.path() + "/tone.wav";
    r = audioctl({"capture", "--slot", "4", "--samples", "960", "-o", wav});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<int32_t> got;
    ASSERT_TRUE(read_wav_file(wav, &got));
    ASSERT_EQ(960u, got.size());
    EXPECT_NE(std::vector<int32_t>(960, 0), got) << "silence where a tone should be";

    // What the speaker plays, once it plays the tone's timeslot: the simulator writes the file.
    for (std::vector<std::string> c :
         {std::vector<std::string>{"AUD_SPKR_TS", "4"}, {"AUD_SPKR_STATE", "1"}, {"AUD_SPKR_VOL", "0"}}) {
        // The lists above name just the command and its value; the subcommand goes in front.
        // Together they route slot 4 to the speaker, switch it on and set the volume before the
        // capture starts.
        c.insert(c.begin(), "send");
        ASSERT_EQ(0, audioctl(c).status);
    }
    const std::string speaker = dir.path() + "/speaker.wav";
    r = audioctl({"capture", "--from", "speaker", "--samples", "4800", "-o", speaker});
    ASSERT_EQ(0, r.status) << r.err;
    // 4800 samples at 48000 a second are 0.100 s.
    EXPECT_NE(std::string::npos, r.out.find("4800 samples (0.100 s) of the speaker")) << r.out;
    got.clear();
    ASSERT_TRUE(read_wav_file(speaker, &got));
    ASSERT_EQ(4800u, got.size());
    EXPECT_NE(std::vector<int32_t>(4800, 0), got) << "the speaker plays silence";
#endif

    r = sim.stop(SIGINT);
    EXPECT_EQ(130, r.status) << r.err; // as a shell tells Ctrl-C
    EXPECT_EQ("", r.err);
    struct stat st;
    // lstat looks at the name itself, so a leftover is seen whatever it points to.
    EXPECT_NE(0, ::lstat(sim.socket.c_str(), &st)) << "audio-sim left its socket behind";
}
#endif

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

#if AUDIO_HAVE_SNDFILE
// How far a capture is from one unbroken sine: x[k-1] + x[k+1] = 2 cos(w) x[k] holds for every k of a
// pure tone, and fails where a packet of another stream (another phase) was spliced in.
double worstSineResidual(const std::vector<int32_t>& x, double frequencyHz)
{
    // For 1100 Hz the angle per sample is about 0.144, which makes this factor about 1.9793.
    const double c = 2.0 * std::cos(2.0 * M_PI * frequencyHz / 48000.0);
    double worst = 0.0;
    // The first and last samples lack a neighbour and are left out, so fewer than three samples
    // give 0. The sums are made in double because two large 32-bit samples would overflow, and the
    // result is scaled so that 1.0 is full scale.
    for (size_t k = 1; k + 1 < x.size(); ++k)
        worst = std::max(worst, std::fabs(double(x[k - 1]) + double(x[k + 1]) - c * double(x[k])) / 2147483648.0);
    return worst;
}

TEST(AudioctlAgainstAudioSim, TwoCapturesOfOneTimeslotEachGetExactlyTheirOwnSamples)
{
    // 1100 Hz: a packet of 384 samples is no whole number of periods, so a packet twice is a jump.
    RunningSim sim({"--live", "--tone", "4:1100:0.5"});
    ASSERT_TRUE(sim.listening());
    const std::string a = sim.dir.path() + "/a.wav", b = sim.dir.path() + "/b.wav";
    // Both captures are started before either is waited for, so that their routes can be open
    // together. 9600 samples are 25 packets of 384, enough for packets of the two to get mixed if
    // they shared a channel.
    Child first(sim.audioctlCommand({"capture", "--slot", "4", "--samples", "9600", "-o", a}), sim.dir.path());
    Child second(sim.audioctlCommand({"capture", "--slot", "4", "--samples", "9600", "-o", b}), sim.dir.path());
    const Result ra = first.wait(), rb = second.wait();
    ASSERT_EQ(0, ra.status) << ra.err;
    ASSERT_EQ(0, rb.status) << rb.err;
    for (const std::string* path : {&a, &b}) {
        SCOPED_TRACE(*path);
        std::vector<int32_t> got;
        ASSERT_TRUE(read_wav_file(*path, &got));
        ASSERT_EQ(9600u, got.size());
        EXPECT_LT(worstSineResidual(got, 1100.0), 1e-3) << "samples of another route's packets in between";
    }
    // Each route had a channel of its own.
    EXPECT_NE(ra.out.substr(ra.out.find("channel")), rb.out.substr(rb.out.find("channel"))) << ra.out << rb.out;

    // A channel named on purpose that another client's route uses is refused before anything, also when
    // that route goes to another processor: closing either would close both.
    Child streaming(sim.audioctlCommand({"--cpu", "3", "stream", "--slot", "5", "--channel", "7"}), sim.dir.path(), {},
                    true);
    std::string line;
    // A packet shown proves that the route on channel 7 is open. Without this wait the capture
    // below might ask first and be granted the channel.
    ASSERT_TRUE(streaming.readLine(line)) << "the stream never showed a packet";
    const std::string c = sim.dir.path() + "/c.wav";
    const Result rc = sim.audioctl({"capture", "--slot", "4", "--channel", "7", "--samples", "10", "-o", c});
    EXPECT_EQ(1, rc.status);
    EXPECT_NE(std::string::npos, rc.err.find("channel 7 is taken")) << rc.err;
    struct stat st;
    EXPECT_NE(0, ::stat(c.c_str(), &st)) << "an empty file was left behind";
    streaming.signal(SIGINT);
    EXPECT_EQ(130, streaming.waitAtMost(kWaitMs).status);
    // 128 + 15: stop() without an argument is expected to end the simulator as SIGTERM does.
    EXPECT_EQ(143, sim.stop().status);
}
#endif

#if AUDIO_SIM_LINE_EDITING
// A person at the prompt, on a terminal of the test's own (a pty).
class Terminal {
public:
    Terminal(const std::vector<std::string>& argv, const std::string& home)
    {
        // In the child, forkpty makes the new terminal its standard input, output and error, so
        // the program finds itself on a terminal and edits lines.
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1); // the history file goes there
            setenv("TERM", "xterm", 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when the program could not be started. _exit leaves without running the
            // exit handlers copied from the test program. started() is still true then, and the
            // failure shows when nothing appears on the screen.
            _exit(127);
        }
    }
    ~Terminal()
    {
        // wait() sets pid_ to -1, so a process already collected is not signalled again under a
        // number the system may have given to another.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool started() const { return pid_ > 0 && fd_ >= 0; }
    void type(const std::string& keys) { ASSERT_EQ(ssize_t(keys.size()), ::write(fd_, keys.data(), keys.size())); }
    // Reads what the terminal shows until `text` appears (escape sequences and all); false when it
    // does not within the safety net. What was read up to it is no longer looked at.
    bool shows(const std::string& text)
    {
        // Text accumulates across reads, because a word may arrive in pieces. The time limit
        // starts anew with each read, so it bounds silence and not the whole wait.
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const size_t at = screen_.find(text);
            if (at != std::string::npos) {
                // Dropping everything up to the match makes successive calls demand their texts in
                // that order, and keeps an old occurrence from satisfying a later call.
                screen_.erase(0, at + text.size());
                return true;
            }
            char buf[512];
            ssize_t n = 0;
            if (::poll(&p, 1, kWaitMs) != 1 || (n = ::read(fd_, buf, sizeof buf)) <= 0)
                return false;
            screen_.append(buf, size_t(n));
        }
    }
    const std::string& screen() const { return screen_; }
    int wait()
    {
        int st = 0;
        const pid_t pid = pid_;
        // From here on this function collects the child, so the destructor must leave it alone.
        pid_ = -1;
        // The terminal must be read for the child to finish writing.
        std::string rest;
        char buf[512];
        pollfd p{fd_, POLLIN, 0};
        // Ends when reading fails or gives nothing, as it does on Linux once the child has closed
        // its side, or when the terminal stays silent for kWaitMs.
        while (::poll(&p, 1, kWaitMs) == 1 && ::read(fd_, buf, sizeof buf) > 0) {
        }
        // A child ended by a signal gives -1, so it cannot be mistaken for one that exited with 0.
        return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string screen_;
};

TEST(AudioSimPrompt, TabCompletesEveryWordOfALine)
{
    TempDir dir;
    Terminal t(command_for(AUDIO_SIM_PATH), dir.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.shows("audio> ")) << t.screen();
    // The completed text must begin with the typed text in the same case, since the check below
    // cuts it at the length of what was typed.
    const struct {
        const char* typed;
        const char* completed; // what the line reads after Tab
    } cases[] = {
        {"AUD_SPKR_V", "AUD_SPKR_VOL"}, // a command
        {"reg mstr", "reg mstr_vol"},   // a register
        {"help AUD_SPKR_V", "help AUD_SPKR_VOL"},
        {"capture spe", "capture speaker"}, // a word of its own
        {"inroute 1 3 of", "inroute 1 3 off"},
        {"aud_spkr_v", "aud_spkr_vol"}, // in any case, as it is taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string typed = c.typed;
        // No Enter follows, so the line is completed but not carried out.
        t.type(typed + "\t");
        // The line is redrawn with the rest of the word (and a blank) after what was typed.
        EXPECT_TRUE(t.shows(typed)) << t.screen();
        // For "reg mstr" this waits for "_vol " after the echo of the typed part was consumed just
        // before. The blank shows that the word was taken as finished.
        EXPECT_TRUE(t.shows(std::string(c.completed).substr(typed.size()) + " ")) << t.screen();
        t.type("\x15"); // Ctrl-U: the line is cleared for the next case
    }
    // Completed, the line is the one meant.
    t.type("reg mstr\t\r");
    // The group name was neither typed nor completed, so it can only come from the answer to the
    // command.
    EXPECT_TRUE(t.shows("kavoac97/mstr_vol")) << t.screen();
    t.type("quit\r");
    EXPECT_EQ(0, t.wait());
}
#endif

#if AUDIO_SIM_LINE_EDITING
// top on a terminal (the prompt's test terminal): q quits, as in top and pw-top.
TEST(AudioctlTop, QQuits)
{
    RunningSim sim;
    ASSERT_TRUE(sim.listening());
    Terminal t(sim.audioctlCommand({"top"}), sim.dir.path());
    ASSERT_TRUE(t.started());
    // The heading is awaited in three pieces because the number of seconds between them varies.
    // They must come in this order, and the page is then known to be drawn before the key is sent.
    ASSERT_TRUE(t.shows("figures of the last ")) << t.screen();
    ASSERT_TRUE(t.shows(" s;")) << t.screen();
    ASSERT_TRUE(t.shows("(q quits)")) << t.screen();
    // No Enter: top has to react to the single key.
    t.type("q");
    EXPECT_EQ(0, t.wait());
}
#endif

// Its first page covers the time since top started, not since the simulator did.
TEST(AudioctlTop, TheFirstPageCoversItsOwnTime)
{
    RunningSim sim;
    ASSERT_TRUE(sim.listening());
    // The simulator has run a while before top starts (a precondition; nothing is measured here).
    const auto started = std::chrono::steady_clock::now();
    // Lets at least four seconds pass, so that a page counting from the simulator's start would
    // exceed the limit of three checked at the end.
    wait_until([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(4); }, kWaitMs);
    const Result r = sim.audioctl({"top", "--count", "1"});
    ASSERT_EQ(0, r.status) << r.err;
    // Starts far above the limit, so a value that was not read could not pass.
    double seconds = 1e9;
    ASSERT_EQ(1, std::sscanf(r.out.c_str(), "output routes (figures of the last %lf s", &seconds)) << r.out;
    // About the one second top waited, far from the four and more the simulator has run.
    EXPECT_LT(seconds, 3.0) << r.out;
}

// Both tools as a wrong command line, a failure and success are told apart: by the status and by one
// line in the tool's own form, naming what was typed.
TEST(AudioctlAgainstAudioSim, ExitStatusAndMessagesOfBothTools)
{
    // The audioctl cases share this simulator and its registers, while each audio-sim case starts
    // a process of its own.
    RunningSim sim; // not live
    ASSERT_TRUE(sim.listening());
    const std::string dir = sim.dir.path();
    {
        // Both streams are temporaries, closed at the end of their statements, so the scripts are
        // complete before a case reads them.
        std::ofstream(dir + "/hello.script") << "echo hello\nquit\n";
        std::ofstream(dir + "/bad.script") << "AUD_SPKR_VOL 3\nnonesuch 1\n";
    }
    struct Case {
        bool sim; // audio-sim, else audioctl (at the running simulator)
        std::vector<std::string> args;
        int status;
        std::string says; // on standard error, or standard output when status is 0
    };
    // The order matters where registers are shown. The first "set" finds 0x8000 and reports a
    // change to 0x0400; the following ones expect 0x0400 and "unchanged", so moving or adding a
    // case that touches mstr_vol alters what its neighbours must say. A text starting with a
    // newline has to stand at the start of a line.
    std::vector<Case> cases = {
        {true, {"--bogus"}, 2, "audio-sim: The following argument was not expected: --bogus"},
        {true, {"--cpu", "0"}, 2, "audio-sim: --cpu: 0 is out of range (1..7)"},
        {true, {"--live", "--tone", "4:440", dir + "/hello.script"}, 2, "'4:440' is not SLOT:FREQ_HZ:LEVEL"},
        {true, {dir + "/missing.script"}, 1, "audio-sim: cannot open " + std::string(dir) + "/missing.script"},
        {true, {"--dir", dir + "/no/such/place", dir + "/hello.script"}, 1, "audio-sim: cannot create"},
        // A script's error names the file and the line, as a compiler's does.
        {true, {dir + "/bad.script"}, 1, "\n" + dir + "/bad.script:2: unknown word 'nonesuch'"},
        // An option taking several values leaves the script alone.
        {true, {"--live", "--tone", "4:440:0.3", "--tone", "5:300:0.1", dir + "/hello.script"}, 0, "hello"},
        {true, {"--help"}, 0, "--tone SLOT:FREQ_HZ:LEVEL"},
        {false, {"foo"}, 2, "audioctl: no subcommand 'foo'"},
        {false, {"--cpu", "-1", "regs"}, 2, "audioctl: --cpu: -1 is out of range (1..7)"},
        {false, {"capture", "--slot", "4", "--seconds", "0", "-o", dir + "/x.wav"}, 2, "0 is out of range (above 0"},
        {false, {"send", "spkr", "vol", "3"}, 2, "(did you mean AUD_SPKR_VOL?)"},
        {false, {"send", "AUD_DATA"}, 2, "audioctl play --channel"},
        {false, {"--socket", dir + "/nobody", "report"}, 1, "audioctl: cannot connect"},
        {false, {"set", "mstr_vol", "0x0400"}, 0, "\nmstr_vol 0x8000 \u2192 0x0400: speaker volume 4, on\n"},
        // What changes nothing says so.
        {false, {"set", "mstr_vol", "0x0400"}, 0, "\nmstr_vol 0x0400 unchanged: speaker volume 4, on\n"},
        {false, {"send", "AUD_SPKR_VOL", "4"}, 0, "\nmstr_vol 0x0400 unchanged: speaker volume 4, on\n"},
        {false, {"send", "AUD_TDM_REPORT"}, 0, "on the simulator's standard error (audioctl report shows it here)"},
        // Register names in any case, as command names; a mistyped one is a wrong command line.
        {false, {"reg", "MSTR_VOL"}, 0, "\nkavoac97/mstr_vol"},
        {false, {"set", "Mstr_Vol", "0x0400"}, 0, "\nmstr_vol 0x0400 unchanged"},
        {false, {"reg", "mstr_vl"}, 2, "\naudioctl: no register 'mstr_vl' (did you mean mstr_vol?)"},
        {false, {"set", "mstr_vl", "1"}, 2, "\naudioctl: no register 'mstr_vl' (did you mean mstr_vol?)"},
        // Values as typed; errors pointing to the subcommand's own help; files in our words, the path once.
        {false,
         {"capture", "--slot", "40", "-d", "1", "-o", dir + "/x.wav"},
         2,
         "(audioctl capture --help tells more)"},
        {false,
         {"capture", "--from", "radio", "-d", "1", "-o", dir + "/x.wav"},
         2,
         "'radio' is none of speaker, demod"},
        {false, {"save", dir + "/s.json"}, 0, "\nsaved the audio state in " + dir + "/s.json (codec, summing"},
        {false,
         {"save", dir + "/no/such/s.json"},
         1,
         "\naudioctl: cannot write " + dir + "/no/such/s.json: No such file or directory\n"},
        {false,
         {"restore", dir + "/missing.json"},
         1,
         "\naudioctl: cannot open " + dir + "/missing.json: No such file or directory; nothing sent\n"},
        {false, {"--help"}, 0, "--timeout MS"},
    };
#if AUDIO_HAVE_SNDFILE
    cases.push_back({true,
                     {"--live", "--tone", "4:440:0.3", "--wav-speaker", dir + "/spk.wav", dir + "/hello.script"},
                     0,
                     "hello"});
    // The shared simulator was started without --live, so a capture cannot get packets and has to
    // say how to change that.
    cases.push_back(
        {false, {"capture", "--slot", "4", "-d", "0.1", "-o", dir + "/x.wav"}, 1, "start audio-sim with --live"});
#endif
    for (const auto& c : cases) {
        std::vector<std::string> argv;
        if (c.sim) {
            argv = command_for(AUDIO_SIM_PATH);
            argv.insert(argv.end(), c.args.begin(), c.args.end());
        } else {
            argv = sim.audioctlCommand(c.args);
        }
        SCOPED_TRACE((c.sim ? "audio-sim " : "audioctl ") + c.args[0] + " ... -> " + std::to_string(c.status));
        const Result r = Child(argv, dir).wait();
        EXPECT_EQ(c.status, r.status) << r.err;
        // The added newline lets the very first line of the output match a text that begins with
        // one.
        const std::string text = "\n" + (c.status == 0 ? r.out : r.err); // a line starts after a new line
        EXPECT_NE(std::string::npos, text.find(c.says)) << text;
        if (c.status != 0) {
            EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line: " << r.err;
            // 4294967295 is what -1 becomes as an unsigned 32-bit number. For --cpu -1 the message
            // has to show the value as typed.
            EXPECT_EQ(std::string::npos, r.err.find("4294967295")) << r.err;
        }
    }
    // A command the service does otherwise than its words seem to ask is sent, and said.
    Result said = Child(sim.audioctlCommand({"send", "AUD_TS10_INPUT", "1"}), dir).wait();
    EXPECT_EQ(0, said.status) << said.err;
    EXPECT_EQ("audioctl: note: timeslot 10 cannot record aux2: the service selects the microphone\n", said.err);
    // Help as a person reads it: no option library's type names, sets or defaults glued to a name.
    const std::regex artefact(R"(:\{|[A-Z]=|\bTEXT\b|\bINT\b|NONNEGATIVE)");
    // The empty name stands for audioctl's own help, without a subcommand.
    for (const char* sub : {"", "send", "commands", "report", "reg", "regs", "set", "capture", "play", "stream",
                            "state", "save", "restore", "graph", "monitor", "top"}) {
        std::vector<std::string> args = {"--help"};
        // The subcommand goes before --help, or the general help would be asked for instead.
        if (*sub)
            args.insert(args.begin(), sub);
        const Result help = Child(sim.audioctlCommand(args), dir).wait();
        EXPECT_EQ(0, help.status) << sub;
        EXPECT_FALSE(std::regex_search(help.out, artefact)) << "audioctl " << sub << " --help:\n" << help.out;
    }
    std::vector<std::string> simHelp = command_for(AUDIO_SIM_PATH);
    simHelp.push_back("--help");
    const Result help = Child(simHelp, dir).wait();
    EXPECT_FALSE(std::regex_search(help.out, artefact)) << "audio-sim --help:\n" << help.out;

    struct stat st;
#if AUDIO_HAVE_SNDFILE
    EXPECT_EQ(0, ::stat((dir + "/spk.wav").c_str(), &st)) << "--wav-speaker was not written";
#endif
    // The --dir case named a path whose parents were missing. Not even the first of them may have
    // been made.
    EXPECT_NE(0, ::stat((dir + "/no").c_str(), &st)) << "--dir made a whole missing path";
    // Several cases name this file, some refused for their options and one failing for want of a
    // live simulator, so one look at the end covers them together.
    EXPECT_NE(0, ::stat((dir + "/x.wav").c_str(), &st)) << "a failed capture left a file";
    EXPECT_EQ(143, sim.stop().status);
}
#endif

#if defined(AUDIO_SIM_PATH)
// Counts the names that do not begin with a dot, which leaves out "." and ".." and hidden files
// too. A directory that cannot be opened counts as empty.
size_t entriesOf(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Whatever stops it, the simulator takes down what it made: its socket and its temporary instrument.
TEST(AudioSimProcess, EveryStopSignalTearsDownAlike)
{
    const struct {
        const char* what;
        int signal;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory per signal, given to the simulator as TMPDIR, so that files of other
        // programs cannot disturb the counts.
        TempDir tmpDir;
        const std::string tmp = tmpDir.path();
        RunningSim sim({"--live"}, {"TMPDIR=" + tmp});
        ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;
        // Finding one entry now gives the later zero its meaning: it shows that the simulator does
        // put its instrument here.
        EXPECT_EQ(1u, entriesOf(tmp)) << "no temporary instrument where it was looked for";
        const Result r = sim.stop(c.signal);
        // Gives 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
        EXPECT_EQ(128 + c.signal, r.status) << r.err;
        struct stat st;
        EXPECT_NE(0, ::lstat(sim.socket.c_str(), &st)) << "audio-sim left its socket behind";
        EXPECT_EQ(0u, entriesOf(tmp)) << "audio-sim left its temporary instrument behind";
    }
}

#if AUDIO_HAVE_SNDFILE
// The speaker's file stops taking samples (a file size limit stands in for a full disk): the simulator
// says so while it runs, goes on serving, and ends in failure.
TEST(AudioSimProcess, ASpeakerFileThatCannotBeWrittenIsSaidAtOnce)
{
    TempDir dir;
    const std::string socket = dir.path() + "/bus";
    const std::string wav = dir.path() + "/speaker.wav";
    // Writing past the limit normally raises SIGXFSZ, which would end the process. An ignored
    // signal stays ignored across exec, so the write fails with an error the simulator can report.
    // exec also puts the simulator in the shell's place, so the SIGTERM sent later reaches it
    // directly.
    std::string command = "ulimit -f 64 && trap '' XFSZ && exec";
    // Quoted part by part, because the shell splits the line again and a path may contain blanks.
    for (const std::string& part : command_for(AUDIO_SIM_PATH))
        command += " '" + part + "'";
    command += " --listen '" + socket + "' --live --quiet --wav-speaker '" + wav + "'";
    Child simulator({"/bin/sh", "-c", command}, dir.path());
    ASSERT_TRUE(simulator.started());
    ASSERT_TRUE(simulator_listens(socket)) << "audio-sim never listened on " << socket;
    // Polls the child's standard error while it runs. Waiting for its end would not show that the
    // failure is reported at once.
    ASSERT_TRUE(
        wait_until([&] { return simulator.err().find("writing a codec output failed") != std::string::npos; }, kWaitMs))
        << "nothing said while it runs: " << simulator.err();
    EXPECT_NE(std::string::npos, simulator.err().find(wav)) << simulator.err();
    // A new connection after the failed write shows that the bus is still being served.
    BusClient still;
    EXPECT_TRUE(still.connect(socket, PARAM_DSP, kWaitMs)) << "the simulator stopped serving: " << still.error();
    still.close();
    simulator.signal(SIGTERM);
    const Result r = simulator.wait();
    // Not 143, although SIGTERM ended it: the failed output outweighs the ordinary status of a
    // stop.
    EXPECT_EQ(1, r.status) << r.err;
}
#endif
#endif

} // namespace
