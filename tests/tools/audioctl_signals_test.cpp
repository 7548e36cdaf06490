// audioctl and stop signals when the simulator does not answer: every subcommand ends at once with 128
// plus the signal, whatever it was waiting for; a capture stopped by a hang-up finishes its file.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "running_sim.h"
#include "wav_file.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Child;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 20000; // a safety net only
// The behaviour under test is a bound: well under a second, asked for here generously (a sanitizer
// build's start and exit under load take seconds), yet far below the 30 s of a reply's wait.
constexpr int kEndsWithinMs = 10000;

std::string proc_field(pid_t pid, const char* file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The child has its handler for `sig` in place (under an emulator, the emulator's own are).
bool catches(pid_t pid, int sig)
{
    const std::string status = proc_field(pid, "status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

bool asleep(pid_t pid)
{
    const std::string stat = proc_field(pid, "stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// Asleep in the kernel waiting for the simulator's answer, as a person sees it hang before pressing Ctrl-C.
bool waits_for_answer(pid_t pid) { return asleep(pid) && proc_field(pid, "wchan").find("poll") != std::string::npos; }

struct Stop {
    const char* name;
    std::vector<std::string> args;
    int signal;
    int status;
};

// The simulator is stopped (SIGSTOP): it accepts connections in the kernel and answers nothing.
TEST(AudioctlSignals, EndsAtOnceWhileTheSimulatorDoesNotAnswer)
{
    RunningSim sim;
    ASSERT_TRUE(sim.listening());
    ASSERT_EQ(0, kill(sim.sim->pid(), SIGSTOP));
    const Stop cases[] = {
        {"report on Ctrl-C", {"report"}, SIGINT, 130},
        {"send on SIGTERM", {"send", "AUD_SPKR_VOL", "3"}, SIGTERM, 143},
        {"state on Ctrl-C", {"state"}, SIGINT, 130},
        {"top on a hang-up", {"top", "--count", "1"}, SIGHUP, 129},
    };
    for (const Stop& c : cases) {
        SCOPED_TRACE(c.name);
        Child client(sim.audioctlCommand(c.args), sim.dir.path(), sim.environment());
        ASSERT_TRUE(wait_until([&] { return catches(client.pid(), c.signal); }, kWaitMs));
        // Hanging, where the host lets that be seen (an emulator's threads may not show it). A signal
        // that comes while the program is still starting is no test of the wait, and ThreadSanitizer's
        // runtime, which defers handlers to its next intercepted call, was seen to lose one then.
        wait_until([&] { return waits_for_answer(client.pid()); }, kWaitMs);
        client.signal(c.signal);
        const Result r = client.waitAtMost(kEndsWithinMs);
        EXPECT_EQ(c.status, r.status) << r.err;
    }
    ASSERT_EQ(0, kill(sim.sim->pid(), SIGCONT));
    const Result stopped = sim.stop(SIGTERM);
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

#if AUDIO_HAVE_SNDFILE
// Asleep in the kernel waiting for room in its socket (in send() or in a poll for it), not between blocks.
bool waits_to_send(pid_t pid)
{
    const std::string wchan = proc_field(pid, "wchan");
    return asleep(pid) && wchan.find("nanosleep") == std::string::npos &&
        (wchan.find("sock_alloc_send") != std::string::npos || wchan.find("poll") != std::string::npos);
}

// play paces its blocks; once the simulator stops reading, its socket fills and it waits for room.
TEST(AudioctlSignals, PlayWaitingForRoomInItsSocketEndsOnASignal)
{
    RunningSim sim;
    ASSERT_TRUE(sim.listening());
    const std::string wav = sim.dir.path() + "/long.wav";
    const std::vector<int32_t> minute(60 * WavWriter::kSampleRateHz, 1 << 20);
    ASSERT_TRUE(write_wav_file(wav, minute.data(), minute.size()));
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Child play(sim.audioctlCommand({"play", wav, "--channel", "5", "--block", "5000", "--progress"}),
                   sim.dir.path(), sim.environment());
        // Playing: its first progress line is out.
        ASSERT_TRUE(wait_until([&] { return play.err().find(" s of ") != std::string::npos; }, kWaitMs)) << play.err();
        ASSERT_EQ(0, kill(sim.sim->pid(), SIGSTOP));
        // About a second of blocks fills the socket; the signal then finds play waiting to send (where
        // the host lets that be seen; otherwise wherever it is).
        wait_until([&] { return waits_to_send(play.pid()); }, kWaitMs);
        play.signal(sig);
        const Result r = play.waitAtMost(kEndsWithinMs);
        EXPECT_EQ(128 + sig, r.status) << r.err;
        ASSERT_EQ(0, kill(sim.sim->pid(), SIGCONT));
    }
    const Result stopped = sim.stop(SIGTERM);
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

// A hang-up is a stop like any other: the capture ends, and its file's header says what it holds.
TEST(AudioctlSignals, ACaptureStoppedByAHangUpFinishesItsFile)
{
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening());
    const std::string wav = sim.dir.path() + "/hangup.wav";
    Child capture(sim.audioctlCommand({"capture", "--slot", "4", "--seconds", "60", "-o", wav}), sim.dir.path(),
                  sim.environment());
    // More than the second of samples after which the header is brought up to date on its own.
    ASSERT_TRUE(wait_until(
        [&] {
            FILE* f = std::fopen(wav.c_str(), "rb");
            if (!f)
                return false;
            std::fseek(f, 0, SEEK_END);
            const long bytes = std::ftell(f);
            std::fclose(f);
            return bytes > 6 * WavWriter::kSampleRateHz;
        },
        kWaitMs));
    capture.signal(SIGHUP);
    const Result r = capture.waitAtMost(kWaitMs);
    EXPECT_EQ(129, r.status) << r.err;
    unsigned long long said = 0;
    const size_t colon = r.out.find(": ");
    ASSERT_NE(std::string::npos, colon) << r.out;
    ASSERT_EQ(1, std::sscanf(r.out.c_str() + colon + 2, "%llu samples", &said)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("interrupted")) << r.out;
    WavReader back;
    ASSERT_TRUE(back.open(wav)) << back.error();
    EXPECT_EQ(said, back.frames()) << "the header does not say what the file holds";
    FILE* f = std::fopen(wav.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::fseek(f, 0, SEEK_END);
    const unsigned long long bytes = (unsigned long long)std::ftell(f);
    std::fclose(f);
    EXPECT_LT(bytes - 4 * said, 100u) << "samples beyond what the header says";
    const Result stopped = sim.stop(SIGTERM);
    EXPECT_EQ(143, stopped.status) << stopped.err;
}
#endif

#endif

} // namespace
