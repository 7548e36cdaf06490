// Tear-down at the worst moments: while 20 routes stream, while a release waits on a silent driver,
// and while the bus floods the service with commands and data. It must end, in bounded time, leaving
// no thread, descriptor, socket or channel behind.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soak_support.h"

namespace {

constexpr int kProto = FpgaDriver::kRegistrationProtocol;
// Far beyond any tear-down the rules allow: a hang, not a slow machine.
constexpr int kTearDownLimitMs = 60000;
// A release waits at most 2 s for a silent driver; twice that per release, and 10 s besides, is
// still a generous limit, yet one that a wait without bound (or a much longer one) cannot meet.
constexpr int silentLimitMs(int releases) { return releases * 4000 + 10000; }

class TearDown : public ServiceTest {
protected:
    void SetUp() override
    {
        prepare();
        ASSERT_NE(sink.subscribe(client), nullptr);
        // What lives as long as the process is made by the first service.
        startService();
        stopService();
        ASSERT_TRUE(simbus::waitIdle(soak::kWaitMs));
        threads = soak::threads();
        fds = soak::openFds();
    }

    FpgaDriver& driver() { return instrument->driver; }

    void post(uint32_t code, const std::vector<uint32_t>& payload)
    {
        Message msg(simbus::serviceCpu(), soak::word(code), payload);
        client->send(msg.hdr(), 0);
    }

    // Requests of `type` the driver received since it had received `from` requests.
    size_t requestsOfType(uint8_t type, size_t from)
    {
        size_t n = 0;
        const std::vector<FpgaDriver::Request> all = driver().requests();
        for (size_t i = from; i < all.size(); ++i)
            n += all[i].type == type;
        return n;
    }

    // The same once at least `expected` have arrived (or the wait ran out). A release that finds its
    // operation's waiting time used up closes its socket right after its request, so the driver may
    // record that request a moment after the tear-down has returned.
    size_t requestsOfType(uint8_t type, size_t from, size_t expected)
    {
        for (;;) {
            const size_t seen = driver().requestCount();
            const size_t n = requestsOfType(type, from);
            if (n >= expected || !driver().waitForRequests(seen + 1, soak::kWaitMs))
                return n;
        }
    }

    // After a tear-down: nothing of the service is left in the process or at the driver.
    void expectNothingLeft()
    {
        EXPECT_TRUE(driver().waitForNoMembers(kProto, 0xFFFFFFFFu, soak::kWaitMs));
        EXPECT_TRUE(driver().waitForChannels(0, soak::kWaitMs))
            << driver().channels().size() << " channels still granted";
        EXPECT_TRUE(soak::waitForThreads(threads)) << soak::threads() << " threads, " << threads << " before";
        EXPECT_EQ(soak::openFds(), fds);
        EXPECT_TRUE(sink.faults().empty()) << sink.faults().front();
    }

    soak::PacketSink sink;
    size_t threads = 0;
    size_t fds = 0;
};

TEST_F(TearDown, WhileTwentyRoutesStream)
{
    const int rounds = soak::count(50, 20, 15, 10);
    const uint8_t slots[4] = {2, 11, 23, 37};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t from = driver().requestCount();
        startService();
        std::vector<std::pair<uint8_t, size_t>> channels; // channel, packets before
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 5; ++k) {
                const uint8_t ch = uint8_t(10 * s + k);
                channels.push_back({ch, sink.count(ch)});
                send(AUD_OUTPUT_ROUTE, soak::outputRoute(slots[s], ch, uint16_t(16 + 32 * k)));
            }
        for (uint8_t slot : slots)
            ASSERT_TRUE(driver().waitForMembers(kProto, driver().groupForSlot(slot), 5, soak::kWaitMs));

        driver().startStreaming(48, 2000, nullptr);
        for (const auto& c : channels)
            ASSERT_TRUE(sink.waitFor(c.first, c.second + 3)) << "channel " << int(c.first) << " never streamed";
        soak::mustFinish("tear-down with 20 routes streaming", kTearDownLimitMs, [&] { stopService(); });
        driver().stopStreaming();

        EXPECT_EQ(requestsOfType(NL_REG_REQUEST, from), 20u);
        EXPECT_EQ(requestsOfType(NL_DEREG_REQUEST, from), 20u);
        ASSERT_NO_FATAL_FAILURE(expectNothingLeft());
    }
}

TEST_F(TearDown, WhileAReleaseWaitsOnASilentDriver)
{
    driver().setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::never());
    const uint8_t slot = 14;
    const uint32_t g = driver().groupForSlot(slot);

    // The release is tear-down's own: the route is still in the table.
    {
        const size_t from = driver().requestCount();
        startService();
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, 1, 48));
        ASSERT_TRUE(driver().waitForMembers(kProto, g, 1, soak::kWaitMs));
        soak::OutputWatch out(1);
        soak::mustFinish("tear-down waiting on a silent release", silentLimitMs(1), [&] { stopService(); });
        EXPECT_EQ(out.finish(), soak::kReleaseFailed);
        EXPECT_EQ(requestsOfType(NL_DEREG_REQUEST, from, 1), 1u);
    }
    // Tear-down comes while the command task waits on the driver, in the middle of a clear.
    {
        const size_t from = driver().requestCount();
        startService();
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, 1, 48));
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, 2, 48));
        ASSERT_TRUE(driver().waitForMembers(kProto, g, 2, soak::kWaitMs));
        soak::OutputWatch out(1);
        const size_t asked = driver().requestCount();
        post(AUD_CLEAR_ROUTE, {});
        ASSERT_TRUE(driver().waitForRequests(asked + 1, soak::kWaitMs));
        soak::mustFinish("tear-down during a silent release", silentLimitMs(2), [&] { stopService(); });
        // Each route was released once, by the clear, and each release ran out.
        EXPECT_EQ(out.finish(), std::string(soak::kReleaseFailed) + soak::kReleaseFailed);
        EXPECT_EQ(requestsOfType(NL_DEREG_REQUEST, from, 2), 2u);
    }
    driver().setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept());
    EXPECT_TRUE(driver().waitForNoMembers(kProto, 0xFFFFFFFFu, soak::kWaitMs));
    EXPECT_TRUE(soak::waitForThreads(threads));
    EXPECT_EQ(soak::openFds(), fds);
}

// Commands of every kind and AUD_DATA blocks, sent as fast as the bus takes them from endpoints of
// their own, until told to stop.
class Flood {
public:
    explicit Flood(uint32_t seed) : seed_(seed)
    {
        commands_ = std::thread([this] { sendCommands(); });
        data_ = std::thread([this] { sendData(); });
    }
    ~Flood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (commands_.joinable())
            commands_.join();
        if (data_.joinable())
            data_.join();
    }

private:
    void sendCommands()
    {
        Dispatcher* ep = simbus::openEndpoint(PROTOCOL_L1RX);
        std::mt19937 rng(seed_);
        const uint8_t slots[5] = {3, 9, 17, 26, 33};
        for (uint32_t n = 1; !stop_; ++n) {
            const uint8_t dst = simbus::serviceCpu();
            switch (rng() % 10) {
            case 0:
            case 1:
                send(ep,
                     Message(dst, soak::word(AUD_OUTPUT_ROUTE),
                             soak::outputRoute(slots[rng() % 5], uint8_t(rng() % 8), uint16_t(1 + rng() % 200),
                                               uint8_t(rng() % 3), uint8_t(rng() % 3 != 0))));
                break;
            case 2:
                send(ep,
                     Message(dst, soak::word(rng() % 8 ? AUD_INPUT_ROUTE : AUD_CLEAR_ROUTE),
                             soak::inputRoute(uint8_t(rng() % 4), uint8_t(rng() % 2), uint8_t(rng() % 4))));
                break;
            case 3:
                send(ep, Message(dst, soak::word(AUD_SUMSLOT_ADD), {uint32_t(rng() % 5), uint32_t(rng() % 64)}));
                break;
            case 4:
                send(ep, Message(dst, soak::word(AUD_SPKR_VOL), {uint32_t(rng())}));
                break;
            default:
                // The last one applied tells the test how far the service has come.
                send(ep, Message(dst, soak::word(AUD_TS_SCALE), {39, n}));
            }
        }
        simbus::closeEndpoint(ep);
    }
    void sendData()
    {
        Dispatcher* ep = simbus::openEndpoint(PROTOCOL_L1TX);
        std::mt19937 rng(seed_ + 1);
        while (!stop_) {
            Message msg = soak::dataBlock(simbus::serviceCpu(), uint8_t(rng() % 4), uint16_t(rng() % 385), rng());
            ep->send(msg.hdr(), 0);
        }
        simbus::closeEndpoint(ep);
    }
    static void send(Dispatcher* ep, Message msg) { ep->send(msg.hdr(), 0); }

    const uint32_t seed_;
    std::atomic<bool> stop_{false};
    std::thread commands_;
    std::thread data_;
};

TEST_F(TearDown, WhileTheBusFloodsTheService)
{
    const int rounds = soak::count(20, 8, 6, 4);
    const int32_t applied = soak::count(400, 200, 150, 100);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t from = driver().requestCount();
        const size_t datagrams = driver().datagramCount(26) + driver().datagramCount(27) + driver().datagramCount(28) +
            driver().datagramCount(29);
        OutputRoute::Scaling[39].store(0);
        startService();
        for (uint8_t ts = 0; ts < 4; ++ts)
            send(AUD_INPUT_ROUTE, soak::inputRoute(ts, 1, ts));
        driver().setRecording(false);
        driver().startStreaming(48, 2000, nullptr);
        {
            Flood flood(uint32_t(round) * 7919u);
            ASSERT_TRUE(wait_until([&] { return OutputRoute::Scaling[39].load() >= applied; }, soak::kWaitMs))
                << "the service applied only " << OutputRoute::Scaling[39].load() << " commands";
            ASSERT_TRUE(driver().waitForRouteDatagrams(datagrams + size_t(applied), soak::kWaitMs));
            soak::mustFinish("tear-down in a flood", kTearDownLimitMs, [&] { stopService(); });
        }
        driver().stopStreaming();
        EXPECT_EQ(requestsOfType(NL_REG_REQUEST, from), requestsOfType(NL_DEREG_REQUEST, from))
            << "a route was never released";
        ASSERT_NO_FATAL_FAILURE(expectNothingLeft());
    }
    OutputRoute::Scaling[39].store(0);
}

} // namespace
