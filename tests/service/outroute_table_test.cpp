// The output route table of a running service: which node a new timeslot gets, which routes an
// addition, a removal, a clear or a full table destroys, and that routes streaming at tear-down go
// with the service.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio.h"
#include "fpga_driver.h"
#include "instrument_fixture.h"
#include "output_route_words.h"
#include "output_watch.h"
#include "packet_receiver.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000;           // safety net only
constexpr uint8_t kRouteCpu = PARAM_DSP; // the fixture's client
constexpr int kProto = FpgaDriver::kRegistrationProtocol;

// Keeps every AUD_DATA message the client receives; tests look for one by its channel, destination,
// source slot and MaxValue.
class DataSink : public testkit::PacketReceiver {
public:
    struct Seen {
        uint8_t dst;
        uint8_t chan;
        uint8_t slot;
        int32_t maxValue;
    };

    // Waits until a message of channel `chan` satisfying `pred` has arrived.
    template <typename Pred>
    bool waitFor(uint8_t chan, Pred pred)
    {
        return waitForPacket(
            [&](const testkit::Packet& p) {
                const Seen s{p.dst(), p.chan(), p.sourceSlot(), p.maxValue()};
                return s.chan == chan && pred(s);
            },
            kWaitMs);
    }
    bool waitFor(uint8_t chan)
    {
        return waitFor(chan, [](const Seen&) { return true; });
    }
};

class OutRouteTableTest : public ServiceTest {
protected:
    void SetUp() override
    {
        static_assert(kClientCpu == kRouteCpu, "routes send to the fixture's client");
        ServiceTest::SetUp();
        sink.subscribe(client);
    }

    static OUTPUT_ROUTE Req(int ts, int chan, int enable = 1, int length = 48)
    {
        OUTPUT_ROUTE r;
        std::memset(&r, 0, sizeof r);
        r.cpuID = kRouteCpu;
        r.decimation = 1;
        r.enable = uint8_t(enable);
        r.channel = uint8_t(chan);
        r.length = uint16_t(length);
        r.timeslot = uint8_t(ts);
        return r;
    }
    void add(int ts, int chan, int length = 48)
    {
        OUTPUT_ROUTE r = Req(ts, chan, 1, length);
        service->OutRouteCmd(&r);
    }
    void remove(int ts, int chan)
    {
        OUTPUT_ROUTE r = Req(ts, chan, 0);
        service->OutRouteCmd(&r);
    }

    const OutRouteNode& node(int i) const { return service->O_nodes[i]; }

    // Timeslot and count of every node, for comparing whole tables.
    std::vector<std::pair<int, int>> table() const
    {
        std::vector<std::pair<int, int>> t;
        for (int i = 0; i < 4; ++i)
            t.push_back({node(i).timeslot, node(i).count});
        return t;
    }
    std::vector<int> channels(int i) const
    {
        std::vector<int> c;
        for (OutputRoute* r : node(i).Objlist)
            c.push_back(r ? r->ChannelNo : -1);
        return c;
    }

    // Release requests the driver has seen, one per route destroyed, once there are at least `atLeast`.
    // A route being destroyed may take a registration reply still on its way for the answer to its
    // release (replies are not matched to requests), so its request can reach the driver a little
    // after the deletion has returned.
    size_t releases(size_t atLeast = 0) const
    {
        const FpgaDriver& driver = instrument->driver;
        for (;;) {
            const auto reqs = driver.requests();
            size_t n = 0;
            for (const auto& r : reqs)
                n += r.type == NL_DEREG_REQUEST;
            if (n >= atLeast || !driver.waitForRequests(reqs.size() + 1, kWaitMs))
                return n;
        }
    }

    DataSink sink;
};

using Table = std::vector<std::pair<int, int>>;

TEST_F(OutRouteTableTest, NewTimeslotsFillTheNodesInOrder)
{
    EXPECT_EQ(table(), (Table{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}));
    add(3, 1);
    add(7, 1);
    add(3, 2);
    add(9, 1);
    add(11, 1);
    EXPECT_EQ(table(), (Table{{3, 2}, {7, 1}, {9, 1}, {11, 1}}));
    EXPECT_EQ(channels(0), (std::vector<int>{1, 2, -1, -1, -1}));
    EXPECT_EQ(service->GetNode(9), &service->O_nodes[2]);
    EXPECT_EQ(service->GetNode(4), nullptr);
    EXPECT_EQ(releases(), 0u);
}

TEST_F(OutRouteTableTest, AFullNodeGivesUpOnlyItsLastEntry)
{
    for (int ch = 1; ch <= 5; ++ch)
        add(4, ch);
    OutputRoute* kept[4];
    for (int i = 0; i < 4; ++i)
        kept[i] = node(0).Objlist[i];

    add(4, 6);
    EXPECT_EQ(channels(0), (std::vector<int>{1, 2, 3, 4, 6}));
    EXPECT_EQ(releases(1), 1u);
    add(4, 7);
    EXPECT_EQ(channels(0), (std::vector<int>{1, 2, 3, 4, 7}));
    EXPECT_EQ(releases(2), 2u);
    EXPECT_EQ(node(0).count, 5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(node(0).Objlist[i], kept[i]) << "entry " << i << " lives on";

    // A gap left by a removal is filled before anything is evicted.
    remove(4, 2);
    add(4, 8);
    EXPECT_EQ(channels(0), (std::vector<int>{1, 8, 3, 4, 7}));
    EXPECT_EQ(releases(3), 3u);
}

TEST_F(OutRouteTableTest, AFifthTimeslotTakesTheLeastUsedNode)
{
    struct Case {
        const char* name;
        std::vector<int> routesPerNode; // for timeslots 1..4 in nodes 0..3
        int removeFromNode;             // -1: none; else that node's routes are all removed first
        int chosen;                     // node that takes timeslot 20
        size_t destroyed;               // routes destroyed by the addition
    };
    const Case cases[] = {
        {"fewest routes, lowest index on a tie", {3, 1, 2, 1}, -1, 1, 1},
        {"all full: node 0", {5, 5, 5, 5}, -1, 0, 5},
        {"an emptied node before any that holds routes", {1, 2, 1, 2}, 2, 2, 0},
        {"a node never used", {2, 2, 2, 0}, -1, 3, 0},
    };
    size_t expected = 0; // releases so far
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& n : service->O_nodes)
            expected += size_t(n.count);
        // Each case starts from a table as the service starts with it.
        service->OutRouteClr();
        for (auto& n : service->O_nodes)
            n.timeslot = -1;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < c.routesPerNode[i]; ++k)
                add(i + 1, 10 + k);
        if (c.removeFromNode >= 0) {
            for (int k = 0; k < c.routesPerNode[c.removeFromNode]; ++k)
                remove(c.removeFromNode + 1, 10 + k);
            expected += size_t(c.routesPerNode[c.removeFromNode]);
        }
        Table before = table();
        ASSERT_EQ(releases(expected), expected);

        add(20, 99);
        expected += c.destroyed;
        EXPECT_EQ(releases(expected), expected);
        Table want = before;
        want[c.chosen] = {20, 1};
        EXPECT_EQ(table(), want);
        EXPECT_EQ(channels(c.chosen), (std::vector<int>{99, -1, -1, -1, -1}));
    }
}

TEST_F(OutRouteTableTest, RemovalNamesATimeslotAndAChannel)
{
    add(5, 1);
    add(5, 1); // the same channel twice: two routes
    add(5, 2);
    add(6, 1); // the same channel on another timeslot: a route of its own
    EXPECT_EQ(table(), (Table{{5, 3}, {6, 1}, {-1, 0}, {-1, 0}}));

    remove(5, 3); // a channel the node does not hold
    remove(8, 1); // a timeslot no node carries: no node is assigned either
    EXPECT_EQ(table(), (Table{{5, 3}, {6, 1}, {-1, 0}, {-1, 0}}));
    EXPECT_EQ(releases(), 0u);

    remove(5, 1);
    EXPECT_EQ(channels(0), (std::vector<int>{-1, -1, 2, -1, -1}));
    EXPECT_EQ(table(), (Table{{5, 1}, {6, 1}, {-1, 0}, {-1, 0}}));
    EXPECT_EQ(releases(2), 2u);

    remove(5, 2);
    EXPECT_EQ(table(), (Table{{5, 0}, {6, 1}, {-1, 0}, {-1, 0}}));
    EXPECT_EQ(service->GetNode(5), &service->O_nodes[0]) << "an emptied node keeps its timeslot";
    add(5, 4);
    EXPECT_EQ(table(), (Table{{5, 1}, {6, 1}, {-1, 0}, {-1, 0}}));
}

TEST_F(OutRouteTableTest, RequestsThatCannotMakeARouteChangeNothing)
{
    for (int ts = 0; ts < 4; ++ts)
        for (int ch = 0; ch < 5; ++ch)
            add(36 + ts, ch); // timeslots 36..39: 39 is the last one accepted
    const Table full = table();
    EXPECT_EQ(full, (Table{{36, 5}, {37, 5}, {38, 5}, {39, 5}}));

    add(40, 1);
    // No request can give a node timeslot 40, so one is given it by hand: a removal for 40 must be
    // refused for its timeslot, not merely find no node.
    service->O_nodes[3].timeslot = 40;
    remove(40, 1);
    EXPECT_EQ(channels(3), (std::vector<int>{0, 1, 2, 3, 4}));
    service->O_nodes[3].timeslot = 39;
    add(255, 1);
    add(12, 1, 0);    // no samples per packet
    add(12, 1, 5001); // more than a message holds
    add(36, 9, 0);    // not even in a node that exists
    EXPECT_EQ(table(), full);
    EXPECT_EQ(releases(), 0u);

    // The limits themselves are fine, and the largest packet streams.
    service->OutRouteClr();
    add(12, 1, 5000);
    add(13, 2, 1);
    EXPECT_EQ(table(), (Table{{12, 1}, {13, 1}, {38, 0}, {39, 0}}));
    FpgaDriver& driver = instrument->driver;
    ASSERT_TRUE(driver.waitForMembers(kProto, driver.groupForSlot(12), 1, kWaitMs));
    for (int k = 0; k < 14; ++k) // 14 frames of 384 hold one packet of 5000
        ASSERT_EQ(driver.sendFrame(driver.groupForSlot(12), 12, uint32_t(k), std::vector<uint32_t>(384, 7)), 1u);
    EXPECT_TRUE(sink.waitFor(1, [](const DataSink::Seen& s) { return s.slot == 12; }));
}

TEST_F(OutRouteTableTest, ClearThenAddAgain)
{
    add(3, 1);
    add(7, 1);
    add(7, 2);
    service->OutRouteClr();
    EXPECT_EQ(table(), (Table{{3, 0}, {7, 0}, {-1, 0}, {-1, 0}}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(channels(i), (std::vector<int>(5, -1)));
    EXPECT_EQ(releases(3), 3u);
    EXPECT_TRUE(instrument->driver.members(kProto, 0xFFFFFFFFu).empty());

    add(7, 5);  // back into the node that held it
    add(12, 5); // a timeslot no node held: node 0
    EXPECT_EQ(table(), (Table{{12, 1}, {7, 1}, {-1, 0}, {-1, 0}}));
}

// ---------------------------------------------------------------------------------------------------
// Through the bus

std::vector<uint32_t> RoutePayload(int ts, int chan, int enable, int length, int decimation, uint32_t typecode,
                                   int32_t scale)
{
    return output_route_words(kRouteCpu, uint8_t(decimation), uint8_t(enable), uint8_t(chan), uint16_t(length),
                              uint8_t(ts), typecode, scale);
}

TEST_F(OutRouteTableTest, CommandsOpenScaleAndClearRoutes)
{
    FpgaDriver& driver = instrument->driver;
    send(AUD_OUTPUT_ROUTE, RoutePayload(35, 21, 1, 48, 1, 0x10, -3));
    send(AUD_OUTPUT_ROUTE, RoutePayload(2, 22, 1, 48, 1, 0x10, 0));
    ASSERT_TRUE(driver.waitForMembers(kProto, driver.groupForSlot(35) | driver.groupForSlot(2), 2, kWaitMs));
    EXPECT_EQ(table(), (Table{{35, 1}, {2, 1}, {-1, 0}, {-1, 0}}));

    ASSERT_EQ(driver.sendFrame(driver.groupForSlot(35), 35, 1, std::vector<uint32_t>(48, 1)), 1u);
    ASSERT_TRUE(sink.waitFor(21, [](const DataSink::Seen& s) { return s.maxValue == -3; }));
    // Timeslot 35 has an entry of its own; the one of timeslot 3 stays as it was.
    OutputRoute::Scaling[3].store(0);
    send(AUD_TS_SCALE, {35, uint32_t(-123)});
    EXPECT_EQ(OutputRoute::Scaling[3].load(), 0);
    ASSERT_EQ(driver.sendFrame(driver.groupForSlot(35), 35, 2, std::vector<uint32_t>(48, 2)), 1u);
    ASSERT_TRUE(sink.waitFor(
        21, [](const DataSink::Seen& s) { return s.maxValue == -123 && s.slot == 35 && s.dst == kRouteCpu; }));

    // A word above 39 reaches the entry of its low five bits: 66 is timeslot 2's.
    send(AUD_TS_SCALE, {66, uint32_t(-77)});
    ASSERT_EQ(driver.sendFrame(driver.groupForSlot(2), 2, 3, std::vector<uint32_t>(48, 3)), 1u);
    ASSERT_TRUE(sink.waitFor(22, [](const DataSink::Seen& s) { return s.maxValue == -77 && s.slot == 2; }));

    send(AUD_CLEAR_ROUTE);
    EXPECT_EQ(table(), (Table{{35, 0}, {2, 0}, {-1, 0}, {-1, 0}}));
    EXPECT_EQ(releases(2), 2u);
    EXPECT_TRUE(driver.members(kProto, 0xFFFFFFFFu).empty());

    // A removal through the bus, after a re-add.
    send(AUD_OUTPUT_ROUTE, RoutePayload(2, 22, 1, 48, 1, 0, 0));
    send(AUD_OUTPUT_ROUTE, RoutePayload(2, 22, 0, 0, 0, 0, 0));
    EXPECT_EQ(table(), (Table{{35, 0}, {2, 0}, {-1, 0}, {-1, 0}}));
    EXPECT_EQ(releases(3), 3u);
    OutputRoute::Scaling[35].store(0);
    OutputRoute::Scaling[2].store(0);
}

// A driver that never answers a release holds one destroying operation about 2 s in all, not 2 s per
// route; every route still asks, says that it got no answer, and closes its socket.
TEST_F(OutRouteTableTest, OneOperationWaitsForAllItsUnansweredReleasesAtOnce)
{
    struct Case {
        const char* name;
        size_t destroyed;
        size_t remaining;    // routes of the driver's groups afterwards
        double limitSeconds; // an upper bound far below 2 s per route; the bound itself is about 2 s
        std::function<void()> operation;
    };
    const Case cases[] = {
        {"a fifth timeslot evicts a full node", 5, 16, 7.0,
         [&] { send(AUD_OUTPUT_ROUTE, RoutePayload(30, 1, 1, 48, 1, 0, 0)); }},
        {"AUD_CLEAR_ROUTE", 20, 0, 15.0, [&] { send(AUD_CLEAR_ROUTE); }},
        {"tear-down", 20, 0, 15.0, [&] { stopService(); }},
    };
    FpgaDriver& driver = instrument->driver;
    const int slots[4] = {10, 11, 27, 36};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept());
        service->OutRouteClr();
        for (auto& n : service->O_nodes)
            n.timeslot = -1;
        ASSERT_TRUE(driver.waitForNoMembers(kProto, 0xFFFFFFFFu, kWaitMs));
        for (int ts : slots)
            for (int ch = 0; ch < 5; ++ch)
                send(AUD_OUTPUT_ROUTE, RoutePayload(ts, ch, 1, 48, 1, 0, 0));
        ASSERT_TRUE(driver.waitForMembers(kProto, 0xFFFFFFFFu, 20, kWaitMs));
        const size_t before = releases();

        driver.setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::never());
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        c.operation();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_LT(took.count(), c.limitSeconds);
        EXPECT_EQ(releases(before + c.destroyed), before + c.destroyed) << "each route asks for its release";
        size_t reported = 0;
        for (size_t at = out.find("outroute.cpp: Failed to deregister channel\n"); at != std::string::npos;
             at = out.find("outroute.cpp: Failed to deregister channel\n", at + 1))
            ++reported;
        EXPECT_EQ(reported, c.destroyed) << out;
        EXPECT_TRUE(wait_until([&] { return driver.members(kProto, 0xFFFFFFFFu).size() == c.remaining; }))
            << "the sockets of the destroyed routes are closed";
        if (!service)
            startService();
    }
    driver.setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept());
}

// The shared time is for a driver that does not answer: an answered release, however slow, leaves it
// to the next, and once it is spent each release still looks for its answer a short time of its own.
TEST_F(OutRouteTableTest, OnlyUnansweredReleasesUseUpTheSharedWait)
{
    using Answer = FpgaDriver::Answer;
    const Answer never = Answer::never(), prompt = Answer::accept(), slow = Answer::accept().slow(150);
    struct Case {
        const char* name;
        std::vector<Answer> answers; // in the order the routes are destroyed
        size_t failed;
    };
    const Case cases[] = {
        {"the first never answered, the next four at once", {never, prompt, prompt, prompt, prompt}, 1},
        {"twenty answered after 150 ms each", std::vector<Answer>(20, slow), 0},
        // After the first silence the time is spent: a slow answer is then too late, a prompt one is not.
        {"silent, slow and prompt mixed", {slow, prompt, slow, never, prompt, slow, prompt, never}, 3},
    };
    FpgaDriver& driver = instrument->driver;
    const int slots[4] = {10, 11, 27, 36};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(driver.waitForNoMembers(kProto, 0xFFFFFFFFu, kWaitMs));
        for (size_t k = 0; k < c.answers.size(); ++k)
            send(AUD_OUTPUT_ROUTE, RoutePayload(slots[k / 5], int(k % 5), 1, 48, 1, 0, 0));
        ASSERT_TRUE(driver.waitForMembers(kProto, 0xFFFFFFFFu, c.answers.size(), kWaitMs));
        for (const Answer& a : c.answers)
            driver.pushAnswer(NL_DEREG_REQUEST, a);
        const size_t before = releases();

        OutputWatch out(1);
        const auto start = std::chrono::steady_clock::now();
        send(AUD_CLEAR_ROUTE);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(occurrences(out.finish(), "outroute.cpp: Failed to deregister channel\n"), c.failed);
        EXPECT_LT(took.count(), 30.0) << "far beyond the 2 s shared and 150 ms per answer";
        EXPECT_EQ(releases(before + c.answers.size()), before + c.answers.size());
        for (auto& n : service->O_nodes)
            n.timeslot = -1;
    }
}

TEST_F(OutRouteTableTest, TearDownStopsEveryRouteStillStreaming)
{
    FpgaDriver& driver = instrument->driver;
    const int slots[4] = {10, 11, 27, 36};
    uint32_t groups = 0;
    for (int ts : slots) {
        groups |= driver.groupForSlot(ts);
        for (int ch = 0; ch < 5; ++ch)
            send(AUD_OUTPUT_ROUTE, RoutePayload(ts, ts + 100 * (ch % 2), 1, 48, 1, 0, 0));
    }
    ASSERT_TRUE(driver.waitForMembers(kProto, groups, 20, kWaitMs));
    driver.startStreaming(FPGA_FRAME_SAMPLES, 8000, nullptr); // the driver's real-time pace
    for (int ts : slots) {
        ASSERT_TRUE(sink.waitFor(uint8_t(ts)));
        ASSERT_TRUE(sink.waitFor(uint8_t(ts + 100)));
    }

    stopService();
    driver.stopStreaming();
    EXPECT_EQ(releases(20), 20u);
    EXPECT_TRUE(driver.members(kProto, 0xFFFFFFFFu).empty());
    EXPECT_TRUE(driver.channels().empty());
}

} // namespace
