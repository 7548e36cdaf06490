// The simulator's route ledger: its copy of the service's route table, the channels it says are in
// use, and the routes of bus socket clients, closed for them once they go.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "bus_recorder.h"
#include "bus_socket.h"
#include "fpga_driver.h"
#include "instrument_fixture.h"
#include "output_route_words.h"
#include "raw_bus_connection.h"
#include "route_ledger.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000; // a safety net only

using Bytes = std::vector<uint8_t>;
using rawbus::RawConn;
using rawbus::tagged;

// An output route request of the service: timeslot and channel name the route, which streams to
// processor `to` (the sender's own unless said).
Bytes route_request(uint8_t src, uint8_t dst, uint8_t timeslot, uint8_t channel, bool enable, uint8_t to = 0)
{
    const uint32_t word0 = uint32_t(to ? to : src) << 24 | 1u << 16 | uint32_t(enable ? 1 : 0) << 8 | channel;
    const uint32_t word1 = 384u << 16 | uint32_t(timeslot) << 8;
    return make_bus_message(src, dst, uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE, {word0, word1, 0x123, 7});
}

bool wait_for_clients(const BusSocketServer& server, size_t n)
{
    return server.waitForStats([&](const BusSocketServer::Stats& s) { return s.clients == n; }, kWaitMs);
}

} // namespace

// A bus socket fed to the ledger, with a recording endpoint standing in for the service.
TEST(RouteLedgerClients, RoutesAClientLeftOpenAreClosedForItWhenItGoes)
{
    TempDir dir;
    const std::string path = dir.path() + "/bus";
    const uint8_t svc = simbus::serviceCpu();
    Recorder peer{svc};
    RouteLedger ledger;
    BusSocketServer server(path, {}, BusSocketServer::Limits(), ledger.clientHooks());
    constexpr uint8_t kCpu = FPGA_ZUV;
    struct Route {
        uint8_t timeslot, channel;
        bool enable;
        uint8_t dst;
        uint8_t to = 0; // the processor the route streams to; 0: the client's own
    };
    const struct {
        const char* what;
        std::vector<Route> sent;
        std::vector<std::pair<uint8_t, uint8_t>> closed; // (timeslot, channel), in that order
        bool halfClosed;
    } cases[] = {
        {"one route left open", {{4, 9, true, svc}}, {{4, 9}}, false},
        {"a route it closed itself", {{4, 9, true, svc}, {4, 9, false, svc}}, {}, false},
        {"the same route opened twice", {{4, 9, true, svc}, {4, 9, true, svc}}, {{4, 9}}, true},
        {"several timeslots and channels",
         {{5, 9, true, svc}, {4, 9, true, svc}, {4, 10, true, svc}, {5, 9, false, svc}},
         {{4, 9}, {4, 10}},
         false},
        {"a close of a route it never opened", {{6, 1, false, svc}}, {}, false},
        {"a route request to another processor", {{4, 9, true, FPGA_BUS}}, {}, false},
        {"a route it asked for another processor's clients", {{4, 9, true, svc, FPGA_BUS}}, {}, false},
    };
    uint64_t closedBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = peer.of(uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE).size();
        size_t toPeer = 0;
        {
            RawConn conn(path);
            conn.hello(kCpu);
            for (const Route& r : c.sent) {
                ASSERT_TRUE(conn.send(
                    tagged(bussocket::kMessage, route_request(kCpu, r.dst, r.timeslot, r.channel, r.enable, r.to))));
                toPeer += r.dst == svc;
            }
            ASSERT_TRUE(peer.waitFor(before + toPeer));
            if (c.halfClosed)
                ::shutdown(conn.fd(), SHUT_WR);
        } // gone without a word, as a killed process goes
        ASSERT_TRUE(wait_for_clients(server, 0));
        ASSERT_TRUE(simbus::waitIdle(kWaitMs));
        const std::vector<Bytes> got = peer.of(uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE);
        ASSERT_EQ(before + toPeer + c.closed.size(), got.size());
        for (size_t k = 0; k < c.closed.size(); ++k) {
            Bytes expected = route_request(kCpu, svc, c.closed[k].first, c.closed[k].second, false);
            EXPECT_EQ(expected, got[before + toPeer + k]) << "close " << k;
        }
        closedBefore += c.closed.size();
        EXPECT_EQ(closedBefore, ledger.routesClosed());
    }
}

// Which channels a connection owns: what it opened for itself and has not closed, and nothing once
// it went.
TEST(RouteLedgerClients, AConnectionOwnsTheChannelsOfItsOpenRoutes)
{
    TempDir dir;
    const std::string path = dir.path() + "/bus";
    const uint8_t svc = simbus::serviceCpu();
    Recorder peer{svc};
    RouteLedger ledger;
    // The id of the connection that sent last (a 64-bit atomic would need libatomic on 32-bit targets).
    std::mutex m;
    uint64_t last = 0;
    auto lastId = [&] {
        std::lock_guard<std::mutex> lock(m);
        return last;
    };
    BusSocketServer::ClientHooks hooks = ledger.clientHooks();
    auto sent = hooks.sent;
    hooks.sent = [&, sent](const BusSocketServer::Client& c, const DispatcherHdr* msg) {
        {
            std::lock_guard<std::mutex> lock(m);
            last = c.id;
        }
        sent(c, msg);
    };
    BusSocketServer server(path, {}, BusSocketServer::Limits(), hooks);
    BusClient a, b;
    ASSERT_TRUE(a.connect(path, FPGA_ZUV)) << a.error();
    ASSERT_TRUE(a.send(route_request(FPGA_ZUV, svc, 4, 9, true)));
    ASSERT_TRUE(a.send(route_request(FPGA_ZUV, svc, 5, 11, true)));
    ASSERT_TRUE(a.send(route_request(FPGA_ZUV, svc, 4, 9, false)));
    ASSERT_TRUE(peer.waitFor(3));
    const uint64_t idA = lastId();
    ASSERT_TRUE(b.connect(path, FPGA_ZUV)) << b.error();
    ASSERT_TRUE(b.send(route_request(FPGA_ZUV, svc, 6, 12, true)));
    ASSERT_TRUE(peer.waitFor(4));
    const uint64_t idB = lastId();
    ASSERT_NE(idA, idB);
    EXPECT_EQ(std::set<unsigned>({11}), ledger.channelsOf(idA));
    EXPECT_EQ(std::set<unsigned>({12}), ledger.channelsOf(idB));
    b.close();
    ASSERT_TRUE(wait_for_clients(server, 1));
    EXPECT_TRUE(ledger.channelsOf(idB).empty());
    EXPECT_EQ(std::set<unsigned>({11}), ledger.channelsOf(idA));
}

// A connection with routes open is delivered the packets of those routes, not every packet of its
// processor; one with none open is delivered every packet, as a listener, unless its hello asked for
// its own routes' audio only; other messages reach all.
TEST(RouteLedgerClients, AConnectionIsDeliveredThePacketsOfItsOwnRoutes)
{
    TempDir dir;
    const std::string path = dir.path() + "/bus";
    const uint8_t svc = simbus::serviceCpu();
    Recorder peer{svc};
    RouteLedger ledger;
    BusSocketServer server(path, {}, BusSocketServer::Limits(), ledger.clientHooks());
    constexpr uint8_t kCpu = FPGA_ZUV;
    BusClient a, b, listener, quiet;
    quiet.askOwnAudioOnly();
    ASSERT_TRUE(quiet.connect(path, kCpu)) << quiet.error();
    ASSERT_TRUE(a.connect(path, kCpu)) << a.error();
    ASSERT_TRUE(b.connect(path, kCpu)) << b.error();
    ASSERT_TRUE(listener.connect(path, kCpu)) << listener.error();
    ASSERT_TRUE(a.send(route_request(kCpu, svc, 4, 9, true)));
    ASSERT_TRUE(a.send(route_request(kCpu, svc, 5, 9, true)));
    ASSERT_TRUE(a.send(route_request(kCpu, svc, 5, 9, false)));
    ASSERT_TRUE(b.send(route_request(kCpu, svc, 5, 11, true)));
    ASSERT_TRUE(peer.waitFor(4));

    // Packets of (timeslot, channel) to the clients' processor, then a command that ends the run.
    Dispatcher* sender = simbus::openEndpoint(svc);
    auto packet = [&](uint8_t slot, uint8_t chan) {
        const Bytes m = make_bus_message(svc, kCpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA,
                                         {48000, uint32_t(chan) << 24 | uint32_t(slot) << 16 | 1, 0, 0, 0, 0x5A});
        sender->send(reinterpret_cast<const DispatcherHdr*>(m.data()), 0);
    };
    const uint64_t takenBefore = simbus::endpointTraffic(kCpu).taken;
    const std::pair<uint8_t, uint8_t> sent[] = {{4, 9}, {5, 11}, {5, 9}, {4, 11}, {7, 3}};
    for (const auto& p : sent)
        packet(p.first, p.second);
    const Bytes end = make_bus_message(svc, kCpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_STATE, {1});
    sender->send(reinterpret_cast<const DispatcherHdr*>(end.data()), 0);
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    // Kept from a connection by the bus itself, at send: a and b were sent one packet each, the listener
    // and the ledger's own counter all five, the quiet one none, and the command went to the four
    // connections.
    EXPECT_EQ(1u + 1u + 5u + 5u + 4u, simbus::endpointTraffic(kCpu).taken - takenBefore);

    // What each client was delivered up to the closing command, as (timeslot, channel).
    auto delivered = [](BusClient& c) {
        std::vector<std::pair<uint8_t, uint8_t>> got;
        Bytes m;
        while (c.receive(m, kWaitMs) == BusClient::Status::Message) {
            AudioPacket p;
            if (!parse_audio_packet(m, p))
                break; // the closing command
            got.emplace_back(p.sourceSlot, p.chan);
        }
        return got;
    };
    using Got = std::vector<std::pair<uint8_t, uint8_t>>;
    EXPECT_EQ(Got({{4, 9}}), delivered(a));
    EXPECT_EQ(Got({{5, 11}}), delivered(b));
    EXPECT_EQ(Got(std::begin(sent), std::end(sent)), delivered(listener));
    EXPECT_EQ(Got(), delivered(quiet));
    simbus::closeEndpoint(sender);
}

// The same against the service itself: the route of a client that went without closing it stops
// streaming and gives its channel back to the driver.
class RouteLedgerServiceTest : public ServiceTest {};

TEST_F(RouteLedgerServiceTest, AClientThatDiesLeavesNoRouteStreaming)
{
    RouteLedger ledger;
    BusSocketServer server(instrument->dir.path() + "/bus", {}, BusSocketServer::Limits(), ledger.clientHooks());
    FpgaDriver& driver = instrument->driver;
    constexpr uint8_t kCpu = FPGA_ZUV;
    const uint32_t group = driver.groupForSlot(4);
    {
        BusClient dying;
        ASSERT_TRUE(dying.connect(server.path(), kCpu)) << dying.error();
        ASSERT_TRUE(dying.send(route_request(kCpu, simbus::serviceCpu(), 4, 9, true))) << dying.error();
        ASSERT_TRUE(driver.waitForMembers(FpgaDriver::kRegistrationProtocol, group, 1, kWaitMs));
        ASSERT_EQ(1u, driver.sendFrame(group, 4, 0, std::vector<uint32_t>(FPGA_FRAME_SAMPLES, 5)));
        Bytes got;
        ASSERT_EQ(BusClient::Status::Message, dying.receive(got, kWaitMs)) << "the route does not stream";
    }
    EXPECT_TRUE(driver.waitForNoMembers(FpgaDriver::kRegistrationProtocol, group, kWaitMs));
    // The registration and the release answered: the driver's channel table is up to date.
    ASSERT_TRUE(driver.waitForAnswered(2, kWaitMs));
    EXPECT_TRUE(driver.channels().empty()) << "the route's channel is still registered";
    ASSERT_TRUE(wait_for_clients(server, 0));
    EXPECT_EQ(1u, ledger.routesClosed());
}

// The copy follows the table's rules, the service's acceptance check included: a request the service
// turns away evicts nothing from the copy either, so the tables keep the words only the copy knows,
// and a route evicted by the table's rules gives its channel back.
TEST_F(RouteLedgerServiceTest, TheCopyFollowsTheTablesRules)
{
    RouteLedger ledger;
    for (uint8_t slot = 1; slot <= 4; ++slot)
        send(AUD_OUTPUT_ROUTE, output_route_words(kClientCpu, 1, 1, uint8_t(20 + slot), 48, slot, 0x42, 0));
    const struct {
        const char* what;
        uint16_t length;
    } refused[] = {{"no samples", 0}, {"more samples than a message holds", AUDIO_MAX_SAMPLES + 1}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        send(AUD_OUTPUT_ROUTE, output_route_words(kClientCpu, 1, 1, 30, r.length, 9, 0x42, 0));
        const RouteLedger::Json tables = ledger.tables(*service, instrument->driver);
        ASSERT_EQ(4u, tables["output_routes"].size());
        for (const auto& route : tables["output_routes"]) {
            EXPECT_EQ(48, route["length"].get<int>()) << route.dump();
            EXPECT_EQ(0x42u, route["typecode"].get<uint32_t>()) << route.dump();
        }
        EXPECT_FALSE(ledger.channelInUse(30));
        EXPECT_EQ(4u, ledger.routesMade());
    }
    // A fifth timeslot evicts the least used node: timeslot 1's, channel 21.
    send(AUD_OUTPUT_ROUTE, output_route_words(kClientCpu, 1, 1, 31, 48, 9, 0x42, 0));
    EXPECT_FALSE(ledger.channelInUse(21));
    EXPECT_TRUE(ledger.channelInUse(31));
    EXPECT_TRUE(ledger.channelInUse(22));
    send(AUD_CLEAR_ROUTE);
    EXPECT_FALSE(ledger.channelInUse(22));
    EXPECT_TRUE(ledger.tables(*service, instrument->driver)["output_routes"].empty());
}

// A client that stops reading loses packets of its own routes only (the others' are not delivered to it),
// and what the bus socket dropped for it is counted for its route, reaches "top" and adds up to the
// client's own loss count.
TEST_F(RouteLedgerServiceTest, TheSocketsDropsAreCountedForTheirRouteAndTheClientLearnsThemAll)
{
    RouteLedger ledger;
    BusSocketServer::Limits limits;
    limits.queuedMessages = 8;
    BusSocketServer server(instrument->dir.path() + "/bus", {}, limits, ledger.clientHooks());
    const uint8_t svc = simbus::serviceCpu();
    constexpr uint8_t kCpu = FPGA_ZUV;
    RawConn stalled(server.path());
    stalled.hello(kCpu);
    BusClient reading;
    ASSERT_TRUE(reading.connect(server.path(), kCpu)) << reading.error();
    ASSERT_TRUE(stalled.send(tagged(bussocket::kMessage, route_request(kCpu, svc, 4, 9, true))));
    ASSERT_TRUE(reading.send(route_request(kCpu, svc, 5, 11, true))) << reading.error();
    ASSERT_TRUE(server.waitForStats([](const BusSocketServer::Stats& s) { return s.toBus >= 2; }, kWaitMs));
    drain();

    // Packets of both routes, large enough that the stalled client's socket soon holds no more.
    Dispatcher* sender = simbus::openEndpoint(svc);
    auto packet = [&](uint8_t slot, uint8_t chan, uint32_t seq) {
        std::vector<uint32_t> payload(6 + 4000, 0x5A);
        payload[0] = 48000;
        payload[1] = uint32_t(chan) << 24 | uint32_t(slot) << 16 | 4000;
        payload[5] = seq;
        const Bytes m = make_bus_message(svc, kCpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, payload);
        sender->send(reinterpret_cast<const DispatcherHdr*>(m.data()), 0);
    };
    constexpr uint32_t kPackets = 400;
    Bytes got;
    for (uint32_t k = 0; k < kPackets; ++k) {
        packet(4, 9, k);
        packet(5, 11, k);
        ASSERT_EQ(BusClient::Status::Message, reading.receive(got, kWaitMs)) << k;
    }
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    const uint64_t dropped = server.stats().dropped;
    ASSERT_GT(dropped, 0u) << "the stalled client's socket took everything; send more";

    const RouteLedger::Json figures = ledger.top(*service, instrument->driver);
    EXPECT_EQ(dropped, figures["socket_dropped"].get<uint64_t>());
    ASSERT_EQ(2u, figures["output_routes"].size()) << figures.dump();
    for (const auto& r : figures["output_routes"])
        EXPECT_EQ(r["channel"] == 9 ? dropped : 0u, r["dropped"].get<uint64_t>()) << r.dump();

    uint64_t received = 0, lost = 0;
    while (received + lost < kPackets && stalled.recv(got) == RawConn::Got::Packet) {
        if (bussocket::hasTag(got.data(), got.size(), bussocket::kLost))
            lost += uint64_t(got[4]) << 24 | uint64_t(got[5]) << 16 | uint64_t(got[6]) << 8 | got[7];
        else if (bussocket::hasTag(got.data(), got.size(), bussocket::kMessage)) {
            AudioPacket p;
            ASSERT_TRUE(parse_audio_packet(Bytes(got.begin() + 4, got.end()), p));
            EXPECT_EQ(9, p.chan) << "another client's packet";
            ++received;
        }
    }
    EXPECT_EQ(dropped, lost);
    EXPECT_EQ(kPackets, received + lost);
    EXPECT_EQ(0u, reading.lost());
    simbus::closeEndpoint(sender);
}
