// Faults of the simulated FPGA audio driver and of the bus, met by the running service: the driver
// refusing, silent, late, answering with garbage or with frames of other slots, absent; sends that
// fail; a full command queue. Each has the outcome the service's rules give, nothing hangs, and the
// service goes on working afterwards.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "msgq_observe.h"
#include "soak_support.h"

namespace {

using Answer = FpgaDriver::Answer;
constexpr int kProto = FpgaDriver::kRegistrationProtocol;

class Faults : public ServiceTest {
protected:
    void SetUp() override
    {
        prepare();
        beforeStart();
        if (HasFatalFailure())
            return;
        startService();
        if (HasFatalFailure())
            return;
        ASSERT_NE(sink.subscribe(client), nullptr);
    }
    virtual void beforeStart() {}

    FpgaDriver& driver() { return instrument->driver; }
    uint32_t group(uint8_t slot) { return driver().groupForSlot(slot); }

    // Sends a command without waiting for it to be applied.
    void post(uint32_t code, const std::vector<uint32_t>& payload)
    {
        Message msg(simbus::serviceCpu(), soak::word(code), payload);
        client->send(msg.hdr(), 0);
    }

    std::vector<uint32_t> frameSamples(uint32_t frame, int n)
    {
        std::vector<uint32_t> s(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            s[size_t(i)] = frame << 16 | uint32_t(i);
        return s;
    }

    // Port ids bound on the registration protocol, the driver's own (0) left out.
    std::vector<std::string> boundPorts()
    {
        std::vector<std::string> ports;
        const std::string dir = instrument->dir.path() + "/netlink/24";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (!name.empty() && name != "0" && name.find_first_not_of("0123456789") == std::string::npos)
                    ports.push_back(name);
            }
            closedir(d);
        }
        return ports;
    }

    // What the service must still do after any fault: stream a new route, let it go, apply a command.
    void expectHealthy(const std::string& after)
    {
        SCOPED_TRACE("service health after " + after);
        const uint8_t slot = 30, ch = 250;
        const size_t had = sink.count(ch);
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48));
        ASSERT_TRUE(driver().waitForMembers(kProto, group(slot), 1, soak::kWaitMs));
        ASSERT_EQ(driver().sendFrame(group(slot), slot, 77, frameSamples(1, 48)), 1u);
        ASSERT_TRUE(sink.waitFor(ch, had + 1));
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48, 1, 0));
        EXPECT_TRUE(driver().members(kProto, 0xFFFFFFFFu).empty());
        EXPECT_TRUE(boundPorts().empty()) << "a route's socket outlived it";
        const uint32_t value = uint32_t(++healthChecks % 60);
        send(AUD_SPKR_TS, {value});
        EXPECT_EQ(reg("kavoac97/out_slot1"), value);
        EXPECT_TRUE(sink.faults().empty()) << sink.faults().front();
    }

    soak::PacketSink sink;
    int healthChecks = 0;
};

// ---------------------------------------------------------------------------------------------------
// One output route opened and removed through the service while the driver misbehaves in one way.

struct RouteFault {
    const char* name;
    std::function<void(FpgaDriver&)> arm;         // before the route is opened
    std::function<void(FpgaDriver&)> registering; // once the route is opened: whatever lets it settle
    std::function<void(FpgaDriver&)> armRelease;  // before the route is removed
    std::function<void(FpgaDriver&)> releasing;   // while the command task removes it
    bool streams;                                 // the route joins its group and sends packets
    size_t registerTexts;                         // "Failed to register channel" printed
    size_t releaseTexts;                          // "Failed to deregister channel" printed
    std::string errors;                           // all of standard error
};

void nothing(FpgaDriver&) {}

TEST_F(Faults, EveryDriverFaultOfARouteHasItsOutcomeAndNothingHangs)
{
    const uint8_t slot = 5;
    const std::vector<uint8_t> frame = FpgaDriver::frameBytes(FpgaDriver::Frame::of(slot, 9, frameSamples(9, 48)));
    auto joined = [this, slot](FpgaDriver& d) {
        ASSERT_TRUE(d.waitForMembers(kProto, group(slot), 1, soak::kWaitMs)) << "the route never joined";
    };
    auto answerHeld = [](FpgaDriver& d) {
        ASSERT_TRUE(d.waitForHeld(1, soak::kWaitMs));
        EXPECT_EQ(d.releaseAllHeld(), 1u);
    };
    size_t answeredBefore = 0; // answers the driver had sent before the route was opened
    // A failed bind is reported twice: the registration's, then the task's own.
    const std::string bindRefused = "netlink bind failed: Operation not permitted\n"
                                    "netlink bind failed: Operation not permitted\n";
    const std::string noSocket = "netlink bind failed: Bad file descriptor\n"
                                 "netlink bind failed: Bad file descriptor\n";

    const RouteFault faults[] = {
        {"accepted", nothing, joined, nothing, nothing, true, 0, 0, ""},
        // Registration
        {"registration refused", [](FpgaDriver& d) { d.pushAnswer(NL_REG_REQUEST, Answer::refused()); }, nothing,
         nothing, nothing, false, 1, 0, ""},
        // Cancelled in its wait for the answer; the release is still sent, and answered.
        {"registration never answered", [](FpgaDriver& d) { d.pushAnswer(NL_REG_REQUEST, Answer::never()); }, nothing,
         nothing, nothing, false, 0, 0, ""},
        {"registration answered late", [](FpgaDriver& d) { d.pushAnswer(NL_REG_REQUEST, Answer::accept().late()); },
         [&](FpgaDriver& d) {
             answerHeld(d);
             joined(d);
         },
         nothing, nothing, true, 0, 0, ""},
        {"registration answered at frame length",
         [](FpgaDriver& d) { d.pushAnswer(NL_REG_REQUEST, Answer::accept().withLength(NL_FRAME_BYTES)); }, joined,
         nothing, nothing, true, 0, 0, ""},
        // The first datagram is the answer: a frame grants no group (its bytes 8..11 are zero).
        {"a frame before the registration reply",
         [&](FpgaDriver& d) { d.pushAnswer(NL_REG_REQUEST, Answer::accept().after(frame)); },
         [&](FpgaDriver& d) { ASSERT_TRUE(d.waitForAnswered(answeredBefore + 1, soak::kWaitMs)); }, nothing, nothing,
         false, 0, 0, ""},
        // The route waits for an answer that never comes; its release cannot be sent either.
        {"registration request cannot be sent", [](FpgaDriver& d) { d.setTaking(kProto, false); }, nothing, nothing,
         nothing, false, 0, 1, ""},
        {"no registration protocol", [](FpgaDriver& d) { d.setAbsent(kProto, true); }, nothing, nothing, nothing, false,
         0, 0, noSocket},
        // The task ends at once; the release goes out from a socket bound on the fly, and is answered.
        {"binds refused", [](FpgaDriver& d) { d.refuseBinds(kProto, EPERM); }, nothing, nothing, nothing, false, 0, 0,
         bindRefused},
        // Release
        {"release refused", nothing, joined, [](FpgaDriver& d) { d.pushAnswer(NL_DEREG_REQUEST, Answer::refused()); },
         nothing, true, 0, 1, ""},
        {"release never answered", nothing, joined,
         [](FpgaDriver& d) { d.pushAnswer(NL_DEREG_REQUEST, Answer::never()); }, nothing, true, 0, 1, ""},
        {"release answered late", nothing, joined,
         [](FpgaDriver& d) { d.pushAnswer(NL_DEREG_REQUEST, Answer::accept().late()); }, answerHeld, true, 0, 0, ""},
        {"frames before the release reply", nothing, joined,
         [&](FpgaDriver& d) { d.pushAnswer(NL_DEREG_REQUEST, Answer::accept().after(frame).after(frame)); }, nothing,
         true, 0, 0, ""},
        {"release answered at frame length", nothing, joined,
         [](FpgaDriver& d) { d.pushAnswer(NL_DEREG_REQUEST, Answer::accept().withLength(NL_FRAME_BYTES)); }, nothing,
         true, 0, 1, ""},
        {"release request cannot be sent", nothing, joined, [](FpgaDriver& d) { d.setTaking(kProto, false); }, nothing,
         true, 0, 1, ""},
    };

    uint8_t ch = 0;
    for (const RouteFault& f : faults) {
        SCOPED_TRACE(f.name);
        ++ch;
        const size_t packets = sink.count(ch);
        answeredBefore = driver().answeredCount();
        {
            soak::OutputWatch out(1);
            soak::OutputWatch err(2);
            f.arm(driver());
            send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48));
            f.registering(driver());
            // Texts printed while registering are waited for: the route is done with its answer then.
            if (f.registerTexts) {
                EXPECT_TRUE(out.waitFor(soak::kRegisterFailed, f.registerTexts));
            }
            if (!f.errors.empty()) {
                EXPECT_TRUE(err.waitFor(f.errors));
            }

            const uint32_t stamp = uint32_t(ch) << 16;
            if (f.streams) {
                ASSERT_EQ(driver().sendFrame(group(slot), slot, stamp, frameSamples(ch, 48)), 1u);
                EXPECT_TRUE(sink.waitFor(ch, packets + 1));
            } else {
                EXPECT_EQ(driver().sendFrame(group(slot), slot, stamp, frameSamples(ch, 48)), 0u)
                    << "a route that was granted no group is a member of one";
            }

            f.armRelease(driver());
            post(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48, 1, 0));
            f.releasing(driver());
            drain();
            driver().setAbsent(kProto, false); // present and taking again
            driver().allowBinds(kProto);

            const std::string printed = out.finish();
            EXPECT_EQ(soak::occurrences(printed, soak::kRegisterFailed), f.registerTexts) << printed;
            EXPECT_EQ(soak::occurrences(printed, soak::kReleaseFailed), f.releaseTexts) << printed;
            EXPECT_EQ(err.finish(), f.errors);
        }
        EXPECT_EQ(sink.count(ch), packets + (f.streams ? 1 : 0));
        EXPECT_TRUE(driver().members(kProto, 0xFFFFFFFFu).empty());
        EXPECT_TRUE(boundPorts().empty()) << "the route's socket outlived it";
        ASSERT_NO_FATAL_FAILURE(expectHealthy(f.name));
    }
}

// ---------------------------------------------------------------------------------------------------
// Garbage: replies of any type, groups and length, stray datagrams before them, and datagrams of any
// length and contents where frames belong. Nothing may break; only the service's health is checked.

std::vector<uint8_t> garbage(std::mt19937& rng, uint8_t slot)
{
    static const size_t lengths[] = {0, 1, 4, 5, 8, 12, 15, 17, 20, 23, 24, 28, 100, 1575, 1576, 1577, 4000};
    std::vector<uint8_t> d(lengths[rng() % (sizeof lengths / sizeof lengths[0])]);
    for (uint8_t& b : d)
        b = uint8_t(rng());
    // Often enough a frame of the route's slot, with any count of samples.
    if (d.size() >= 32 && rng() % 2) {
        const uint32_t s = slot;
        const uint32_t n = rng() % 3 ? rng() % 500 : rng();
        std::memcpy(d.data() + 20, &s, 4);
        std::memcpy(d.data() + 28, &n, 4);
    }
    return d;
}

TEST_F(Faults, GarbageFromTheDriverLeavesTheServiceRunning)
{
    const int rounds = soak::count(1000, 400, 300, 200);
    std::mt19937 rng(0x5eed0001);
    soak::OutputWatch out(1); // refusals and failed releases print; they are not counted here
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        const uint8_t slot = uint8_t(rng() % OUTROUTE_TIMESLOTS);
        const uint8_t ch = uint8_t(rng() % 200);
        const uint16_t length = uint16_t(1 + rng() % 400);
        const uint8_t decimation = uint8_t(rng() % 4);

        static const size_t replyLengths[] = {0, 3, 4, 5, 12, 15, 16, 16, 16, 17, 1576, 3000};
        Answer reg = Answer::accept(rng()).withType(uint8_t(rng() % 8)).withLength(replyLengths[rng() % 12]);
        for (unsigned k = rng() % 3; k > 0; --k)
            reg.after(garbage(rng, slot));
        driver().pushAnswer(NL_REG_REQUEST, reg);
        // A release reply is always 16 bytes long, so that no round waits out the release's limit;
        // garbage before it may still be taken for it.
        Answer rel = rng() % 4 ? Answer::accept().withType(uint8_t(rng())) : Answer::refused();
        for (unsigned k = rng() % 3; k > 0; --k)
            rel.after(garbage(rng, slot));
        driver().pushAnswer(NL_DEREG_REQUEST, rel);

        const size_t asked = driver().requestCount();
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, length, decimation));
        // Every request here is answered at once: once all are, the route has its answer.
        ASSERT_TRUE(driver().waitForRequests(asked + 1, soak::kWaitMs));
        ASSERT_TRUE(driver().waitForAnswered(asked + 1, soak::kWaitMs));
        for (unsigned k = rng() % 12; k > 0; --k) {
            const std::vector<uint8_t> d = garbage(rng, slot);
            driver().sendRawToGroups(kProto, 0xFFFFFFFFu, d.data(), d.size());
        }
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, length, decimation, 0));
        if (r % 25 == 24) {
            ASSERT_NO_FATAL_FAILURE(expectHealthy("garbage round " + std::to_string(r)));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectHealthy("garbage"));
}

// ---------------------------------------------------------------------------------------------------
// Frames of another slot on the route's group, and frames the route must not take, mixed into its own.

TEST_F(Faults, OnlyTheRoutesOwnFramesAreStreamed)
{
    const int frames = soak::count(5000, 2000, 2000, 1000);
    const uint8_t slot = 5, ch = 1;
    driver().setGroupForSlot(6, group(slot)); // slot 6 shares the group
    send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48));
    ASSERT_TRUE(driver().waitForMembers(kProto, group(slot), 1, soak::kWaitMs));

    std::mt19937 rng(0x5eed0002);
    size_t own = 0;
    for (int k = 0; k < frames; ++k) {
        switch (rng() % 5) {
        case 0:
            ASSERT_EQ(driver().sendFrame(group(slot), 6, rng(), frameSamples(0xFFFF, 384)), 1u);
            break;
        case 1: {
            // The slot in its low byte only, or no samples at all, or a datagram too short for a slot.
            FpgaDriver::Frame f = FpgaDriver::Frame::of(slot | 0x100, rng(), frameSamples(0xFFFE, 48));
            if (rng() % 2) {
                f.slot = slot;
                f.numsamples = 0;
            }
            ASSERT_EQ(driver().sendFrame(group(slot), f), 1u);
            const uint8_t shortOne[19] = {0};
            driver().sendRawToGroups(kProto, group(slot), shortOne, sizeof shortOne);
            break;
        }
        default:
            ++own;
            const uint32_t n = uint32_t(own);
            ASSERT_EQ(driver().sendFrame(group(slot), slot, n * 50000u, frameSamples(n, 48)), 1u);
        }
    }
    ASSERT_TRUE(sink.waitFor(ch, own));
    send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48, 1, 0));
    ASSERT_TRUE(simbus::waitIdle(soak::kWaitMs));
    EXPECT_EQ(sink.count(ch), own) << "packets made of frames that were not the route's";
    const std::vector<soak::PacketSink::Summary> got = sink.summaries(ch);
    ASSERT_EQ(got.size(), own);
    for (size_t i = 0; i < got.size(); ++i) {
        const uint32_t n = uint32_t(i + 1);
        ASSERT_EQ(got[i].timestamp, n * 50000u) << "packet " << i;
        ASSERT_EQ(got[i].first, n << 16) << "packet " << i;
        ASSERT_EQ(got[i].last, n << 16 | 47u) << "packet " << i;
    }
    ASSERT_NO_FATAL_FAILURE(expectHealthy("foreign frames"));
}

// ---------------------------------------------------------------------------------------------------
// Input routes whose protocol is missing or refuses binds, and sends that fail.

class MissingProtocols : public Faults {
protected:
    void beforeStart() override
    {
        out = std::make_unique<soak::OutputWatch>(1);
        err = std::make_unique<soak::OutputWatch>(2);
        driver().setAbsent(27, true);
        driver().refuseBinds(28, EPERM);
    }
    std::unique_ptr<soak::OutputWatch> out, err;
};

TEST_F(MissingProtocols, RoutesWithoutASocketDropTheirBlocksAndTheOthersCarryOn)
{
    const int blocks = soak::count(5000, 2000, 2000, 1000);
    driver().setAbsent(27, false);
    driver().allowBinds(28);
    EXPECT_EQ(out->finish(),
              "InputRoute::SocketCreate error opening socket\n"
              "InputRoute::InputRoute Error couldn't create socket\n"
              "InputRoute::InputRoute Error couldn't create socket\n");
    EXPECT_EQ(err->finish(), "netlink bind failed: Operation not permitted\n");

    soak::OutputWatch later(1);
    for (uint8_t ts = 0; ts < 4; ++ts)
        send(AUD_INPUT_ROUTE, soak::inputRoute(ts, 1, 4));
    for (int k = 0; k < blocks; ++k) {
        Message msg = soak::dataBlock(simbus::serviceCpu(), 4, uint16_t(1 + k % 64), uint32_t(k) << 8);
        client->send(msg.hdr(), 0);
    }
    drain();
    ASSERT_TRUE(driver().waitForDatagrams(26, size_t(blocks)));
    ASSERT_TRUE(driver().waitForDatagrams(29, size_t(blocks)));
    // The driver takes every protocol from one queue in order: nothing for 27 or 28 is still on its way.
    EXPECT_EQ(driver().datagramCount(27), 0u);
    EXPECT_EQ(driver().datagramCount(28), 0u);
    EXPECT_EQ(later.finish(), "") << "a route without a socket drops its blocks silently";
    ASSERT_NO_FATAL_FAILURE(expectHealthy("missing protocols"));
}

TEST_F(Faults, AFailedSendClosesOnlyItsRouteWhileBlocksFlood)
{
    const int blocks = soak::count(10000, 4000, 4000, 2000);
    send(AUD_INPUT_ROUTE, soak::inputRoute(0, 1, 3));
    send(AUD_INPUT_ROUTE, soak::inputRoute(1, 1, 3));
    driver().setRecording(false);
    auto flood = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            Message msg = soak::dataBlock(simbus::serviceCpu(), 3, 16, uint32_t(k) << 8);
            client->send(msg.hdr(), 0);
        }
    };

    soak::OutputWatch out(1);
    soak::OutputWatch err(2);
    flood(0, blocks / 2);
    ASSERT_TRUE(driver().waitForDatagrams(26, size_t(blocks / 2)));
    // The driver stops taking route 0's datagrams, and is back while the flood goes on.
    driver().setTaking(26, false);
    std::thread flooder(flood, blocks / 2, blocks);
    EXPECT_TRUE(err.waitFor("error : Connection refused\n"));
    driver().setTaking(26, true);
    flooder.join();
    drain();

    // Route 0 is closed for good, silently; route 1 carried every block.
    ASSERT_TRUE(driver().waitForDatagrams(27, size_t(blocks)));
    EXPECT_EQ(driver().datagramCount(26), size_t(blocks / 2));
    EXPECT_EQ(driver().datagramCount(27), size_t(blocks));
    EXPECT_EQ(out.finish(), "Send failed...");
    EXPECT_EQ(err.finish(), "error : Connection refused\n");
    ASSERT_NO_FATAL_FAILURE(expectHealthy("a failed send"));
}

// ---------------------------------------------------------------------------------------------------
// A full command queue: the speaker-volume register replaced by a pipe holds the command task in the
// middle of a command until the test writes a value. The bus's delivery thread then waits in the
// control callback, so AUD_DATA blocks wait behind it too; nothing is lost, and everything is applied
// in the order it was sent once the task moves again.

class FullQueue : public Faults {
protected:
    void beforeStart() override
    {
        const std::string fifo = instrument->bank.path("kavoac97/mstr_vol");
        ASSERT_EQ(unlink(fifo.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void unblock()
    {
        // The control file reads a whole buffer of text before it parses it.
        std::string text(63, ' ');
        text.replace(0, 6, "0x1234");
        int fd = open(instrument->bank.path("kavoac97/mstr_vol").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }
};

TEST_F(FullQueue, HoldsTheBusUntilTheTaskMovesAndLosesNothing)
{
    constexpr uint32_t kCommands = 100;
    constexpr uint32_t kBlocks = 20;
    const uint64_t dropped = simbus::droppedMessages();
    send(AUD_INPUT_ROUTE, soak::inputRoute(0, 1, 7));

    post(AUD_SPKR_STATE, {1}); // reads the pipe
    ASSERT_TRUE(wait_until([&] { return msgQNumMsgs(service->Busy) == 0 && simbus::waitIdle(0); }));
    for (uint32_t k = 1; k <= kCommands; ++k) {
        post(AUD_TS_SCALE, {k % OUTROUTE_TIMESLOTS, k});
        if (k % 5 == 0) {
            Message msg = soak::dataBlock(simbus::serviceCpu(), 7, 4, k << 8);
            client->send(msg.hdr(), 0);
        }
    }
    ASSERT_TRUE(wait_until([&] { return msgQNumMsgs(service->Busy) == 40; }));
    // The blocks sent before the 41st command went through; those after it wait behind it.
    ASSERT_TRUE(driver().waitForDatagrams(26, 8));
    EXPECT_EQ(driver().datagramCount(26), 8u) << "blocks overtook the command that holds the bus";
    for (int s = 0; s < OUTROUTE_TIMESLOTS; ++s)
        EXPECT_EQ(OutputRoute::Scaling[s].load(), 0) << "applied while the task was held";

    unblock();
    drain();
    ASSERT_TRUE(driver().waitForDatagrams(26, kBlocks));
    EXPECT_EQ(simbus::droppedMessages(), dropped);
    for (uint32_t s = 0; s < OUTROUTE_TIMESLOTS; ++s) {
        // The last command for each slot wins: every one was applied, in order.
        uint32_t last = 0;
        for (uint32_t k = 1; k <= kCommands; ++k)
            if (k % OUTROUTE_TIMESLOTS == s)
                last = k;
        EXPECT_EQ(OutputRoute::Scaling[s].load(), int32_t(last)) << "slot " << s;
        OutputRoute::Scaling[s].store(0);
    }
    const std::vector<FpgaDriver::Datagram> got = driver().datagrams(26);
    ASSERT_EQ(got.size(), kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const uint32_t first = ((i + 1) * 5) << 8;
        const uint8_t be[4] = {uint8_t(first >> 24), uint8_t(first >> 16), uint8_t(first >> 8), uint8_t(first)};
        ASSERT_EQ(got[i].bytes.size(), 16u);
        EXPECT_TRUE(std::equal(be, be + 4, got[i].bytes.begin())) << "block " << i << " out of order";
    }
}

} // namespace
