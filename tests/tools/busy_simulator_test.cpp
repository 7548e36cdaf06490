// The simulator's requests while other clients keep it busy: the route tables while another client
// opens and closes routes, and a channel claim while the bus does not go quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "fpga_driver.h"
#include "instrument_fixture.h"
#include "sim_answers.h"
#include "sim_bus.h"
#include "sim_requests.h"
#include "sim_session.h"

namespace {

constexpr int kWaitMs = 20000; // a safety net only

using Bytes = std::vector<uint8_t>;

// An output route request: timeslot and channel name the route, which streams to processor `src`.
Bytes route_request(uint8_t src, uint8_t timeslot, uint8_t channel, bool enable)
{
    const uint32_t word0 = uint32_t(src) << 24 | 1u << 16 | uint32_t(enable ? 1 : 0) << 8 | channel;
    const uint32_t word1 = 384u << 16 | uint32_t(timeslot) << 8;
    return make_bus_message(src, simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE,
                            {word0, word1, 0x123, 7});
}

// A session of its own, its output thrown away.
class BusySimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink_ = std::fopen("/dev/null", "w");
        ASSERT_NE(nullptr, sink_);
        SimSession::Options o;
        o.dir = dir_.path() + "/instrument";
        o.quiet = true;
        o.out = o.err = sink_;
        session = std::make_unique<SimSession>(o);
    }
    void TearDown() override
    {
        session.reset();
        if (sink_)
            std::fclose(sink_);
    }

    TempDir dir_;
    std::FILE* sink_ = nullptr;
    std::unique_ptr<SimSession> session;
};

// The route tables a client asks for while another client opens and closes routes: every answer lists
// only routes that client made, whole, and the last one (all closed) none. The tables are the ledger's
// own: the service's table is its command task's alone, which changes it (and frees its routes) meanwhile.
TEST_F(BusySimulator, EveryRouteTableListsWholeRoutesWhileAnotherClientChangesThem)
{
    FpgaDriver& driver = session->driver();
    constexpr uint8_t kCpu = FPGA_ZUV;
    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::thread other([&] {
        Dispatcher* endpoint = simbus::openEndpoint(kCpu);
        auto route = [&](int k, bool enable) {
            // Six timeslots over four nodes: opening evicts, too.
            const Bytes m = route_request(kCpu, uint8_t(1 + k % 6), uint8_t(40 + k % 3), enable);
            endpoint->send(reinterpret_cast<const DispatcherHdr*>(m.data()), 0);
        };
        for (int k = 0; k < kRounds; ++k) {
            // Each change is under way (its registration or a release asked) before the next.
            size_t asked = driver.requestCount();
            route(k, true);
            EXPECT_TRUE(driver.waitForRequests(++asked, kWaitMs)) << k;
            if (k % 2 == 1) {
                route(k - 1, false);
                route(k, false);
            }
        }
        for (int k = 0; k < kRounds; ++k)
            route(k, false);
        simbus::closeEndpoint(endpoint);
        done.store(true);
    });
    size_t answers = 0;
    for (bool last = false; !last; ++answers) {
        last = done.load();
        const BusSocketServer::ExtraReply reply = answer_request(*session, "routes");
        ASSERT_TRUE(reply.ok) << reply.text;
        Json tables;
        std::string error;
        ASSERT_TRUE(decode_answer(reply.text, tables, error)) << error;
        const Json& routes = tables["output_routes"];
        if (last) {
            EXPECT_TRUE(routes.empty()) << routes.dump();
        }
        for (const Json& r : routes) {
            EXPECT_EQ(kCpu, r["processor"].get<int>()) << r.dump();
            EXPECT_EQ(384, r["length"].get<int>()) << r.dump();
            EXPECT_EQ(1, r["decimation"].get<int>()) << r.dump();
            EXPECT_GE(r["timeslot"].get<int>(), 1) << r.dump();
            EXPECT_LE(r["timeslot"].get<int>(), 6) << r.dump();
        }
    }
    other.join();
    EXPECT_GT(answers, 1u);
}

// An endpoint whose callback keeps the bus busy until it is let go.
class BusHolder final : public DispatcherCallback {
public:
    static constexpr uint32_t kWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_STATE;

    BusHolder() : endpoint_(simbus::openEndpoint(FPGA_BUS))
    {
        endpoint_->subscribe(DispatcherCmd::fromWord(kWord), DispatcherCmd::fromWord(0xFFFFFFFF), this);
    }
    ~BusHolder() override
    {
        letGo();
        simbus::closeEndpoint(endpoint_);
    }

    // Sends it a message and waits until its callback holds it.
    bool hold()
    {
        const Bytes m = make_bus_message(FPGA_BUS, FPGA_BUS, kWord, {1});
        endpoint_->send(reinterpret_cast<const DispatcherHdr*>(m.data()), 0);
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return holding_; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_);
        letGo_ = true;
        changed_.notify_all();
    }

    int callback(const DispatcherHdr* msg) override
    {
        endpoint_->release(msg);
        std::unique_lock<std::mutex> lock(m_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return letGo_; });
        return 1;
    }

private:
    Dispatcher* endpoint_;
    std::mutex m_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool letGo_ = false;
};

// A claim while the bus stays busy is refused, and says why, within a second or so (not the ten
// seconds every other client's request would wait behind it); nor does it keep a line of the
// session from running meanwhile. Once the bus is quiet it is granted.
TEST_F(BusySimulator, AChannelClaimOnABusyBusIsRefusedSoonAndHoldsNoLineUp)
{
    BusHolder holder;
    ASSERT_TRUE(holder.hold());
    const auto start = std::chrono::steady_clock::now();
    const BusSocketServer::ExtraReply refused = answer_request(*session, "channel");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_NE(std::string::npos, refused.text.find("the bus has been busy")) << refused.text;
    EXPECT_LT(waited, std::chrono::seconds(5));

    // A line run while a claim waits, and the bus let go only after it: the claim that waited is granted.
    std::atomic<bool> asking{false};
    BusSocketServer::ExtraReply granted;
    std::thread claim([&] {
        asking.store(true);
        granted = answer_request(*session, "channel 9");
    });
    ASSERT_TRUE(wait_until([&] { return asking.load(); }, kWaitMs));
    bool ran = false;
    EXPECT_NE(std::string::npos, session->runCaptured("reg mstr_vol", &ran).find("mstr_vol"));
    EXPECT_TRUE(ran);
    holder.letGo();
    claim.join();
    EXPECT_TRUE(granted.ok) << granted.text;
    Json answer;
    std::string error;
    ASSERT_TRUE(decode_answer(granted.text, answer, error)) << error;
    EXPECT_EQ(9, answer["channel"].get<int>());
}

} // namespace
