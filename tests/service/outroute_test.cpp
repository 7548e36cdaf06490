// Output routes on their own, against the simulated FPGA audio driver and a bus client: channel
// registration and release, packet assembly (carry, stamps, pacing), deletion at any moment, bad frames
// and allocation-free streaming.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_watch.h"
#include "audio.h"
#include "fpga_driver.h"
#include "instrument_fixture.h"
#include "output_watch.h"
#include "packet_receiver.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000; // safety net only
constexpr uint8_t kClientCpu = PARAM_DSP;
constexpr uint8_t kSlot = 5;
constexpr uint8_t kForeignSlot = 6;
constexpr int kProto = FpgaDriver::kRegistrationProtocol;

// ---------------------------------------------------------------------------------------------------
// A bus client that keeps every AUD_DATA message it receives; packets() first lets the bus deliver
// what it holds.

using testkit::Packet;

class Client : public testkit::PacketReceiver {
public:
    explicit Client(uint8_t cpu) : PacketReceiver(cpu) {}

    std::vector<Packet> packets(int chan = -1)
    {
        simbus::waitIdle(kWaitMs);
        return PacketReceiver::packets(chan);
    }
};

const char kRegisterFailed[] = "outroute.cpp: Failed to register channel\n";
const char kReleaseFailed[] = "outroute.cpp: Failed to deregister channel\n";

OUTPUT_ROUTE Request(uint8_t slot, uint8_t channel, uint16_t length, uint8_t decimation = 1, int32_t scale = 0,
                     uint32_t typecode = 0xABCDEF)
{
    OUTPUT_ROUTE r;
    std::memset(&r, 0, sizeof r);
    r.cpuID = kClientCpu;
    r.decimation = decimation;
    r.enable = 1;
    r.channel = channel;
    r.length = length;
    r.timeslot = slot;
    r.typecode = typecode;
    r.scale = scale;
    return r;
}

// Sample i of frame k: unique across a test, so a packet's contents show where each sample came from.
uint32_t SampleOf(int frame, int i) { return uint32_t(frame) << 16 | uint32_t(i); }

std::vector<uint32_t> FrameSamples(int frame, int n)
{
    std::vector<uint32_t> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = SampleOf(frame, i);
    return s;
}

class OutRouteTest : public ::testing::Test {
protected:
    using Route = std::unique_ptr<OutputRoute>;

    Route open(const OUTPUT_ROUTE& req)
    {
        OUTPUT_ROUTE copy = req;
        return Route(new OutputRoute(&copy));
    }

    // Opens a route and waits until it has joined the group the driver gives its slot.
    Route openStreaming(const OUTPUT_ROUTE& req, size_t membersAfter = 1)
    {
        Route r = open(req);
        EXPECT_TRUE(driver.waitForMembers(kProto, driver.groupForSlot(req.timeslot), membersAfter, kWaitMs))
            << "the route never joined its group";
        return r;
    }

    // Port ids of the registration requests, in order.
    std::vector<FpgaDriver::Request> requestsOfType(uint8_t type)
    {
        std::vector<FpgaDriver::Request> out;
        for (const auto& r : driver.requests())
            if (r.type == type)
                out.push_back(r);
        return out;
    }

    Instrument instrument;
    FpgaDriver& driver = instrument.driver;
    Client client{kClientCpu};
};

// ---------------------------------------------------------------------------------------------------
// Registration and release

TEST_F(OutRouteTest, EachRouteRegistersWithAPortIdOfItsOwnAndReleasesWithIt)
{
    Route a = openStreaming(Request(kSlot, 1, 48), 1);
    Route b = openStreaming(Request(kSlot, 2, 48), 2);

    auto regs = requestsOfType(NL_REG_REQUEST);
    ASSERT_EQ(regs.size(), 2u);
    for (const auto& r : regs) {
        ASSERT_EQ(r.length, 16u);
        EXPECT_EQ(r.chan, kSlot);
        EXPECT_NE(r.pid, 0u);
        EXPECT_EQ(r.pid, r.port) << "the pid sent is the socket's own port id";
        uint32_t len, group;
        uint16_t resv;
        std::memcpy(&len, r.bytes.data(), 4);
        std::memcpy(&resv, r.bytes.data() + 6, 2);
        std::memcpy(&group, r.bytes.data() + 8, 4);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(resv, 0u);
        EXPECT_EQ(group, 0u);
    }
    EXPECT_NE(regs[0].pid, regs[1].pid);
    EXPECT_NE(regs[0].pid, uint32_t(getpid()));

    OutputWatch out(1);
    a.reset();
    b.reset();
    EXPECT_EQ(out.finish(), "");

    ASSERT_TRUE(driver.waitForRequests(4, kWaitMs));
    auto rels = requestsOfType(NL_DEREG_REQUEST);
    ASSERT_EQ(rels.size(), 2u);
    EXPECT_EQ(rels[0].pid, regs[0].pid);
    EXPECT_EQ(rels[1].pid, regs[1].pid);
    for (const auto& r : rels) {
        EXPECT_EQ(r.chan, kSlot);
        EXPECT_EQ(r.port, r.pid);
    }
    // Sockets closed: nothing is left in the group, and the ports are free again.
    EXPECT_TRUE(driver.members(kProto, 0xFFFFFFFFu).empty());
    EXPECT_TRUE(driver.channels().empty());
}

// Replies to a registration, and whether the route then streams and what it prints.
struct RegisterCase {
    const char* name;
    FpgaDriver::Answer answer;
    uint32_t streamGroup; // group the frames are sent to; 0: the route must not stream
    bool refusedText;
};

TEST_F(OutRouteTest, RegistrationRepliesOfEveryKind)
{
    const uint32_t g = 1u << 9;
    std::vector<uint8_t> strayRefusal(16, 0);
    strayRefusal[4] = NL_REG_REFUSED;
    const RegisterCase cases[] = {
        {"accepted with its own type", FpgaDriver::Answer::accept(g), g, false},
        {"type 0 is accepted", FpgaDriver::Answer::accept(g).withType(0), g, false},
        {"type 7 is accepted", FpgaDriver::Answer::accept(g).withType(7), g, false},
        {"every granted group is joined", FpgaDriver::Answer::accept(g | 1u << 20), 1u << 20, false},
        {"long reply cut to 16 bytes", FpgaDriver::Answer::accept(g).withLength(NL_FRAME_BYTES), g, false},
        {"refused", FpgaDriver::Answer::refused(), 0, true},
        {"accepted without a group", FpgaDriver::Answer::accept(0), 0, false},
        // Replies are not matched to requests: the first datagram is the answer.
        {"a stray refusal first", FpgaDriver::Answer::accept(g).after(strayRefusal), 0, true},
        // A failed receive counts as an accepted registration granting no group, and says so.
        {"the receive of the answer fails", FpgaDriver::Answer::failingReceive(ENOMEM), 0, true},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.name);
        driver.pushAnswer(NL_REG_REQUEST, c.answer);
        const size_t before = driver.requestCount();
        const size_t answered = driver.answeredCount();
        OutputWatch out(1);
        Route route = open(Request(kSlot, 3, 48));
        ASSERT_TRUE(driver.waitForAnswered(answered + 1, kWaitMs));
        if (c.refusedText) {
            ASSERT_TRUE(out.waitFor(kRegisterFailed));
        }
        if (c.streamGroup) {
            ASSERT_TRUE(driver.waitForMembers(kProto, c.streamGroup, 1, kWaitMs));
            const size_t had = client.count();
            ASSERT_EQ(driver.sendFrame(c.streamGroup, kSlot, 1234, FrameSamples(1, 48)), 1u);
            ASSERT_TRUE(client.waitFor(had + 1));
            EXPECT_EQ(client.packets().back().timestamp(), 1234u);
        }
        route.reset();
        EXPECT_EQ(out.finish(), c.refusedText ? kRegisterFailed : "");
        // Refused or not, the route releases its channel when it goes. (The release may have taken a
        // registration reply still on its way for its answer, so its request can come in a little later.)
        ASSERT_TRUE(driver.waitForRequests(before + 2, kWaitMs));
        auto reqs = driver.requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_EQ(reqs[before].type, NL_REG_REQUEST);
        EXPECT_EQ(reqs[before + 1].type, NL_DEREG_REQUEST);
        EXPECT_EQ(reqs[before + 1].pid, reqs[before].pid);
        EXPECT_TRUE(driver.members(kProto, 0xFFFFFFFFu).empty());
    }
}

TEST_F(OutRouteTest, RouteWithoutGroupReceivesNothingWhileItsNeighbourStreams)
{
    // The silent route (refused) and a streaming one share slot and client; only the latter sends.
    driver.pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::refused());
    OutputWatch out(1);
    Route silent = open(Request(kSlot, 1, 48));
    ASSERT_TRUE(out.waitFor(kRegisterFailed));
    Route streaming = openStreaming(Request(kSlot, 2, 48));
    const uint32_t g = driver.groupForSlot(kSlot);
    for (int k = 1; k <= 20; ++k)
        ASSERT_EQ(driver.sendFrame(g, kSlot, uint32_t(k * 100000), FrameSamples(k, 48)), 1u);
    ASSERT_TRUE(client.waitFor(20, 2));
    silent.reset();
    streaming.reset();
    EXPECT_EQ(out.finish(), kRegisterFailed);
    EXPECT_EQ(client.packets(1).size(), 0u);
    EXPECT_EQ(client.packets(2).size(), 20u);
}

struct ReleaseCase {
    const char* name;
    FpgaDriver::Answer answer;
    bool failureText;
};

TEST_F(OutRouteTest, ReleaseRepliesOfEveryKind)
{
    const std::vector<uint8_t> frame = FpgaDriver::frameBytes(FpgaDriver::Frame::of(kSlot, 1, FrameSamples(9, 48)));
    std::vector<uint8_t> shortDatagram(8, 0);
    shortDatagram[4] = NL_DEREG_REFUSED;
    const ReleaseCase cases[] = {
        {"accepted with its own type", FpgaDriver::Answer::accept(), false},
        {"type 0 is accepted", FpgaDriver::Answer::accept().withType(0), false},
        {"type 5 is accepted", FpgaDriver::Answer::accept().withType(5), false},
        {"refused", FpgaDriver::Answer::refused(), true},
        {"frames and other lengths before the reply are dropped",
         FpgaDriver::Answer::accept().after(frame).after(shortDatagram).after(frame), false},
        {"a refusal behind frames", FpgaDriver::Answer::refused().after(frame).after(frame), true},
        // An overrun loses frames, not the socket: the answer that comes after it is taken.
        {"an overrun before the answer", FpgaDriver::Answer::accept().afterOverrun(), false},
        {"an overrun before a refusal", FpgaDriver::Answer::refused().afterOverrun(), true},
        // The wait for the answer is bounded; running out counts as a failed release.
        {"never answered", FpgaDriver::Answer::never(), true},
        {"a reply longer than 16 bytes is no reply", FpgaDriver::Answer::accept().withLength(20), true},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Route route = openStreaming(Request(kSlot, 4, 48));
        driver.pushAnswer(NL_DEREG_REQUEST, c.answer);
        OutputWatch out(1);
        route.reset();
        EXPECT_EQ(out.finish(), c.failureText ? kReleaseFailed : "");
        // The socket is closed whatever the outcome.
        EXPECT_TRUE(driver.members(kProto, 0xFFFFFFFFu).empty());
    }
}

TEST_F(OutRouteTest, ReleaseAnsweredLateWithinTheWaitIsAccepted)
{
    Route route = openStreaming(Request(kSlot, 4, 48));
    driver.pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept().late());
    OutputWatch out(1);
    std::thread deleter([&] { route.reset(); });
    EXPECT_TRUE(driver.waitForHeld(1, kWaitMs));
    EXPECT_EQ(driver.releaseAllHeld(), 1u);
    deleter.join();
    EXPECT_EQ(out.finish(), "");
}

// The driver streams on while the release waits; its answer comes among the frames (and after an
// overrun of the socket that nobody reads until the release does) and is taken.
TEST_F(OutRouteTest, ReleaseAnsweredWhileFramesKeepArrivingIsFoundAmongThem)
{
    Route route = openStreaming(Request(kSlot, 4, 48));
    driver.startStreaming(48, 500, nullptr);
    ASSERT_TRUE(client.waitFor(5, 4));
    driver.pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept().slow(100));
    OutputWatch out(1);
    route.reset();
    driver.stopStreaming();
    EXPECT_EQ(out.finish(), "");
    EXPECT_TRUE(driver.channels().empty());
}

TEST_F(OutRouteTest, DeletedWhileWaitingForTheRegistrationReply)
{
    driver.pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::never());
    OutputWatch out(1);
    Route route = open(Request(kSlot, 1, 48));
    ASSERT_TRUE(driver.waitForRequests(1, kWaitMs));
    route.reset();
    EXPECT_EQ(out.finish(), "");
    ASSERT_TRUE(driver.waitForRequests(2, kWaitMs));
    auto reqs = driver.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].type, NL_DEREG_REQUEST);
    EXPECT_EQ(reqs[1].pid, reqs[0].pid);
}

TEST_F(OutRouteTest, FailedBindsEndTheTask)
{
    struct Case {
        const char* name;
        bool absent;
        const char* stderrText;
        size_t releases; // a route whose socket opened still asks for its release
    };
    const Case cases[] = {
        {"bind refused", false, "netlink bind failed: Operation not permitted\n", 1},
        {"no such protocol", true, "netlink bind failed: Bad file descriptor\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.absent)
            driver.setAbsent(kProto, true);
        else
            driver.refuseBinds(kProto, EPERM);
        const size_t before = driver.requestCount();
        testing::internal::CaptureStderr();
        Route route = open(Request(kSlot, 1, 48));
        route.reset();
        // The registration's bind fails, then the task's own: two reports, and nothing registered.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.stderrText) + c.stderrText);
        size_t releases = 0;
        for (size_t i = before; i < driver.requestCount(); ++i) {
            EXPECT_NE(driver.request(i).type, NL_REG_REQUEST);
            releases += driver.request(i).type == NL_DEREG_REQUEST;
        }
        EXPECT_EQ(releases, c.releases);
        if (c.absent) {
            EXPECT_EQ(driver.requestCount(), before) << "no socket, so no release either";
        }
        driver.setAbsent(kProto, false);
        driver.allowBinds(kProto);
    }
}

// ---------------------------------------------------------------------------------------------------
// Packets

TEST_F(OutRouteTest, MessageCarriesTheRequestAndTheCurrentScaling)
{
    // Slot 35 also shows that a store for slots 32..39 lands in the slot's own entry.
    const uint8_t slot = 35;
    OutputRoute::Scaling[3].store(-77);
    Route route = openStreaming(Request(slot, 0x42, 48, 1, -5, 0x123456));
    EXPECT_EQ(OutputRoute::Scaling[slot].load(), -5);
    EXPECT_EQ(OutputRoute::Scaling[3].load(), -77);

    const uint32_t g = driver.groupForSlot(slot);
    ASSERT_EQ(driver.sendFrame(g, slot, 1000, FrameSamples(1, 48)), 1u);
    ASSERT_TRUE(client.waitFor(1));
    OutputRoute::Scaling[slot].store(123456789);
    ASSERT_EQ(driver.sendFrame(g, slot, 2000, FrameSamples(2, 48)), 1u);
    ASSERT_TRUE(client.waitFor(2));
    route.reset();

    auto got = client.packets();
    ASSERT_EQ(got.size(), 2u);
    for (const Packet& p : got) {
        ASSERT_EQ(p.raw.size(), (48u + 9u) * 4u);
        EXPECT_EQ(p.src(), 0u);
        EXPECT_EQ(p.dst(), kClientCpu);
        EXPECT_EQ(p.lengthWords(), 57u);
        EXPECT_EQ(p.word(1), 0u);
        EXPECT_EQ(p.word(2), 0u);
        EXPECT_EQ(p.cmd(), 0x0A040001u);
        EXPECT_EQ(p.sampleRate(), 48000u);
        EXPECT_EQ(p.chan(), 0x42u);
        EXPECT_EQ(p.sourceSlot(), slot);
        EXPECT_EQ(p.len(), 48u);
        EXPECT_EQ(p.format(), 0x123456u);
        EXPECT_EQ(p.reserved0(), 0u);
    }
    EXPECT_EQ(got[0].maxValue(), -5);
    EXPECT_EQ(got[1].maxValue(), 123456789) << "a new scale reaches the next packet";
    EXPECT_EQ(got[0].samples(), FrameSamples(1, 48));
    EXPECT_EQ(got[1].samples(), FrameSamples(2, 48));
    OutputRoute::Scaling[3].store(0);
    OutputRoute::Scaling[slot].store(0);
}

// One frame the test sends: of the route's slot (numbered frames) or of another slot, or an overrun.
constexpr int kOverrun = -1;
struct FrameSpec {
    int number; // 0: a frame of another slot on the same group; kOverrun: the route's queue overruns
                // once it has taken the frames before (frames lost between them and the next)
    uint32_t time0;
    int samples;         // samples carried
    uint32_t numsamples; // as the frame claims; 0: `samples`
};

// A run of samples of one frame: frame `frame`, samples first..first+count-1.
struct Chunk {
    int frame;
    int first;
    int count;
};

struct ExpectedPacket {
    uint32_t timestamp;
    std::vector<Chunk> chunks;
};

struct StreamCase {
    const char* name;
    uint16_t size;
    uint8_t decimate;
    std::vector<FrameSpec> frames;
    std::vector<ExpectedPacket> packets;
};

constexpr uint32_t kTop = 0xFFFFFF00u; // 2^32 - 256

std::vector<FrameSpec> Frames(int n, int samples, uint32_t step, bool foreignBetween = false)
{
    std::vector<FrameSpec> f;
    for (int k = 1; k <= n; ++k) {
        if (foreignBetween)
            f.push_back({0, 0xDEAD0000u + uint32_t(k), FPGA_FRAME_SAMPLES, 0});
        f.push_back({k, uint32_t(k) * step, samples, 0});
    }
    return f;
}

std::vector<ExpectedPacket> Packets100Of64(uint32_t step)
{
    // T(36) = 37500 and T(8) = 8333 time units.
    return {
        {1 * step, {{1, 0, 64}, {2, 0, 36}}},
        {2 * step + 37500, {{2, 36, 28}, {3, 0, 64}, {4, 0, 8}}},
        {4 * step + 8333, {{4, 8, 56}, {5, 0, 44}}},
    };
}

const std::vector<StreamCase>& StreamCases()
{
    static const std::vector<StreamCase> cases = {
        {"48 of 48: one packet per frame",
         48,
         1,
         Frames(3, 48, 50000),
         {{50000, {{1, 0, 48}}}, {100000, {{2, 0, 48}}}, {150000, {{3, 0, 48}}}}},
        {"100 of 64: carried samples stamped inside their frame", 100, 1, Frames(5, 64, 70000), Packets100Of64(70000)},
        {"foreign slots in between change nothing", 100, 1, Frames(5, 64, 70000, true), Packets100Of64(70000)},
        {"a frame that fills the packet carries nothing",
         64,
         1,
         Frames(3, 64, 9000),
         {{9000, {{1, 0, 64}}}, {18000, {{2, 0, 64}}}, {27000, {{3, 0, 64}}}}},
        {"stamps wrap modulo 2^32",
         3,
         1,
         {{1, 10, 2, 0}, {2, kTop, 2, 0}, {3, 5, 2, 0}},
         {{10, {{1, 0, 2}, {2, 0, 1}}}, {785, {{2, 1, 1}, {3, 0, 2}}}}},
        {"a frame larger than the packet fills whole packets and carries the rest",
         10,
         1,
         {{1, 1000, 25, 0}, {2, 50000, 5, 0}},
         {{1000, {{1, 0, 10}}}, {1000 + 10416, {{1, 10, 10}}}, {1000 + 20833, {{1, 20, 5}, {2, 0, 5}}}}},
        {"numsamples above 384 is taken as 384",
         100,
         1,
         {{1, 7, FPGA_FRAME_SAMPLES, 1000}, {2, 900000, 16, 0}},
         {{7, {{1, 0, 100}}},
          {7 + 104167, {{1, 100, 100}}},
          {7 + 208334, {{1, 200, 100}}},
          {7 + 312502, {{1, 300, 84}, {2, 0, 16}}}}},
        {"decimate 3 sends every third packet",
         48,
         3,
         Frames(7, 48, 1000),
         {{3000, {{3, 0, 48}}}, {6000, {{6, 0, 48}}}}},
        {"foreign frames do not count for pacing",
         48,
         3,
         Frames(7, 48, 1000, true),
         {{3000, {{3, 0, 48}}}, {6000, {{6, 0, 48}}}}},
        {"dropped packets keep the carry", 100, 2, Frames(5, 64, 70000), {Packets100Of64(70000)[1]}},
        {"an overrun drops the partial packet: the next starts with the next frame, stamped by it",
         100,
         1,
         {{1, 1000, 64, 0}, {2, 2000, 64, 0}, {kOverrun, 0, 0, 0}, {3, 9000, 64, 0}, {4, 10000, 64, 0}},
         {{1000, {{1, 0, 64}, {2, 0, 36}}}, {9000, {{3, 0, 64}, {4, 0, 36}}}}},
        {"the pacing count goes on across an overrun",
         100,
         2,
         {{1, 1000, 64, 0},
          {2, 2000, 64, 0},
          {kOverrun, 0, 0, 0},
          {3, 9000, 64, 0},
          {4, 10000, 64, 0},
          {5, 11000, 64, 0},
          {6, 12000, 64, 0}},
         {{9000, {{3, 0, 64}, {4, 0, 36}}}}},
    };
    return cases;
}

TEST_F(OutRouteTest, PacketsFromFrames)
{
    const uint32_t g = driver.groupForSlot(kSlot);
    uint8_t channel = 10;
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        ++channel;
        Route route = openStreaming(Request(kSlot, channel, c.size, c.decimate));
        const uint32_t port = requestsOfType(NL_REG_REQUEST).back().port;
        for (const FrameSpec& f : c.frames) {
            FpgaDriver::Frame fr;
            if (f.number == kOverrun) {
                ASSERT_TRUE(driver.overrun(kProto, port, kWaitMs));
                // The frames after the loss go once the route has dealt with it (a frame that came
                // while it dropped what was queued would be dropped with it).
                ASSERT_TRUE(driver.waitOverrunTaken(kProto, port, kWaitMs));
                continue;
            }
            if (f.number == 0) {
                fr = FpgaDriver::Frame::of(kForeignSlot, f.time0, std::vector<uint32_t>(f.samples, 0xF0F0F0F0u));
            } else {
                fr = FpgaDriver::Frame::of(kSlot, f.time0, FrameSamples(f.number, f.samples));
                if (f.numsamples)
                    fr.numsamples = f.numsamples;
            }
            ASSERT_EQ(driver.sendFrame(g, fr), 1u);
        }
        ASSERT_TRUE(client.waitFor(c.packets.size(), channel));
        route.reset();

        auto got = client.packets(channel);
        ASSERT_EQ(got.size(), c.packets.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i + 1));
            std::vector<uint32_t> want;
            for (const Chunk& ch : c.packets[i].chunks)
                for (int s = 0; s < ch.count; ++s)
                    want.push_back(SampleOf(ch.frame, ch.first + s));
            ASSERT_EQ(want.size(), c.size) << "a case's packet must be full";
            EXPECT_EQ(got[i].timestamp(), c.packets[i].timestamp);
            EXPECT_EQ(got[i].len(), c.size);
            EXPECT_EQ(got[i].samples(), want);
        }
    }
}

TEST_F(OutRouteTest, DecimateZeroSendsNothing)
{
    // Both routes take the same frames; the second shows they were there to be taken.
    Route quiet = openStreaming(Request(kSlot, 1, 48, 0), 1);
    Route reference = openStreaming(Request(kSlot, 2, 48, 1), 2);
    const uint32_t g = driver.groupForSlot(kSlot);
    for (int k = 1; k <= 60; ++k)
        ASSERT_EQ(driver.sendFrame(g, kSlot, uint32_t(k), FrameSamples(k, 48)), 2u);
    ASSERT_TRUE(client.waitFor(60, 2));
    quiet.reset();
    reference.reset();
    EXPECT_EQ(client.packets(1).size(), 0u);
}

TEST_F(OutRouteTest, MalformedDatagramsReadNothingOutsideTheFrame)
{
    const uint8_t ch = 7;
    Route route = openStreaming(Request(kSlot, ch, FPGA_FRAME_SAMPLES));
    const uint32_t g = driver.groupForSlot(kSlot);

    auto put32 = [](std::vector<uint8_t>& d, size_t off, uint32_t v) { std::memcpy(d.data() + off, &v, 4); };
    // Nothing at all, too short for a slot, and a frame cut off before its count: no samples.
    EXPECT_EQ(driver.sendRawToGroups(kProto, g, "", 0), 1u);
    EXPECT_EQ(driver.sendRawToGroups(kProto, g, "x", 1), 1u);
    std::vector<uint8_t> cut(22, 0);
    cut[20] = kSlot;
    EXPECT_EQ(driver.sendRawToGroups(kProto, g, cut.data(), cut.size()), 1u);
    // The route's slot and a full count, but no samples and no time: a packet of zeros stamped 0.
    std::vector<uint8_t> headOnly(32, 0);
    put32(headOnly, 20, kSlot);
    put32(headOnly, 28, FPGA_FRAME_SAMPLES);
    EXPECT_EQ(driver.sendRawToGroups(kProto, g, headOnly.data(), headOnly.size()), 1u);
    // Longer than a frame, claiming every sample there is: cut to the frame, and to 384 samples.
    std::vector<uint8_t> huge = FpgaDriver::frameBytes(FpgaDriver::Frame::of(kSlot, 4242, FrameSamples(1, 384)));
    put32(huge, 28, 0xFFFFFFFFu);
    huge.resize(4000, 0xEE);
    EXPECT_EQ(driver.sendRawToGroups(kProto, g, huge.data(), huge.size()), 1u);
    ASSERT_EQ(driver.sendFrame(g, kSlot, 5151, FrameSamples(2, 384)), 1u);

    ASSERT_TRUE(client.waitFor(3, ch));
    route.reset();
    auto got = client.packets(ch);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].timestamp(), 0u);
    EXPECT_EQ(got[0].samples(), std::vector<uint32_t>(384, 0));
    EXPECT_EQ(got[1].timestamp(), 4242u);
    EXPECT_EQ(got[1].samples(), FrameSamples(1, 384));
    EXPECT_EQ(got[2].timestamp(), 5151u);
    EXPECT_EQ(got[2].samples(), FrameSamples(2, 384));
}

// ---------------------------------------------------------------------------------------------------
// Deletion while streaming, and streaming without allocation

// The receive buffer is reused from datagram to datagram: a datagram shorter than a frame after a whole
// one reads as what arrived and zeros after it, never as what the frame before it left there.
TEST_F(OutRouteTest, ShortDatagramsAfterWholeFramesReadZerosBeyondWhatArrived)
{
    const uint8_t ch = 8;
    Route route = openStreaming(Request(kSlot, ch, FPGA_FRAME_SAMPLES));
    const uint32_t g = driver.groupForSlot(kSlot);
    auto frame = [&](int n, uint32_t time0) {
        return FpgaDriver::frameBytes(FpgaDriver::Frame::of(kSlot, time0, FrameSamples(n, FPGA_FRAME_SAMPLES)));
    };
    auto send = [&](const std::vector<uint8_t>& d) {
        ASSERT_EQ(driver.sendRawToGroups(kProto, g, d.data(), d.size()), 1u);
    };

    send(frame(1, 1111));
    // Cut after the slot: no count arrived, so no samples, where the last frame's count was 384.
    std::vector<uint8_t> slotOnly = frame(9, 9999);
    slotOnly.resize(24);
    send(slotOnly);
    // Cut after 100 of its 384 samples: the other 284 are zeros, not the last frame's.
    std::vector<uint8_t> part = frame(2, 2222);
    part.resize(40 + 100 * sizeof(uint32_t));
    send(part);
    send(frame(3, 3333));
    // Cut after the count: no time, no samples.
    std::vector<uint8_t> headOnly = frame(4, 4444);
    headOnly.resize(32);
    send(headOnly);

    ASSERT_TRUE(client.waitFor(4, ch));
    route.reset();
    auto got = client.packets(ch);
    ASSERT_EQ(got.size(), 4u);
    std::vector<uint32_t> partSamples = FrameSamples(2, 100);
    partSamples.resize(FPGA_FRAME_SAMPLES, 0);
    const struct {
        uint32_t timestamp;
        std::vector<uint32_t> samples;
    } want[] = {
        {1111, FrameSamples(1, FPGA_FRAME_SAMPLES)},
        {2222, partSamples},
        {3333, FrameSamples(3, FPGA_FRAME_SAMPLES)},
        {0, std::vector<uint32_t>(FPGA_FRAME_SAMPLES, 0)},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i + 1));
        EXPECT_EQ(got[i].timestamp(), want[i].timestamp);
        EXPECT_EQ(got[i].samples(), want[i].samples);
    }
}

TEST_F(OutRouteTest, DeletedWhileSendingFinishesTheFrameItWasSending)
{
    // One sample per packet: each 384-sample frame means 384 sends in a row, so the deletion lands in
    // the middle of them. Cancellation is acted on only in the receive, so every frame taken is sent
    // whole, and the bus is left in working order.
    const uint8_t ch = 9;
    const uint64_t droppedBefore = simbus::droppedMessages();
    Route route = openStreaming(Request(kSlot, ch, 1));
    const uint32_t g = driver.groupForSlot(kSlot);
    constexpr int kFrames = 12;
    std::thread injector([&] {
        for (int k = 1; k <= kFrames; ++k)
            driver.sendFrame(g, kSlot, uint32_t(k) * 1000000u, FrameSamples(k, FPGA_FRAME_SAMPLES));
    });
    ASSERT_TRUE(client.waitFor(100, ch));
    route.reset();
    injector.join();

    auto got = client.packets(ch);
    ASSERT_EQ(simbus::droppedMessages(), droppedBefore);
    EXPECT_EQ(got.size() % FPGA_FRAME_SAMPLES, 0u) << got.size() << " packets";
    for (size_t i = 0; i < got.size(); ++i) {
        const int frame = int(i / FPGA_FRAME_SAMPLES) + 1;
        const int s = int(i % FPGA_FRAME_SAMPLES);
        ASSERT_EQ(got[i].samples(), std::vector<uint32_t>{SampleOf(frame, s)}) << "packet " << i;
        ASSERT_EQ(got[i].timestamp(), uint32_t(frame) * 1000000u + uint32_t(double(s) * 1041.674804687))
            << "packet " << i;
    }
    ASSERT_TRUE(driver.waitForRequests(2, kWaitMs));
    EXPECT_EQ(requestsOfType(NL_DEREG_REQUEST).size(), 1u);

    // The bus still carries a new route's packets.
    Route next = openStreaming(Request(kSlot, ch + 1, 48));
    ASSERT_EQ(driver.sendFrame(g, kSlot, 1, FrameSamples(1, 48)), 1u);
    EXPECT_TRUE(client.waitFor(1, ch + 1));
}

TEST_F(OutRouteTest, StreamingAllocatesNothingInTheService)
{
    ASSERT_TRUE(allocwatch::prepare()) << "libaudio.so not found";

    const uint8_t ch = 12;
    Route route = openStreaming(Request(kSlot, ch, 100, 2));
    const uint32_t g = driver.groupForSlot(kSlot);
    // Warm up: the first packets may touch the bus's lazily made state.
    for (int k = 1; k <= 4; ++k)
        ASSERT_EQ(driver.sendFrame(g, kSlot, uint32_t(k), FrameSamples(k, 64)), 1u);
    ASSERT_TRUE(client.waitFor(1, ch));

    const uint32_t tid = requestsOfType(NL_REG_REQUEST).at(0).pid;
    allocwatch::start({pid_t(tid)});
    // 400 more frames of 64: with the first four, 258 packets of 100, every other one sent; foreign
    // frames in between.
    for (int k = 5; k < 405; ++k) {
        ASSERT_EQ(driver.sendFrame(g, kSlot, uint32_t(k) * 70000u, FrameSamples(k, 64)), 1u);
        if (k % 8 == 0) {
            ASSERT_EQ(driver.sendFrame(g, kForeignSlot, 0, FrameSamples(0, 384)), 1u);
        }
    }
    const size_t want = (404 * 64 / 100 + 1) / 2;
    ASSERT_TRUE(client.waitFor(want, ch));
    allocwatch::stop();
    route.reset();
    const allocwatch::Counts counted = allocwatch::counts();
    EXPECT_EQ(counted.by[allocwatch::kService], 0u) << "of " << counted.total << " allocations on the route's thread";
    EXPECT_EQ(client.packets(ch).size(), want);
}

} // namespace
