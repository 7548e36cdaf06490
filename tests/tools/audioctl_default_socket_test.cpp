// Every family of audioctl's subcommands as a person runs them: `audio-sim --listen` without a path,
// audioctl without --socket, both finding the default socket in the user's runtime directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio_state.h"
#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "running_sim.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using testkit::Child;
using testkit::command_for;
using testkit::read_file;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 20000; // a safety net only

// The search is for exact bytes, case and spaces included, so the "→" in the expected texts
// matches only if it is encoded alike here and in the program's output. An empty part is found in
// any text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// With nobody at the default socket, every subcommand that talks to a simulator looks for it there and
// says where it looked, before anything else happens.
TEST(AudioctlAtTheDefaultSocket, EverySubcommandLooksThereAndSaysSoWhenNobodyIsThere)
{
    // A fresh directory stands in for the user's runtime directory, so a simulator already running
    // on the developer's machine cannot answer these calls.
    TempDir runtime;
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path()};
    const std::string saved = runtime.path() + "/saved.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can read it. With a real state document there, restore has no bad file
    // to complain about instead of the missing simulator.
    std::ofstream(saved) << state_document(AudioState(), true);
    // Each entry is a complete command line, so that a failure comes from the missing simulator
    // and not from missing arguments.
    std::vector<std::vector<std::string>> cases = {
        {"send", "AUD_SPKR_VOL", "3"},
        {"report"},
        {"reg", "mstr_vol"},
        {"regs"},
        {"set", "mstr_vol", "0x0400"},
        {"stream", "--slot", "4"},
        {"state"},
        {"state", "--json"},
        {"save", runtime.path() + "/lab.json"},
        {"restore", saved},
        {"graph", "-o", runtime.path() + "/routing.dot"},
        {"monitor", "--count", "1"},
        {"top", "--count", "1"},
    };
#if AUDIO_HAVE_SNDFILE
    const std::string wav = runtime.path() + "/in.wav";
    const std::vector<int32_t> samples(480, 1 << 20);
    // play gets a readable input file for the same reason as restore; without one it could fail
    // over the file first.
    ASSERT_TRUE(write_wav_file(wav, samples.data(), samples.size()));
    cases.push_back({"capture", "--slot", "4", "--samples", "10", "-o", runtime.path() + "/x.wav"});
    cases.push_back({"play", "--channel", "3", wav});
#endif
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = command_for(AUDIOCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = Child(argv, runtime.path(), env).wait();
        EXPECT_EQ(1, r.status) << r.err;
        // The full path is compared, which shows that the directory came from XDG_RUNTIME_DIR and
        // the file name from audioctl's own default.
        EXPECT_TRUE(has(r.err, "audioctl: no simulator at " + runtime.path() + "/audio-sim.sock")) << r.err;
        EXPECT_TRUE(has(r.err, "start audio-sim --listen")) << r.err;
    }
}

// send, commands, report, reg, regs, set.
TEST(AudioctlAtTheDefaultSocket, CommandsAndRegisters)
{
    RunningSim sim(RunningSim::AtDefaultSocket{});
    ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;
    // The simulator tells its user that audioctl needs no more than its name.
    ASSERT_TRUE(wait_until([&] { return has(sim.sim->outputSoFar(), "(clients: audioctl)"); }, kWaitMs))
        << sim.sim->outputSoFar();

    // Block 2 gets gain 6, hence 0x0000 → 0x0006. Each audioctl call is its own process, so the
    // report and reg calls below can find the 6 only in the simulator's state.
    Result r = sim.audioctl({"send", "AUD_SUMSLOT_GAIN", "2", "6"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "sum_s2/gain 0x0000 → 0x0006: summing block 2 gain 6")) << r.out;
    r = sim.audioctl({"report"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "SumReg  2 : Gain: 0x6")) << r.out;
    r = sim.audioctl({"reg", "sum_s2/gain"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "0x0006")) << r.out;
    // The old value 0x8000 in the expected text is the one a newly started simulator holds, so
    // nothing before this line may change mstr_vol.
    r = sim.audioctl({"set", "mstr_vol", "0x0400"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "mstr_vol 0x8000 → 0x0400")) << r.out;
    r = sim.audioctl({"regs"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "mstr_vol")) << r.out;
    r = sim.audioctl({"commands"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "AUD_SUMSLOT_GAIN")) << r.out;

    // A program ended by a signal reports 128 plus its number: SIGINT is 2, so 130.
    r = sim.stop(SIGINT);
    EXPECT_EQ(130, r.status) << r.err;
    struct stat st;
    // lstat does not follow links, so even a dangling link left at the path would count as
    // something left behind. A nonzero result means that the name is gone.
    EXPECT_NE(0, ::lstat(sim.socket.c_str(), &st)) << "audio-sim left the default socket behind";
}

// stream, capture, play.
TEST(AudioctlAtTheDefaultSocket, Routes)
{
    RunningSim sim(RunningSim::AtDefaultSocket{}, {"--live", "--tone", "4:1000:0.5"});
    ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;

    Result r = sim.audioctl({"stream", "--slot", "4", "--count", "2", "--show", "1"});
    ASSERT_EQ(0, r.status) << r.err;
    // Position 0 means that the output begins with packet 1, with no heading before it; packet 2
    // must then start a line of its own.
    EXPECT_EQ(0u, r.out.find("#1 ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n#2 ")) << r.out;

#if AUDIO_HAVE_SNDFILE
    const std::string tone = sim.dir.path() + "/tone.wav";
    // The tone is set up on slot 4, the slot captured here. The file is also the input of the play
    // call below, so this step must come first.
    r = sim.audioctl({"capture", "--slot", "4", "--samples", "960", "-o", tone});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<int32_t> got;
    ASSERT_TRUE(read_wav_file(tone, &got));
    EXPECT_EQ(960u, got.size());
    // One nonzero sample is enough to pass. A vector of another length would differ from the zeros
    // too, which is why the size is checked separately above.
    EXPECT_NE(std::vector<int32_t>(960, 0), got) << "silence where a tone should be";

    r = sim.audioctl({"play", "--channel", "3", "--route", "1", tone});
    ASSERT_EQ(0, r.status) << r.err;
    // 960 samples in 0.020 s corresponds to 48000 samples a second.
    EXPECT_TRUE(has(r.out, tone + ": 960 samples (0.020 s) played into channel 3")) << r.out;
#endif
    // stop() without an argument ends the simulator with SIGTERM, signal 15, and 128 + 15 is 143.
    EXPECT_EQ(143, sim.stop().status);
}

// state, save, restore, graph, monitor, top: the README's own `audioctl state` and
// `audioctl save lab.json`.
TEST(AudioctlAtTheDefaultSocket, TheWholeState)
{
    RunningSim sim(RunningSim::AtDefaultSocket{});
    ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;
    ASSERT_EQ(0, sim.audioctl({"send", "AUD_SUMSLOT_ADD", "1", "22"}).status);

    Result r = sim.audioctl({"state"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "members: 22 (FILTER7_TIMESLOT)")) << r.out;
    const std::string lab = sim.dir.path() + "/lab.json";
    r = sim.audioctl({"save", lab});
    ASSERT_EQ(0, r.status) << r.err;
    const nlohmann::json saved = nlohmann::json::parse(read_file(lab));
    EXPECT_EQ(22, saved["summing"][1]["members"][0]["timeslot"]) << saved.dump();

    // Block 1 is emptied first, so the comparison after the restore can hold only if restore
    // really puts timeslot 22 back.
    ASSERT_EQ(0, sim.audioctl({"send", "AUD_SUMSLOT_CLR", "1"}).status);
    r = sim.audioctl({"restore", lab});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "restored " + lab)) << r.out;
    r = sim.audioctl({"state", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    // The whole summing array is compared, so a restore that disturbed another block would show as
    // well.
    EXPECT_EQ(saved["summing"], nlohmann::json::parse(r.out)["summing"]);

    const std::string dot = sim.dir.path() + "/routing.dot";
    r = sim.audioctl({"graph", "-o", dot});
    ASSERT_EQ(0, r.status) << r.err;
    // Timeslot 22 was added to summing block 1, whose output is timeslot 37, so the graph draws
    // that membership as an edge from t22 to t37.
    EXPECT_TRUE(has(read_file(dot), "t22 -> t37;")) << read_file(dot);

    // The monitor shows what other clients send once it looks: commands go until it has shown one.
    Child monitor(sim.audioctlCommand({"monitor", "--count", "1", "--interval", "20"}), sim.dir.path(),
                  sim.environment());
    ASSERT_TRUE(monitor.started());
    ASSERT_TRUE(wait_until(
        [&] {
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
            // return a bool. A failed send is recorded and the polling goes on.
            EXPECT_EQ(0, sim.audioctl({"--cpu", "3", "send", "AUD_TS_SCALE", "3", "1"}).status);
            return has(monitor.outputSoFar(), "AUD_TS_SCALE");
        },
        kWaitMs));
    // No signal is needed: with --count 1 the monitor exits by itself after the command it has
    // shown.
    r = monitor.wait();
    EXPECT_EQ(0, r.status) << r.err;

    r = sim.audioctl({"top", "--count", "1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "output routes")) << r.out;
    EXPECT_EQ(130, sim.stop(SIGINT).status);
}

// A monitor whose simulator goes away says so, once, in a person's words (not "send: Broken pipe").
TEST(AudioctlAtTheDefaultSocket, AMonitorWhoseSimulatorStopsSaysSo)
{
    RunningSim sim(RunningSim::AtDefaultSocket{});
    ASSERT_TRUE(sim.listening()) << "audio-sim never listened on " << sim.socket;
    // Without --count this monitor has no end of its own, so its exit below can be put down to the
    // lost connection.
    Child monitor(sim.audioctlCommand({"monitor", "--interval", "20"}), sim.dir.path(), sim.environment());
    ASSERT_TRUE(monitor.started());
    // Looking already: it has shown a command sent after it came.
    ASSERT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(0, sim.audioctl({"--cpu", "3", "send", "AUD_TS_SCALE", "3", "1"}).status);
            return has(monitor.outputSoFar(), "AUD_TS_SCALE");
        },
        kWaitMs));
    EXPECT_EQ(143, sim.stop().status);
    const Result r = monitor.wait();
    EXPECT_EQ(1, r.status) << r.err;
    // Equality, not a search: a second message or a raw system error beside this line would fail
    // the test.
    EXPECT_EQ("audioctl: the simulator stopped (it closed the connection)\n", r.err);
}

#endif

} // namespace
