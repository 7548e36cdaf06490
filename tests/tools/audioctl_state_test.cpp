// audioctl's state, save, restore and graph as people run them: real audio-sim processes on real
// sockets, audioctl as a child process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_state.h"
#include "bus_client.h"
#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "running_sim.h"

extern char** environ;

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH)

using Json = nlohmann::json;
constexpr int kWaitMs = 20000; // a safety net only

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

using testkit::Child;
using testkit::command_for;
using testkit::Result;
using testkit::RunningSim;

TEST(AudioctlState, SaveRestoreIntoAFreshSimulatorSaveAgainGivesEqualFiles)
{
    TempDir dir;
    RunningSim a, b;
    ASSERT_TRUE(a.listening());
    ASSERT_TRUE(b.listening());
    const std::vector<std::vector<std::string>> changes = {
        {"AUD_SPKR_VOL", "5"},
        {"AUD_SPKR_STATE", "1"},
        {"AUD_TS10_INPUT", "0"},
        {"AUD_FILTER_SRC", "7", "27"},
        {"AUD_SUMSLOT_ADD", "1", "22"},
        {"AUD_SUMSLOT_GAIN", "1", "2"},
        {"AUD_SPKR_TS", "37"},
        {"AUD_INPUT_ROUTE", "0x00020105"},
        // A route of timeslot 22 to processor 3 as channel 9: 96 samples a packet, one of every 2.
        {"AUD_OUTPUT_ROUTE", "0x03020109", "0x00601600", "0x42", "17"},
    };
    for (const auto& c : changes) {
        std::vector<std::string> args = {"send"};
        args.insert(args.end(), c.begin(), c.end());
        const Result r = a.audioctl(args);
        ASSERT_EQ(0, r.status) << c[0] << ": " << r.err;
    }
    const std::string first = dir.path() + "/first.json";
    const std::string second = dir.path() + "/second.json";
    Result r = a.audioctl({"save", first});
    ASSERT_EQ(0, r.status) << r.err;
    const Json saved = Json::parse(slurp(first));
    EXPECT_TRUE(saved["speaker"]["on"]);
    EXPECT_EQ(5, saved["speaker"]["volume"]);
    EXPECT_EQ("aux1", saved["ts10"]["input"]);
    EXPECT_EQ(27, saved["filters"][7]["source"]);
    EXPECT_EQ(5, saved["input_routes"][2]["channel"]);
    ASSERT_EQ(1u, saved["output_routes"].size());
    EXPECT_EQ((Json{{"node", 0},
                    {"entry", 0},
                    {"timeslot", 22},
                    {"processor", 3},
                    {"channel", 9},
                    {"length", 96},
                    {"decimation", 2},
                    {"typecode", 0x42},
                    {"scale", 17},
                    {"group", 1u << 22},
                    {"packets", 0}}),
              saved["output_routes"][0]);

    r = b.audioctl({"restore", "--routes", first});
    ASSERT_EQ(0, r.status) << r.err;
    r = b.audioctl({"save", second});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(slurp(first), slurp(second));

    // The page and the document of `state` say the same.
    r = b.audioctl({"state", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(saved["summing"], Json::parse(r.out)["summing"]);
    r = b.audioctl({"state"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  1 (timeslot 37)  gain 2  members: 22 (FILTER7_TIMESLOT)")) << r.out;

    r = b.audioctl({"graph", "-o", dir.path() + "/routing.dot"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string dot = slurp(dir.path() + "/routing.dot");
    for (const char* edge :
         {"    t27 -> t22;\n", "    t22 -> t37;\n", "    t37 -> speaker;\n", "    t22 -> route0_0;\n"})
        EXPECT_NE(std::string::npos, dot.find(edge)) << edge << dot;

    EXPECT_EQ(130, a.stop(SIGINT).status); // ended by Ctrl-C, cleanly
    EXPECT_EQ(130, b.stop(SIGINT).status); // ended by Ctrl-C, cleanly
}

// Restore sends only what changes the target: a fresh simulator's state restored into another fresh one
// (or into itself) leaves every register and the report as they were.
TEST(AudioctlState, ARoundTripIntoAFreshSimulatorChangesNoRegister)
{
    TempDir dir;
    RunningSim a, b;
    ASSERT_TRUE(a.listening());
    ASSERT_TRUE(b.listening());
    const std::string saved = dir.path() + "/fresh.json";
    ASSERT_EQ(0, a.audioctl({"save", saved}).status);
    const Result regsBefore = b.audioctl({"regs"});
    const Result reportBefore = b.audioctl({"report"});
    ASSERT_EQ(0, regsBefore.status) << regsBefore.err;

    Result r = b.audioctl({"restore", saved});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(": 0 commands sent")) << r.out;
    EXPECT_EQ(regsBefore.out, b.audioctl({"regs"}).out);
    EXPECT_EQ(reportBefore.out, b.audioctl({"report"}).out);
    EXPECT_EQ(a.audioctl({"regs"}).out, b.audioctl({"regs"}).out);

    // A changed one is brought back to the same state (the service's own commands may encode it in other
    // register bits than power-on did), and then restoring again sends nothing.
    ASSERT_EQ(0, b.audioctl({"send", "AUD_HOST_SPKR", "0"}).status);
    ASSERT_EQ(0, b.audioctl({"send", "AUD_SUMSLOT_ADD", "2", "4"}).status);
    r = b.audioctl({"restore", saved});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(a.audioctl({"state", "--json"}).out, b.audioctl({"state", "--json"}).out);
    r = b.audioctl({"restore", saved});
    EXPECT_NE(std::string::npos, r.out.find(": 0 commands sent")) << r.out;

    EXPECT_EQ(130, a.stop(SIGINT).status);
    EXPECT_EQ(130, b.stop(SIGINT).status);
}

// Restored routes are the instrument's state, not the restoring connection's: they outlive audioctl's
// exit, whatever processor they stream to, audioctl's own (5) included.
TEST(AudioctlState, RestoredRoutesOfAnyProcessorOutliveTheRestoringClient)
{
    TempDir dir;
    RunningSim a, b;
    ASSERT_TRUE(a.listening());
    ASSERT_TRUE(b.listening());
    const std::string fresh = dir.path() + "/fresh.json";
    ASSERT_EQ(0, a.audioctl({"save", fresh}).status);
    Json wanted = Json::parse(slurp(fresh));
    auto route = [](int node, int slot, int cpu, int chan) {
        return Json{{"node", node},    {"entry", 0},    {"timeslot", slot}, {"processor", cpu},
                    {"channel", chan}, {"length", 384}, {"decimation", 1},  {"typecode", 0},
                    {"scale", 0},      {"group", 0},    {"packets", 0}};
    };
    wanted["output_routes"] = Json::array({route(0, 15, 5, 1), route(1, 21, 3, 4)});
    const std::string planned = dir.path() + "/planned.json";
    std::ofstream(planned) << wanted.dump(2);

    Result r = a.audioctl({"restore", "--routes", planned});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string first = dir.path() + "/first.json";
    ASSERT_EQ(0, a.audioctl({"save", first}).status);
    const Json saved = Json::parse(slurp(first));
    ASSERT_EQ(2u, saved["output_routes"].size()) << "the restored routes did not last: " << saved["output_routes"];
    EXPECT_EQ(5, saved["output_routes"][0]["processor"]);
    EXPECT_EQ(3, saved["output_routes"][1]["processor"]);

    r = b.audioctl({"restore", "--routes", first});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string second = dir.path() + "/second.json";
    ASSERT_EQ(0, b.audioctl({"save", second}).status);
    EXPECT_EQ(slurp(first), slurp(second));

    // A client's own route still goes with it: a capture's, or one it opens with send.
    r = b.audioctl({"send", "AUD_OUTPUT_ROUTE", "0x05010108", "0x01801700", "0", "0"});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, b.audioctl({"save", second}).status);
    EXPECT_EQ(2u, Json::parse(slurp(second))["output_routes"].size()) << slurp(second);

    EXPECT_EQ(130, a.stop(SIGINT).status);
    EXPECT_EQ(130, b.stop(SIGINT).status);
}

TEST(AudioctlState, ADamagedFileIsRefusedWithItsKeyAndNothingIsSent)
{
    TempDir dir;
    RunningSim a;
    ASSERT_TRUE(a.listening());
    const std::string before = dir.path() + "/before.json";
    const std::string after = dir.path() + "/after.json";
    ASSERT_EQ(0, a.audioctl({"send", "AUD_SUMSLOT_ADD", "0", "4"}).status);
    Result r = a.audioctl({"save", before});
    ASSERT_EQ(0, r.status) << r.err;

    const struct {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"StringForNumber",
         [&] {
             Json j = Json::parse(slurp(before));
             j["summing"][0]["gain"] = "5";
             return j.dump();
         }(),
         "summing[0].gain: an integer is needed, not a string"},
        {"OtherVersion",
         [&] {
             Json j = Json::parse(slurp(before));
             j["version"] = 7;
             return j.dump();
         }(),
         "version: 7 is not a version"},
        {"NoJson", "speaker on", "no JSON document"},
        {"TooLarge", std::string(kMaxDocumentBytes + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/" + c.name + ".json";
        std::ofstream(file, std::ios::binary) << c.text;
        r = a.audioctl({"restore", file});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("nothing sent")) << r.err;
    }
    r = a.audioctl({"save", after});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(slurp(before), slurp(after)) << "a refused restore changed the state";

    // A dry run lists what a restore would send, and sends none of it.
    ASSERT_EQ(0, a.audioctl({"send", "AUD_SUMSLOT_CLR", "0"}).status);
    r = a.audioctl({"restore", "--dry-run", before});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("AUD_SPKR_STATE 0x0\nAUD_DEMOD_STATE 0x0\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nAUD_SUMSLOT_ADD 0x0 0x4\n")) << r.out;
    r = a.audioctl({"state", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Json::parse(r.out)["summing"][0]["members"].empty()) << "a dry run changed the state";
    EXPECT_EQ(130, a.stop(SIGINT).status); // ended by Ctrl-C, cleanly
}

// A save that cannot be written whole (here: past a file size limit, as on a full disk) leaves the
// previous save byte for byte as it was, leaves no temporary file beside it, and fails.
TEST(AudioctlState, AFailedSaveLeavesThePreviousFileAsItWasAndSaysSo)
{
    RunningSim a;
    ASSERT_TRUE(a.listening());
    const std::string good = a.dir.path() + "/good.json";
    Result r = a.audioctl({"save", good});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string before = slurp(good);
    ASSERT_GT(before.size(), 4096u) << "the document must not fit under the limit";
    ASSERT_EQ(0, a.audioctl({"send", "AUD_SPKR_VOL", "5"}).status);

    const std::string script = a.dir.path() + "/save.script";
    std::ofstream(script) << "AUD_SPKR_VOL 6\nsave " << good << "\n";
    const struct {
        const char* name;
        std::vector<std::string> command;
    } cases[] = {
        {"audioctl save", a.audioctlCommand({"save", good})},
        {"the simulator's save",
         [&] {
             std::vector<std::string> argv = testkit::command_for(AUDIO_SIM_PATH);
             argv.insert(argv.end(), {"--quiet", script});
             return argv;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 4 blocks of 1 KiB: the register files fit, the saved document does not.
        std::vector<std::string> limited = {"sh", "-c", "ulimit -f 4 && exec \"$@\"", "sh"};
        limited.insert(limited.end(), c.command.begin(), c.command.end());
        r = Child(limited, a.dir.path(), a.environment()).wait();
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("good.json: File too large (the file there is as it was)")) << r.err;
        EXPECT_EQ(before, slurp(good)) << "the previous save was damaged";
        std::vector<std::string> left;
        for (const std::string& name : names_in(a.dir.path()))
            if (name.find("good.json.") != std::string::npos)
                left.push_back(name);
        EXPECT_TRUE(left.empty()) << left.front();
    }
    EXPECT_EQ(130, a.stop(SIGINT).status); // ended by Ctrl-C, cleanly
}

// A monitor that falls behind by more than the simulator keeps (here: stopped while a flood passes)
// is told how much it missed and goes on showing what comes.
TEST(AudioctlState, AMonitorFarBehindReportsItsDropsAndGoesOn)
{
    RunningSim a;
    ASSERT_TRUE(a.listening());
    Child monitor(a.audioctlCommand({"monitor", "--interval", "20"}), a.dir.path(), a.environment());
    ASSERT_TRUE(wait_until(
        [&] {
            a.audioctl({"send", "--quiet", "AUD_SPKR_VOL", "3"});
            return monitor.outputSoFar().find("AUD_SPKR_VOL") != std::string::npos;
        },
        kWaitMs));
    ASSERT_EQ(0, kill(monitor.pid(), SIGSTOP));
    BusClient flood;
    ASSERT_TRUE(flood.connect(a.socket, PARAM_DSP, kWaitMs)) << flood.error();
    for (uint32_t i = 0; i < 9000; ++i)
        ASSERT_TRUE(flood.sendCommand(flood.serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_TS_SCALE, {3, i}));
    BusClient::Reply settled;
    ASSERT_TRUE(flood.request("settle", settled, kWaitMs) && settled.ok) << settled.text;
    ASSERT_EQ(0, kill(monitor.pid(), SIGCONT));

    ASSERT_TRUE(wait_until([&] { return monitor.err().find("events dropped") != std::string::npos; }, kWaitMs))
        << monitor.err();
    EXPECT_TRUE(wait_until(
        [&] {
            a.audioctl({"send", "--quiet", "AUD_DEMOD_LEV", "7"});
            return monitor.outputSoFar().find("AUD_DEMOD_LEV") != std::string::npos;
        },
        kWaitMs))
        << "the monitor did not go on: " << monitor.err();
    EXPECT_EQ(std::string::npos, monitor.err().find("no JSON")) << monitor.err();
    monitor.signal(SIGINT);
    EXPECT_EQ(130, monitor.waitAtMost(kWaitMs).status);
    EXPECT_EQ(130, a.stop(SIGINT).status); // ended by Ctrl-C, cleanly
}

TEST(AudioctlState, MonitorShowsTheCommandsOfOtherClientsAsTheyPassAndTopItsPage)
{
    TempDir dir;
    RunningSim a;
    ASSERT_TRUE(a.listening());
    Child monitor(a.audioctlCommand({"monitor", "--count", "2", "--interval", "20"}), dir.path());
    ASSERT_TRUE(monitor.started());
    // The monitor shows what passes once it is looking: commands go until it has shown two.
    int sent = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const Result r = a.audioctl({"--cpu", "3", "send", "AUD_TS_SCALE", "3", std::to_string(++sent)});
            EXPECT_EQ(0, r.status) << r.err;
            const std::string out = monitor.outputSoFar();
            return std::count(out.begin(), out.end(), '\n') >= 2;
        },
        kWaitMs));
    const Result r = monitor.wait();
    EXPECT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    int previous = 0;
    for (std::string line; std::getline(lines, line);) {
        // "12:00:00.123  3 -> 1  AUD_TS_SCALE 0x3 0x5"
        ASSERT_GT(line.size(), 14u) << line;
        EXPECT_EQ(':', line[2]) << line;
        EXPECT_EQ('.', line[8]) << line;
        const std::string prefix = "  3 -> 1  AUD_TS_SCALE 0x3 0x";
        ASSERT_EQ(prefix, line.substr(12, prefix.size())) << line;
        const int value = std::stoi(line.substr(12 + prefix.size()), nullptr, 16);
        EXPECT_GT(value, previous) << "shown out of order: " << r.out;
        previous = value;
    }

    // top, not on a terminal: one plain page a refresh.
    const Result top = a.audioctl({"top", "--count", "1"});
    EXPECT_EQ(0, top.status) << top.err;
    EXPECT_NE(std::string::npos, top.out.find("\n      2       28 none       0.0          0\n")) << top.out;
    EXPECT_EQ(std::string::npos, top.out.find('\033')) << "terminal codes where there is no terminal";
    EXPECT_EQ(130, a.stop(SIGINT).status); // ended by Ctrl-C, cleanly
}

// The threads of process `pid` now.
size_t threads_of(pid_t pid)
{
    size_t n = 0;
    for (const std::string& name : names_in("/proc/" + std::to_string(pid) + "/task"))
        n += name != "." && name != "..";
    return n;
}

// The monitor's taps on the bus (an endpoint with a delivery thread for each processor) are the
// simulator's only while a monitor runs: they end with the last one.
TEST(AudioctlState, AMonitorsTapsEndWhenTheLastMonitorExits)
{
    RunningSim a;
    ASSERT_TRUE(a.listening());
    const pid_t sim = a.sim->pid();
    // At most one more than without any client: the probe's connection may not have ended yet.
    const size_t before = threads_of(sim);
    constexpr size_t kTaps = FPGA_ZUV - HOST + 1;
    {
        Child first(a.audioctlCommand({"monitor", "--interval", "20"}), a.dir.path(), a.environment());
        Child second(a.audioctlCommand({"monitor", "--interval", "20"}), a.dir.path(), a.environment());
        ASSERT_TRUE(wait_until(
            [&] {
                a.audioctl({"send", "--quiet", "AUD_SPKR_VOL", "3"});
                return first.outputSoFar().find("AUD_SPKR_VOL") != std::string::npos &&
                    second.outputSoFar().find("AUD_SPKR_VOL") != std::string::npos;
            },
            kWaitMs));
        EXPECT_GE(threads_of(sim), before + kTaps);
        first.signal(SIGINT);
        EXPECT_EQ(130, first.waitAtMost(kWaitMs).status);
        // The other monitor still sees what passes.
        const size_t seen = second.outputSoFar().size();
        ASSERT_TRUE(wait_until(
            [&] {
                a.audioctl({"send", "--quiet", "AUD_DEMOD_LEV", "5"});
                return second.outputSoFar().find("AUD_DEMOD_LEV", seen) != std::string::npos;
            },
            kWaitMs))
            << "the taps ended with the first monitor";
        second.signal(SIGINT);
        EXPECT_EQ(130, second.waitAtMost(kWaitMs).status);
    }
    EXPECT_TRUE(wait_until([&] { return threads_of(sim) <= before; }, kWaitMs))
        << threads_of(sim) << " threads, " << before << " before the monitors";
    EXPECT_EQ(130, a.stop(SIGINT).status);
}

#endif

} // namespace
