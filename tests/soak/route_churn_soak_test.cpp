// Route churn: thousands of route commands (adds, removals, evictions, clears), with scaling and input
// route changes and AUD_DATA blocks in between, while the routes stream. Meant for the thread
// sanitizer as much as for the table: the command task, the route tasks, the bus and the driver all
// run at once.
//
// After every batch the route table is compared with a model of its rules, so that no run of commands
// can leave it inconsistent; at the end every route the driver granted matches a route in the table,
// and a clear gives every channel back.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "msgq_observe.h"
#include "soak_support.h"

namespace {

constexpr int kProto = FpgaDriver::kRegistrationProtocol;
constexpr int kNodes = 4;
constexpr int kPerNode = 5;

// The table as its rules make it: four nodes of up to five routes (by channel; -1 is a free entry).
struct TableModel {
    struct Node {
        int timeslot = -1;
        std::array<int, kPerNode> chans{{-1, -1, -1, -1, -1}};
        int count() const
        {
            int n = 0;
            for (int c : chans)
                n += c >= 0;
            return n;
        }
    };
    std::array<Node, kNodes> nodes;

    Node* find(int ts)
    {
        for (Node& n : nodes)
            if (n.timeslot == ts)
                return &n;
        return nullptr;
    }
    void remove(Node& n, int chan)
    {
        for (int& c : n.chans)
            if (c >= 0 && (chan == -1 || c == chan))
                c = -1;
    }
    void command(int ts, int chan, int enable, int length)
    {
        if (ts >= OUTROUTE_TIMESLOTS)
            return;
        if (enable == 0) {
            if (Node* n = find(ts))
                remove(*n, chan);
            return;
        }
        if (length < 1 || length > AUDIO_MAX_SAMPLES)
            return;
        Node* n = find(ts);
        if (!n) {
            // The node with fewest routes (the first of equals) is emptied and given the timeslot.
            n = &nodes[0];
            for (Node& m : nodes)
                if (m.count() < n->count())
                    n = &m;
            remove(*n, -1);
            n->timeslot = ts;
        }
        int entry = 0;
        while (entry < kPerNode && n->chans[entry] >= 0)
            ++entry;
        if (entry == kPerNode)
            entry = kPerNode - 1; // a full node gives up its last entry
        n->chans[entry] = chan;
    }
    void clear()
    {
        for (Node& n : nodes)
            remove(n, -1);
    }
    int routes() const
    {
        int r = 0;
        for (const Node& n : nodes)
            r += n.count();
        return r;
    }
};

class RouteChurn : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NE(sink.subscribe(client), nullptr);
    }

    void post(uint32_t code, const std::vector<uint32_t>& payload)
    {
        Message msg(simbus::serviceCpu(), soak::word(code), payload);
        client->send(msg.hdr(), 0);
    }

    // Waits until the command task has applied everything posted so far. (The bus as a whole is never
    // idle while routes stream faster than a slow build delivers.) The last scaling entry is the
    // marker; nothing else sets it.
    void applied()
    {
        const int32_t marker = ++markers;
        post(AUD_TS_SCALE, {kMarkerSlot, uint32_t(marker)});
        ASSERT_TRUE(wait_until([&] { return OutputRoute::Scaling[kMarkerSlot].load() == marker; }, soak::kWaitMs))
            << "the command task never came to marker " << marker;
        ASSERT_TRUE(msgQWaitIdle(service->Busy, soak::kWaitMs)) << "the command task never came back to its queue";
    }

    // The service's table against the model; read only while the command task waits for work.
    void expectTable(const TableModel& model, int after)
    {
        for (int i = 0; i < kNodes; ++i) {
            const OutRouteNode& node = service->O_nodes[i];
            const TableModel::Node& want = model.nodes[size_t(i)];
            ASSERT_EQ(node.timeslot, want.timeslot) << "node " << i << " after " << after << " commands";
            ASSERT_EQ(node.count, want.count()) << "node " << i << " after " << after << " commands";
            for (int e = 0; e < kPerNode; ++e) {
                const OutputRoute* route = node.Objlist[e];
                ASSERT_EQ(route != nullptr, want.chans[size_t(e)] >= 0)
                    << "node " << i << " entry " << e << " after " << after << " commands";
                if (route) {
                    ASSERT_EQ(route->ChannelNo, want.chans[size_t(e)])
                        << "node " << i << " entry " << e << " after " << after << " commands";
                }
            }
        }
    }

    static constexpr uint32_t kMarkerSlot = OUTROUTE_TIMESLOTS - 1;
    int32_t markers = 0;
    soak::PacketSink sink;
};

TEST_F(RouteChurn, ThousandsOfRouteCommandsWhileRoutesStream)
{
    const int commands = soak::count(10000, 5000, 5000, 2000);
    constexpr int kBatch = 25;
    FpgaDriver& driver = instrument->driver;
    const size_t threads = soak::threads();
    driver.setRecording(false);
    driver.startStreaming(48, 4000, nullptr);

    // Six timeslots for four nodes: new timeslots keep evicting nodes. Eight channels for five entries:
    // full nodes keep giving up their last entry.
    const uint8_t slots[6] = {4, 12, 19, 27, 35, 39};
    static const uint16_t lengths[] = {1, 17, 48, 100, 384, 1000, 0, 5001};
    std::mt19937 rng(0x5eed0003);
    TableModel model;
    int adds = 0, removals = 0, clears = 0;
    for (int n = 0; n < commands;) {
        for (int b = 0; b < kBatch && n < commands; ++b, ++n) {
            const unsigned pick = rng() % 100;
            const uint8_t slot = pick % 17 == 0 ? uint8_t(40 + rng() % 3) : slots[rng() % 6];
            const uint8_t ch = uint8_t(rng() % 8);
            if (pick < 50) {
                const uint16_t length = lengths[rng() % 8];
                post(AUD_OUTPUT_ROUTE,
                     soak::outputRoute(slot, ch, length, uint8_t(rng() % 4), 1, PARAM_DSP, int32_t(rng())));
                model.command(slot, ch, 1, length);
                ++adds;
            } else if (pick < 72) {
                post(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, ch, 48, 1, 0));
                model.command(slot, ch, 0, 48);
                ++removals;
            } else if (pick < 75) {
                post(AUD_CLEAR_ROUTE, {});
                model.clear();
                ++clears;
            } else if (pick < 85) {
                const uint32_t ts = uint32_t(rng() % 42);
                post(AUD_TS_SCALE, {ts == kMarkerSlot ? 41 : ts, uint32_t(rng())});
            } else if (pick < 92) {
                // Blocks on the channels the input routes are switched between.
                Message msg = soak::dataBlock(simbus::serviceCpu(), uint8_t(rng() % 6), uint16_t(rng() % 200), 0);
                client->send(msg.hdr(), 0);
            } else {
                post(AUD_INPUT_ROUTE, soak::inputRoute(uint8_t(rng() % 5), uint8_t(rng() % 2), uint8_t(rng() % 6)));
            }
        }
        ASSERT_NO_FATAL_FAILURE(applied());
        ASSERT_NO_FATAL_FAILURE(expectTable(model, n));
    }

    // Every route of the table has its channel; the driver has granted no other.
    ASSERT_TRUE(driver.waitForChannels(size_t(model.routes()), soak::kWaitMs))
        << driver.channels().size() << " channels granted for " << model.routes() << " routes";
    for (const TableModel::Node& node : model.nodes) {
        size_t granted = 0;
        for (const FpgaDriver::Channel& c : driver.channels())
            granted += c.slot == node.timeslot;
        EXPECT_EQ(granted, size_t(node.count())) << "timeslot " << node.timeslot;
    }

    post(AUD_CLEAR_ROUTE, {});
    ASSERT_NO_FATAL_FAILURE(applied());
    driver.stopStreaming();
    EXPECT_TRUE(driver.waitForNoMembers(kProto, 0xFFFFFFFFu, soak::kWaitMs));
    EXPECT_TRUE(driver.waitForChannels(0, soak::kWaitMs));
    size_t registrations = 0, releases = 0;
    for (const FpgaDriver::Request& r : driver.requests()) {
        registrations += r.type == NL_REG_REQUEST;
        releases += r.type == NL_DEREG_REQUEST;
    }
    EXPECT_EQ(registrations, releases) << "a route was never released";
    EXPECT_TRUE(soak::waitForThreads(threads)) << soak::threads() << " threads, " << threads << " before";
    EXPECT_GT(sink.total(), 0u) << "the routes never streamed";
    EXPECT_TRUE(sink.faults().empty()) << sink.faults().front();
    std::printf("%d commands: %d adds, %d removals, %d clears, %zu routes made, %zu packets\n", commands, adds,
                removals, clears, registrations, sink.total());
    for (int s = 0; s < OUTROUTE_TIMESLOTS; ++s)
        OutputRoute::Scaling[s].store(0);
}

} // namespace
