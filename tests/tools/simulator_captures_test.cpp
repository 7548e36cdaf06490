// The captures the simulator writes for its clients: each ends with the connection that asked for it,
// and only so many run at once; past that a request is refused, saying why.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "child_process.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "running_sim.h"
#include "wav_file.h"

namespace {

#if defined(AUDIOCTL_PATH) && defined(AUDIO_SIM_PATH) && AUDIO_HAVE_SNDFILE

using testkit::Child;
using testkit::Result;
using testkit::RunningSim;

constexpr int kWaitMs = 20000; // a safety net only

// Whether the simulator's capture `id` has ended, asked as any client may ask.
bool capture_ended(const RunningSim& sim, int id)
{
    BusClient probe;
    BusClient::Reply reply;
    return probe.connect(sim.socket, PARAM_DSP, kWaitMs) &&
        probe.request("capture-status " + std::to_string(id), reply, kWaitMs) && reply.ok &&
        reply.text.find("\"done\":true") != std::string::npos;
}

long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

TEST(SimulatorCaptures, ACaptureEndsWhenTheClientThatAskedForItIsKilled)
{
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening());
    const std::string wav = sim.dir.path() + "/speaker.wav";
    Child capture(sim.audioctlCommand({"capture", "--from", "speaker", "-d", "30", "-o", wav}), sim.dir.path(),
                  sim.environment());
    ASSERT_TRUE(wait_until([&] { return file_size(wav) > 0; }, kWaitMs));
    capture.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, capture.wait().status);
    // The simulator's first capture, and its only one: it ends now, not after its 30 s.
    EXPECT_TRUE(wait_until([&] { return capture_ended(sim, 1); }, 10000)) << "the capture outlived its client";
    std::vector<int32_t> samples;
    EXPECT_TRUE(read_wav_file(wav, &samples)) << "the file was not finished";
    EXPECT_LT(samples.size(), size_t(30 * WavWriter::kSampleRateHz));
    const Result stopped = sim.stop(SIGTERM);
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

TEST(SimulatorCaptures, OnlySoManyRunAtOnceAndAllOfAClientEndWithIt)
{
    RunningSim sim({"--live"});
    ASSERT_TRUE(sim.listening());
    auto client = std::make_unique<BusClient>();
    ASSERT_TRUE(client->connect(sim.socket, PARAM_DSP, kWaitMs)) << client->error();
    const size_t limit = 8;
    auto ask = [&](size_t k, BusClient::Reply& reply) {
        const std::string path = sim.dir.path() + "/take" + std::to_string(k) + ".wav";
        // Ten hours each: only their client's end ends them.
        return client->request("capture-output speaker 1728000000 " + path, reply, kWaitMs);
    };
    for (size_t k = 0; k < limit; ++k) {
        BusClient::Reply reply;
        ASSERT_TRUE(ask(k, reply)) << client->error();
        EXPECT_TRUE(reply.ok) << k << ": " << reply.text;
    }
    BusClient::Reply refused;
    ASSERT_TRUE(ask(limit, refused)) << client->error();
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(std::string::npos, refused.text.find("too many captures at once: 8 are running")) << refused.text;
    EXPECT_EQ(-1, file_size(sim.dir.path() + "/take8.wav")) << "a refused capture made its file";

    client.reset(); // the connection ends: every capture it asked for ends with it
    for (int id = 1; id <= int(limit); ++id)
        EXPECT_TRUE(wait_until([&] { return capture_ended(sim, id); }, 10000)) << "capture " << id;
    BusClient again;
    ASSERT_TRUE(again.connect(sim.socket, PARAM_DSP, kWaitMs));
    BusClient::Reply reply;
    ASSERT_TRUE(again.request("capture-output speaker 48000 " + sim.dir.path() + "/after.wav", reply, kWaitMs));
    EXPECT_TRUE(reply.ok) << reply.text;
    const Result stopped = sim.stop(SIGTERM);
    EXPECT_EQ(143, stopped.status) << stopped.err;
}

#endif

} // namespace
