// audioctl as people run it: a child process talking to a bus socket.
//
// Most cases run it against the service on a fresh simulated instrument in this process, behind a
// BusSocketServer whose extra requests the fixture answers itself, so that the test sees exactly what
// reached the bus, injects the driver's frames and reads what the input routes sent. The last case runs
// it against a real audio-sim process.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_recorder.h"
#include "audio.h"
#include "bus_client.h"
#include "bus_socket.h"
#include "instrument_fixture.h"
#include "msgq_observe.h"
#include "script_line.h"
#include "sim_bus.h"

#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

extern char** environ;

namespace {

constexpr int kWaitMs = 20000; // a safety net only
// The system number sits in the top byte of a command word and the command code in the rest:
// AUD_SPKR_VOL, 0x010002, travels as 0x0a010002.
constexpr uint32_t kAudio = uint32_t(AUDIO_SYSTEM) << 24;

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty string, so a missing output file looks like a
// silent child.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program of the build, run through the emulator when the tests run under one.
std::vector<std::string> commandFor(const std::string& program)
{
    std::vector<std::string> argv;
#ifdef TEST_EMULATOR
    // The emulator's command line arrives as one string split at '|', which lets an argument
    // contain spaces. Empty parts are dropped: "emu|-x||dir" gives three arguments.
    std::stringstream emulator(TEST_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        if (!part.empty())
            argv.push_back(part);
#endif
    argv.push_back(program);
    return argv;
}

// A status of -1 means that the child was never started or had already been waited for.
struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// A child process with its standard output and error in files of `dir`.
class Child {
public:
    // Starts the program at once; started() tells whether that worked. Each entry of `env` has to
    // be of the form NAME=value, since the part up to the '=' selects which inherited variables it
    // displaces.
    Child(std::vector<std::string> argv, const std::string& dir, const std::vector<std::string>& env = {})
    {
        // Counted across all objects of this process, so that several children in one directory do
        // not overwrite each other's output.
        static int serial = 0;
        const std::string stem = dir + "/child" + std::to_string(++serial);
        outPath_ = stem + ".out";
        errPath_ = stem + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With /dev/null as its input, a child that reads gets end of file instead of waiting for
        // the terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        // The caller's environment decides about the socket, not the one the tests run in.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            bool overridden = std::strncmp(*e, "AUDIO_SIM_SOCKET=", 17) == 0;
            // The comparison includes the '=', so "TMPDIR=/x" displaces TMPDIR but not a variable
            // such as TMPDIR2.
            for (const std::string& mine : env)
                overridden = overridden || std::strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
            if (!overridden)
                environment.push_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());

        // The spawn call wants arrays of writable char pointers ended by a null. They point into
        // the strings of argv and environment, which therefore must not change until the call has
        // returned.
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        // posix_spawnp() returns an error number instead of setting errno; the pid is reset
        // because its content is unspecified after a failure.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        // Reached with a live pid only when the test did not call wait(), for instance after a
        // failed assertion. The kill keeps a child that would run on from blocking the wait, and
        // the wait leaves no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    bool started() const { return pid_ > 0; }
    // What it has written to standard error so far.
    std::string err() const { return readFile(errPath_); }
    // To be called before wait() only: afterwards pid_ is -1, which kill(2) takes as every process
    // the caller may signal.
    void signal(int sig) { ::kill(pid_, sig); }
    // Blocks until the child ends, then gives up the pid, so that the destructor does not signal a
    // number that may belong to another process by then. The output files are read after the exit,
    // when the child has nothing left to write.
    Result wait()
    {
        Result r;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        r.out = readFile(outPath_);
        r.err = readFile(errPath_);
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// Runs audioctl against the in-process service. The recorder sits at the service's processor and
// notes what arrives there, the server offers the bus on a socket in the instrument's directory,
// and requests the server does not handle itself end up in answer(). Without a built audioctl,
// SetUp() skips the test before any of this exists.
class AudioctlTest : public ServiceTest {
protected:
    void SetUp() override
    {
#ifndef AUDIOCTL_PATH
        GTEST_SKIP() << "audioctl is not built";
#else
        ServiceTest::SetUp();
        // A fatal failure in the base class returns only from its own SetUp(), so it has to be
        // looked for here before the fixture is used further.
        if (HasFatalFailure())
            return;
        // Created before the server, so that it is in place before the first client can connect.
        atService = std::make_unique<Recorder>(simbus::serviceCpu());
        socketPath = instrument->dir.path() + "/bus";
        server = std::make_unique<BusSocketServer>(socketPath,
                                                   [this](const std::string& request) { return answer(request); });
#endif
    }

    void TearDown() override
    {
        // The server goes first because its callback uses this object, the service and the
        // instrument, which the later steps take down.
        server.reset();
        atService.reset();
        ServiceTest::TearDown();
    }

    // What the simulator answers, as far as these tests need it.
    BusSocketServer::ExtraReply answer(const std::string& request)
    {
        std::istringstream words(request);
        std::string word, name, value;
        words >> word >> name >> value;
        BusSocketServer::ExtraReply r;
        // The service's queue is waited for only once the bus wait has succeeded, and each of the
        // two may take up to kWaitMs.
        if (word == "settle") {
            r.ok = simbus::waitIdle(kWaitMs) && msgQWaitIdle(service->Busy, kWaitMs);
        } else if (word == "report") {
            r.text = "the TDM report";
        } else if (word == "reg" || word == "set") {
            std::string full;
            // A register may be named in full or without its first folder: "mstr_vol" finds
            // "kavoac97/mstr_vol", and "sum_s0/reg0" finds "kavoaud/sum_s0/reg0".
            for (const std::string& n : RegisterBank::names())
                if (n == name || n.substr(n.find('/') + 1) == name)
                    full = n;
            uint32_t v = 0;
            // For "set", a value that does not parse gets the same refusal as an unknown name; `v`
            // is used only when parsing succeeded.
            if (full.empty() || (word == "set" && !parse_word(value, v))) {
                r.ok = false;
                r.text = "no register '" + name + "'";
            } else if (word == "set") {
                instrument->bank.set(full, v);
            } else {
                char text[64];
                // At least four hex digits are printed, so a value of 6 reads 0x0006.
                std::snprintf(text, sizeof text, "%s 0x%04x", full.c_str(), instrument->bank.get(full));
                r.text = text;
            }
        } else {
            r.ok = false;
            r.text = "unknown request";
        }
        return r;
    }

    // Builds the argument list without starting anything, so that tests can run the child
    // themselves and feed or signal it meanwhile. The socket option goes before `args`, since
    // those begin with the command or with further global options.
    std::vector<std::string> audioctl(const std::vector<std::string>& args, bool withSocket = true)
    {
#ifdef AUDIOCTL_PATH
        std::vector<std::string> argv = commandFor(AUDIOCTL_PATH);
#else
        std::vector<std::string> argv;
#endif
        if (withSocket) {
            argv.push_back("--socket");
            argv.push_back(socketPath);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // For commands that end by themselves: it returns only after the child has exited. A test that
    // has to act while audioctl runs uses Child directly.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool withSocket = true)
    {
        Child child(audioctl(args, withSocket), instrument->dir.path(), env);
        EXPECT_TRUE(child.started());
        return child.wait();
    }

    std::string file(const std::string& name) const { return instrument->dir.path() + "/" + name; }

    std::unique_ptr<Recorder> atService;
    std::string socketPath;
    std::unique_ptr<BusSocketServer> server;
};

// ---------------------------------------------------------------------------------------------------

TEST_F(AudioctlTest, SendPutsTheCommandOnTheBusAndReturnsOnceApplied)
{
    // Between them the cases cover a command by name and by number, a negative word (-1 becomes
    // 0xFFFFFFFF), an empty payload, a word with the top bit set and a source processor other than
    // the default. The codes differ from case to case, which is why exactly one message per code
    // can be expected below.
    const struct {
        std::vector<std::string> args;
        uint32_t code;
        std::vector<uint32_t> payload;
    } cases[] = {
        {{"send", "AUD_SUMSLOT_GAIN", "1", "5"}, AUD_SUMSLOT_GAIN, {1, 5}},
        {{"send", "0x010002", "3"}, AUD_SPKR_VOL, {3}},
        {{"send", "AUD_FILTER_SRC", "2", "-1"}, AUD_FILTER_SRC, {2, 0xFFFFFFFF}},
        {{"send", "AUD_CLEAR_ROUTE"}, AUD_CLEAR_ROUTE, {}},
        {{"--cpu", "3", "send", "AUD_TS_SCALE", "3", "0x80000000"}, AUD_TS_SCALE, {3, 0x80000000u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result r = run(c.args);
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<Bytes> sent = atService->of(kAudio | c.code);
        ASSERT_EQ(1u, sent.size());
        // The source is the processor given with --cpu, or PARAM_DSP when the option is absent.
        const uint8_t src = c.args[0] == "--cpu" ? 3 : PARAM_DSP;
        EXPECT_EQ(make_bus_message(src, simbus::serviceCpu(), kAudio | c.code, c.payload), sent.back());
    }
    // Applied by the time audioctl returned.
    EXPECT_EQ(5u, reg(RegisterBank::sumGain(1)));
    // Read without waiting, because audioctl may return only after the service has acted. The
    // volume 3 sent above shows up in bits 8 to 12 of the register.
    EXPECT_EQ(3u, (reg("kavoac97/mstr_vol") >> 8) & 0x1F);
}

TEST_F(AudioctlTest, MistypedCommandsAndWordsAreRefusedAndNothingIsSent)
{
    // Each command line has one mistake, and `says` is the part of the message that has to name
    // it: unknown or misspelt commands, values out of range or not numbers, wrong payload lengths,
    // then bad options of the other commands.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"send", "AUD_SPKR_VOLL", "4"}, "did you mean AUD_SPKR_VOL?"},
        {{"send", "aud_spkr_vol", "4"}, "did you mean AUD_SPKR_VOL?"},
        {{"send", "speaker", "4"}, "unknown command 'speaker'"},
        {{"send", "0x123456"}, "unknown command '0x123456'"},
        {{"send", "AUD_SPKR_VOL", "40"}, "VOLUME 40 is out of range (0..31)"},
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
        // Status 2 stands for a command line that audioctl refuses itself; failures met while
        // carrying out a proper one give 1, as the tests below expect.
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    }
    // The bus has to be idle before the counts are taken, or a message still on its way would be
    // missed. Both counts come before the --force run, which does connect and send.
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    EXPECT_EQ(0u, server->stats().accepted) << "audioctl connected for a command it refused";
    EXPECT_EQ(0u, atService->count());

    // Unless told to send it as it stands.
    const Result r = run({"send", "--force", "0x123456", "7"});
    EXPECT_EQ(0, r.status) << r.err;
    // The number given on the command line is the code alone; audioctl adds the system byte.
    EXPECT_EQ(1u, atService->of(kAudio | 0x123456).size());
}

TEST_F(AudioctlTest, RegistersAndTheReportGoThroughTheSimulator)
{
    Result r = run({"set", "mstr_vol", "0x1234"});
    ASSERT_EQ(0, r.status) << r.err;
    // Looks at the register file itself, so the set is checked without relying on audioctl's own
    // reading of it.
    EXPECT_EQ(0x1234u, reg("kavoac97/mstr_vol"));
    r = run({"reg", "kavoac97/mstr_vol"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("kavoac97/mstr_vol 0x1234\n", r.out);
    r = run({"report"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("the TDM report\n", r.out);

    // The simulator's refusal is the user's error message.
    r = run({"reg", "nonesuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no register 'nonesuch'")) << r.err;
    // Nothing on standard output, so a caller that captures the value cannot take the error text
    // for one.
    EXPECT_EQ("", r.out);
}

TEST_F(AudioctlTest, TheSocketComesFromTheOptionOrTheEnvironment)
{
    // Without either, the default socket in the user's runtime directory.
    const std::string runtime = file("runtime");
    // A runtime directory of the test's own keeps a simulator the user may have running out of the
    // picture. Child has already removed an inherited AUDIO_SIM_SOCKET.
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    const std::vector<std::string> runtimeEnv = {"XDG_RUNTIME_DIR=" + runtime};
    // Run before a server exists at the default place: the failure has to name both the variable
    // and the path that was tried.
    Result r = run({"report"}, runtimeEnv, false);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("AUDIO_SIM_SOCKET")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(runtime + "/audio-sim.sock")) << r.err;
    {
        BusSocketServer atDefault(runtime + "/audio-sim.sock",
                                  [this](const std::string& request) { return answer(request); });
        r = run({"report"}, runtimeEnv, false);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("the TDM report\n", r.out);
    }

    r = run({"report"}, {"AUDIO_SIM_SOCKET=" + socketPath}, false);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("the TDM report\n", r.out);

    // The variable names a socket that works and the option one that does not exist, so the
    // failure shows that the option wins.
    r = run({"--socket", file("nothing-here"), "report"}, {"AUDIO_SIM_SOCKET=" + socketPath}, false);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot connect")) << r.err;
}

#if AUDIO_HAVE_SNDFILE

// The payload of a bus message as words. The first four words are the header, so a message of 28
// bytes yields words 4, 5 and 6; an incomplete word at the end is left out.
std::vector<uint32_t> payloadOf(const Bytes& m)
{
    std::vector<uint32_t> words;
    for (size_t k = 4; 4 * k + 4 <= m.size(); ++k)
        words.push_back(message_word(m, k));
    return words;
}

// Multiplying by an odd constant modulo 2^32 never repeats within a call, and the xor with `seed`
// keeps that. A lost, doubled or swapped sample therefore shows up in a comparison.
std::vector<uint32_t> distinctSamples(size_t n, uint32_t seed)
{
    std::vector<uint32_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = uint32_t((i + 1) * 0x9E3779B1u) ^ seed; // negative ones among them
    return s;
}

TEST_F(AudioctlTest, CaptureWritesTheRoutesSamplesAndRemovesTheRoute)
{
    // Both ways of giving the length; 0.01 s at 48000 samples a second is 480.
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
        // Frames sent before audioctl's route has joined the group would reach nobody, and the
        // capture would then wait for samples that had already gone by.
        ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs)) << "the route never registered";

        std::vector<uint32_t> fed;
        // Whole frames are sent until at least c.samples have gone out, so the last one may carry
        // more than was asked for. The frame number is the seed, which makes the frames differ
        // from each other.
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
        // The exact count shows that audioctl cuts off what the last frame carried beyond the
        // requested length.
        ASSERT_EQ(c.samples, got.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(int32_t(fed[i]), got[i]) << "sample " << i;

        // The route was opened to audioctl's own processor, and is gone once audioctl is.
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
        const std::vector<Bytes> routes = atService->of(kAudio | AUD_OUTPUT_ROUTE);
        // The recorder keeps the messages of earlier rounds: each round adds one that opens the
        // route and one that removes it, which makes 2 after the first and 4 after the second.
        ASSERT_EQ(size_t(2 * round), routes.size());
        // The first word has the receiving processor in its top byte and the channel in its
        // lowest. Bit 8 is set in the message that opens the route and clear in the one that
        // removes it; the rest of the two is equal.
        const uint32_t word0 = uint32_t(PARAM_DSP) << 24 | 1u << 16 | 7u;
        // Samples per packet in the upper half, then the timeslot: 384 and 12 give 0x01800C00. No
        // --length was given, so 384 is audioctl's default.
        const uint32_t word1 = 384u << 16 | 12u << 8;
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
        // An hour of audio that is never sent, so only the signal can end this capture.
        Child child(audioctl({"capture", "--slot", "20", "--seconds", "3600", "-o", wav}), instrument->dir.path());
        ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
        child.signal(SIGINT);
        const Result r = child.wait();
        // 130 is 128 + SIGINT, and Result gives the same number for a child killed outright. The
        // removed route and the readable file are what tell an orderly end from that.
        EXPECT_EQ(130, r.status) << r.err;
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
        std::vector<int32_t> got;
        EXPECT_TRUE(read_wav_file(wav, &got)) << "the file is not closed properly";
    }
    // No packet comes.
    {
        const Result r =
            run({"--timeout", "100", "capture", "--slot", "20", "--samples", "10", "-o", file("none.wav")});
        // With no frame sent, the capture has to give up after its 100 ms instead of waiting on,
        // and this failure must remove the route as well.
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("no packet of timeslot 20 within 100 ms")) << r.err;
        EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
    }
    // Two captures, each with one message to open its route and one to remove it.
    EXPECT_EQ(4u, atService->of(kAudio | AUD_OUTPUT_ROUTE).size());
}

TEST_F(AudioctlTest, PlaySendsTheFileIntoTheChannelBlockByBlock)
{
    const std::vector<uint32_t> samples = distinctSamples(1000, 0x5A5A5A5Au);
    const std::string wav = file("play.wav");
    std::string error;
    // The conversion keeps the bit patterns, so samples above 0x7FFFFFFF become negative ones in
    // the file and come back unchanged as words.
    std::vector<int32_t> asInts(samples.begin(), samples.end());
    ASSERT_TRUE(write_wav_file(wav, asInts.data(), asInts.size(), &error)) << error;

    const Result r = run({"play", wav, "--channel", "9", "--route", "1"});
    ASSERT_EQ(0, r.status) << r.err;

    const std::vector<Bytes> routes = atService->of(kAudio | AUD_INPUT_ROUTE);
    ASSERT_EQ(1u, routes.size());
    // One word, 0x00010109: the route number in bits 16 and up, the flag that opens it in bit 8
    // and the channel in the low byte.
    EXPECT_EQ(std::vector<uint32_t>{1u << 16 | 1u << 8 | 9u}, payloadOf(routes[0]));

    // Blocks of 384 samples, the last one shorter, each an AUD_DATA message of channel 9 ...
    const std::vector<Bytes> blocks = atService->of(kAudio | AUD_DATA);
    ASSERT_EQ(3u, blocks.size());
    // 1000 samples are two full blocks of 384 and a rest of 232.
    const size_t sizes[] = {384, 384, 232};
    for (size_t b = 0; b < 3; ++b) {
        AudioPacket p;
        ASSERT_TRUE(parse_audio_packet(blocks[b], p));
        EXPECT_EQ(PARAM_DSP, p.src);
        EXPECT_EQ(simbus::serviceCpu(), p.dst);
        EXPECT_EQ(9, p.chan);
        EXPECT_EQ(48000u, p.sampleRate);
        EXPECT_EQ(sizes[b], size_t(p.len));
        // The length counts words: four of header, five that describe the audio, then one per
        // sample, so 393 for a full block and 241 for the last.
        EXPECT_EQ(9 + sizes[b], size_t(p.length));
    }
    // ... which input route 1 passed to the driver sample for sample, big-endian as the bus carries them.
    constexpr int kRoute1 = FpgaDriver::kFirstRouteProtocol + 1;
    // The datagrams may still be on their way when audioctl has returned, so they are waited for
    // before they are read.
    ASSERT_TRUE(instrument->driver.waitForDatagrams(kRoute1, 3, kWaitMs));
    // Joined into one run of bytes, so that the comparison is about the samples and their order,
    // not about where one datagram ends.
    Bytes driverGot;
    for (const FpgaDriver::Datagram& d : instrument->driver.datagrams(kRoute1))
        driverGot.insert(driverGot.end(), d.bytes.begin(), d.bytes.end());
    // The bytes are laid out by shifting, most significant first, which gives the same result on a
    // host of either byte order: 0x01020304 becomes 01 02 03 04.
    Bytes expected;
    for (uint32_t s : samples)
        for (int shift = 24; shift >= 0; shift -= 8)
            expected.push_back(uint8_t(s >> shift));
    EXPECT_EQ(expected, driverGot);
}

#endif // AUDIO_HAVE_SNDFILE

TEST_F(AudioctlTest, StreamShowsEachPacketOfTheRoute)
{
    const uint32_t group = instrument->driver.groupForSlot(3);
    Child child(audioctl({"--cpu", "3", "stream", "--slot", "3", "--channel", "9", "--length", "4", "--count", "2",
                          "--show", "3"}),
                instrument->dir.path());
    // The frame below is sent only once, so the route must be registered before it goes out.
    ASSERT_TRUE(instrument->driver.waitForMembers(24, group, 1, kWaitMs));
    // One frame of 8 samples at --length 4 makes exactly the two packets that --count asks for.
    // 0xFFFFFFFF is the fourth sample and stays hidden behind the "..." because --show is 3.
    ASSERT_EQ(1u, instrument->driver.sendFrame(group, 3, 1000, {1, 2, 3, 0xFFFFFFFF, 5, 6, 7, 8}));
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    // Packets go to the processor audioctl is an endpoint of; the second one is stamped 4 samples on.
    std::istringstream lines(r.out);
    std::string line;
    // Length 13 is nine words before the samples plus four samples. The second packet is stamped
    // 5166, which is 4166 time units after the first.
    const char* expected[] = {
        "dst 3 length 13 cmd 0x0a040001 | rate 48000 chan 9 slot 3 len 4 format 0x000000 max 0 time 1000 | 1 2 3 ...",
        "dst 3 length 13 cmd 0x0a040001 | rate 48000 chan 9 slot 3 len 4 format 0x000000 max 0 time 5166 | 5 6 7 ...",
    };
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(std::getline(lines, line)) << r.out;
        // The line must begin with its number; the source that follows is left unchecked, and the
        // rest is compared from "dst" on.
        EXPECT_EQ(0u, line.find("#" + std::to_string(k + 1) + " src ")) << line;
        EXPECT_NE(std::string::npos, line.find(expected[k])) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << "more than --count packets: " << line;
    EXPECT_TRUE(instrument->driver.waitForNoMembers(24, group, kWaitMs));
}

// A server that plays the simulator's part by hand, so that the stream has exactly the holes a test
// wants: it accepts the hello, answers every request, and once the route is opened sends the packets
// and notices of `script` in order.
class ScriptedServer {
public:
    // The socket is bound and listening before the constructor returns, so a client started right
    // after it can connect even if the thread has not run yet.
    ScriptedServer(const std::string& path, std::vector<Bytes> script) : script_(std::move(script))
    {
        // SOCK_SEQPACKET keeps packet boundaries: each send() below arrives as one packet, and
        // each recv() takes exactly one.
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left out of the copy, so sun_path always
        // ends in a zero.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        // Waits for serve() to end, which happens when the client hangs up or a poll runs out
        // after kWaitMs. The listener is closed only afterwards because the thread may still be
        // using it.
        thread_.join();
        ::close(listener_);
    }

private:
    // A packet is a tag of four characters followed by its body; `tag` must therefore have at
    // least four.
    static Bytes tagged(const char* tag, const Bytes& body)
    {
        Bytes p(tag, tag + 4);
        p.insert(p.end(), body.begin(), body.end());
        return p;
    }
    void serve()
    {
        // accept4() alone would block for good if the client never came, and the destructor's join
        // with it.
        pollfd l{listener_, POLLIN, 0};
        if (::poll(&l, 1, kWaitMs) != 1)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // As large as a packet may be, since recv() discards whatever part of a packet does not
        // fit.
        Bytes in(bussocket::kMaxPacketBytes);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1)
                break;
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0)
                break;
            // Stays empty for bus messages, which get no direct answer; only the hello and
            // requests do.
            Bytes out;
            if (bussocket::hasTag(in.data(), size_t(n), bussocket::kHello))
                out = tagged(bussocket::kAccepted, {bussocket::kVersion, in[5], HOST, 0});
            else if (bussocket::hasTag(in.data(), size_t(n), bussocket::kRequest))
                out = tagged(bussocket::kReply, {});
            // MSG_NOSIGNAL turns writing to a client that has gone into an error; otherwise
            // SIGPIPE would end the whole test program.
            if (!out.empty())
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            // Behind the 4-byte tag, word 3 of the message is the command. Its byte 18 holds bits
            // 8 to 15 of the first payload word, which is 1 when a route is opened and 0 when it
            // is removed, so the removal does not play the script again. The 32 bytes are the
            // header and the four payload words.
            const bool opensRoute = n >= 4 + 32 && message_word(Bytes(in.begin() + 4, in.begin() + n), 3) ==
                                                       (kAudio | AUD_OUTPUT_ROUTE) && in[4 + 18] != 0;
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
        // The second word packs channel 9, timeslot 3 and the sample count, and the fifth is the
        // time stamp. After those five words come `len` samples, each with the value 7.
        std::vector<uint32_t> words = {48000, 9u << 24 | 3u << 16 | len, 0, 0, time};
        words.resize(words.size() + len, 7);
        return tagged(bussocket::kMessage, make_bus_message(HOST, 3, kAudio | AUD_DATA, words));
    }
    // The count goes into the last of four bytes, so `n` has to stay below 256.
    static Bytes lost(uint32_t n) { return tagged(bussocket::kLost, {0, 0, 0, uint8_t(n)}); }
};

#ifdef AUDIOCTL_PATH
TEST(AudioctlStream, ShowsWherePacketsWereLost)
{
    TempDir dir;
    const std::string socket = dir.path() + "/bus";
    // Packets of 4 samples: 4166 time units apart.
    ScriptedServer server(socket, {ScriptedServer::packet(1000, 4), ScriptedServer::lost(2),
                                   ScriptedServer::packet(1000 + 3 * 4167, 4),
                                   ScriptedServer::packet(1000 + 4 * 4167, 4),
                                   ScriptedServer::packet(1000 + 7 * 4167, 4)});
    std::vector<std::string> argv = commandFor(AUDIOCTL_PATH);
    // Processor, timeslot, channel and length match what ScriptedServer::packet() puts into its
    // packets.
    argv.insert(argv.end(), {"--socket", socket, "--cpu", "3", "stream", "--slot", "3", "--channel", "9", "--length",
                             "4", "--count", "4"});
    // Declared after the server and so destroyed before it: if the test ends early, the child is
    // killed first, and the server's thread sees the connection close.
    Child child(argv, dir.path());
    const Result r = child.wait();
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    const char* expected[] = {
        "#1 ", "LOST 2 packets before #2", "GAP before #2: time 13501 where 5166 was due, about 2 packets missing",
        "#2 ", "#3 ", "GAP before #4: time 30169 where 21834 was due, about 2 packets missing", "#4 ",
    };
    std::string line;
    // Each text must start the next line of the output, so the order is checked too: the notices
    // stand before the packet they precede.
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
    // Declared before the simulator's Child, so the directory outlives the process that has its
    // socket and output files in it.
    TempDir dir;
    const std::string socket = dir.path() + "/bus";
    std::vector<std::string> sim = commandFor(AUDIO_SIM_PATH);
    sim.insert(sim.end(), {"--listen", socket, "--live", "--quiet"});
    Child simulator(sim, dir.path());
    ASSERT_TRUE(simulator.started());
    // A started process is not yet a listening one, so connecting is tried until it works, each
    // time with a fresh client.
    ASSERT_TRUE(wait_until([&] {
        BusClient probe;
        return probe.connect(socket, PARAM_DSP, kWaitMs);
    }, kWaitMs)) << "audio-sim never listened on " << socket;

    auto audioctl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = commandFor(AUDIOCTL_PATH);
        argv.push_back("--socket");
        argv.push_back(socket);
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, dir.path());
        return child.wait();
    };
    // Sent and read back by separate audioctl processes, so the gain of 6 must have been kept by
    // the simulator in between.
    Result r = audioctl({"send", "AUD_SUMSLOT_GAIN", "2", "6"});
    ASSERT_EQ(0, r.status) << r.err;
    r = audioctl({"reg", RegisterBank::sumGain(2)});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0x0006")) << r.out;
    r = audioctl({"report"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("SumReg  2 : Gain: 0x6")) << r.out;
    r = audioctl({"send", "AUD_SUMSLOT_GAIN", "2", "9"});
    // A gain of 9 is turned down with the same status as the malformed command lines in the tests
    // above.
    EXPECT_EQ(2, r.status);

#if AUDIO_HAVE_SNDFILE
    // Slot 4 carries the function generator's tone.
    const std::string wav = dir.path() + "/tone.wav";
    // 960 samples are 20 ms at 48000 Hz. Nothing is fed by the test here; the running simulator
    // has to supply the packets.
    r = audioctl({"capture", "--slot", "4", "--samples", "960", "-o", wav});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<int32_t> got;
    ASSERT_TRUE(read_wav_file(wav, &got));
    ASSERT_EQ(960u, got.size());
    // A single sample other than 0 is enough; neither frequency nor level of the tone is checked.
    EXPECT_NE(std::vector<int32_t>(960, 0), got) << "silence where a tone should be";
#endif

    simulator.signal(SIGINT);
    r = simulator.wait();
    // An exit status of 0 shows that the simulator handled the signal and ended by itself; killed
    // by it, the status would be 130.
    EXPECT_EQ(0, r.status) << r.err;
    struct stat st;
    // lstat() looks at the name itself and fails once it is gone.
    EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "audio-sim left its socket behind";
}
#endif

#if defined(AUDIO_SIM_PATH)
// Counts the names that do not begin with a dot, which leaves out "." and ".." but hidden files as
// well. A directory that cannot be opened counts as empty.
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
        TempDir dir;
        const std::string tmp = dir.path() + "/tmp";
        ASSERT_EQ(0, ::mkdir(tmp.c_str(), 0700));
        const std::string socket = dir.path() + "/bus";
        std::vector<std::string> sim = commandFor(AUDIO_SIM_PATH);
        sim.insert(sim.end(), {"--listen", socket, "--live", "--quiet"});
        // With a temporary directory of its own, the counts below see nothing that other programs
        // create.
        Child simulator(sim, dir.path(), {"TMPDIR=" + tmp});
        ASSERT_TRUE(simulator.started());
        ASSERT_TRUE(wait_until([&] {
            BusClient probe;
            return probe.connect(socket, PARAM_DSP, kWaitMs);
        }, kWaitMs)) << "audio-sim never listened on " << socket;
        // Checked while the simulator runs: without it, the 0 at the end would also pass if the
        // instrument had been put somewhere else.
        EXPECT_EQ(1u, entriesOf(tmp)) << "no temporary instrument where it was looked for";
        simulator.signal(c.signal);
        const Result r = simulator.wait();
        // A signal that was not handled would show as 128 plus its number, 143 for SIGTERM for
        // example.
        EXPECT_EQ(0, r.status) << r.err;
        struct stat st;
        EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "audio-sim left its socket behind";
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
    // The shell sets the limit because posix_spawn offers no way to do so. With XFSZ ignored,
    // which exec passes on, a write beyond the limit fails with an error instead of killing the
    // process. Through exec the simulator takes over the shell's pid, so signals sent to the child
    // reach it directly.
    std::string command = "ulimit -f 64 && trap '' XFSZ && exec";
    // Single quotes keep spaces in a path together; a path that itself contains a single quote
    // would end the quoting early.
    for (const std::string& part : commandFor(AUDIO_SIM_PATH))
        command += " '" + part + "'";
    command += " --listen '" + socket + "' --live --quiet --wav-speaker '" + wav + "'";
    Child simulator({"/bin/sh", "-c", command}, dir.path());
    ASSERT_TRUE(simulator.started());
    ASSERT_TRUE(wait_until([&] {
        BusClient probe;
        return probe.connect(socket, PARAM_DSP, kWaitMs);
    }, kWaitMs)) << "audio-sim never listened on " << socket;
    // Standard error goes to a file, which is read again on each try while the simulator is still
    // running.
    ASSERT_TRUE(wait_until([&] { return simulator.err().find("writing a codec output failed") != std::string::npos; },
                           kWaitMs))
        << "nothing said while it runs: " << simulator.err();
    EXPECT_NE(std::string::npos, simulator.err().find(wav)) << simulator.err();
    // A new connection, made after the failure was reported, shows that the simulator still
    // accepts clients.
    BusClient still;
    EXPECT_TRUE(still.connect(socket, PARAM_DSP, kWaitMs)) << "the simulator stopped serving: " << still.error();
    still.close();
    simulator.signal(SIGTERM);
    const Result r = simulator.wait();
    // The stop itself is orderly, and SIGTERM alone would give 0 as in the test above; the 1 comes
    // from the failed speaker file, which must not be forgotten by the end.
    EXPECT_EQ(1, r.status) << r.err;
}
#endif
#endif

} // namespace
