// The bus socket: a server in this process, a bus endpoint of its own on the other side, and clients
// that are either BusClient or raw sockets that can send anything at all.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "bus_recorder.h"
#include "bus_socket.h"
#include "instrument_fixture.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000; // a safety net only
constexpr uint8_t kPeerCpu = HOST;

using Bytes = std::vector<uint8_t>;

Bytes tagged(const char* tag, const Bytes& body = {})
{
    Bytes p(4 + body.size());
    std::memcpy(p.data(), tag, 4);
    if (!body.empty())
        std::memcpy(p.data() + 4, body.data(), body.size());
    return p;
}

Bytes helloPacket(uint8_t cpu, uint8_t version = bussocket::kVersion)
{
    return tagged(bussocket::kHello, {version, cpu, 0, 0});
}

// Word k of every message is recognisable: a sequence number in word 4 tells messages apart.
Bytes numbered(uint8_t src, uint8_t dst, uint32_t seq, size_t extraWords = 0)
{
    std::vector<uint32_t> payload(1 + extraWords, 0xA5A5A5A5u);
    payload[0] = seq;
    return make_bus_message(src, dst, 0x0A7E0001u, payload);
}

// A client socket that sends whatever it is given.
class RawConn {
public:
    explicit RawConn(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~RawConn() { closeNow(); }
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool send(const Bytes& p) { return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == ssize_t(p.size()); }

    enum class Got { Packet, Timeout, Closed };
    Got recv(Bytes& out, int timeout_ms = kWaitMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return Got::Timeout;
        out.resize(bussocket::kMaxPacketBytes);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n <= 0)
            return Got::Closed;
        out.resize(size_t(n));
        return Got::Packet;
    }
    // Says hello and expects the acceptance.
    void hello(uint8_t cpu)
    {
        ASSERT_TRUE(send(helloPacket(cpu)));
        Bytes reply;
        ASSERT_EQ(Got::Packet, recv(reply));
        ASSERT_TRUE(bussocket::hasTag(reply.data(), reply.size(), bussocket::kAccepted));
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class BusSocketTest : public ::testing::Test {
protected:
    void SetUp() override { path = dir.path() + "/bus"; }

    void start(BusSocketServer::ExtraHandler extras = {}, BusSocketServer::Limits limits = {})
    {
        server = std::make_unique<BusSocketServer>(path, std::move(extras), limits);
    }

    void waitClients(size_t n)
    {
        ASSERT_TRUE(server->waitForStats([&](const BusSocketServer::Stats& s) { return s.clients == n; }, kWaitMs))
            << "clients now: " << server->stats().clients << ", expected " << n;
    }

    // A message from the client reaches the peer, and one from the peer reaches the client.
    void roundTrip(BusClient& client, uint32_t seq)
    {
        const size_t before = peer.got().size();
        const Bytes out = numbered(client.cpu(), kPeerCpu, seq);
        ASSERT_TRUE(client.send(out)) << client.error();
        ASSERT_TRUE(peer.waitFor(before + 1));
        EXPECT_EQ(out, peer.got().back());
        const Bytes in = numbered(kPeerCpu, client.cpu(), seq);
        ASSERT_EQ(0, peer.send(in));
        Bytes got;
        ASSERT_EQ(BusClient::Status::Message, client.receive(got, kWaitMs));
        EXPECT_EQ(in, got);
    }

    TempDir dir;
    std::string path;
    Recorder peer{kPeerCpu};
    std::unique_ptr<BusSocketServer> server;
};

// ---------------------------------------------------------------------------------------------------

TEST_F(BusSocketTest, MessagesCrossBothWaysByteForByte)
{
    start();
    BusClient client;
    ASSERT_TRUE(client.connect(path, PROTOCOL_L1RX)) << client.error();
    EXPECT_EQ(simbus::serviceCpu(), client.serviceCpu());

    std::vector<Bytes> cases;
    cases.push_back(make_bus_message(PROTOCOL_L1RX, kPeerCpu, 0x0A010013, {}));
    cases.push_back(make_bus_message(7, kPeerCpu, 0xFFFFFFFF, {0, 0xFFFFFFFF, 0x80000001u, 0x01020304}));
    // A header claiming less than itself: the bus carries the 16 header bytes, and so does the socket.
    Bytes shortClaim = make_bus_message(PROTOCOL_L1RX, kPeerCpu, 0x0A020007, {});
    shortClaim[3] = 2;
    cases.push_back(shortClaim);
    // The largest AUD_DATA block there is, with distinct bytes everywhere.
    std::vector<uint32_t> block(5 + 5000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint32_t(0x01000193u * (i + 1));
    cases.push_back(make_bus_message(PROTOCOL_L1RX, kPeerCpu, 0x0A040001, block));

    for (const Bytes& m : cases)
        ASSERT_TRUE(client.send(m)) << client.error();
    ASSERT_TRUE(peer.waitFor(cases.size()));
    EXPECT_EQ(cases, peer.got());

    for (Bytes m : cases) {
        m[1] = PROTOCOL_L1RX; // to the client's processor
        m[0] = kPeerCpu;
        ASSERT_EQ(0, peer.send(m));
        Bytes got;
        ASSERT_EQ(BusClient::Status::Message, client.receive(got, kWaitMs));
        EXPECT_EQ(m, got);
    }
}

TEST_F(BusSocketTest, EveryClientOfAProcessorReceivesItsMessagesAndNoOther)
{
    start();
    BusClient a, b, other;
    ASSERT_TRUE(a.connect(path, FPGA_BUS)) << a.error();
    ASSERT_TRUE(b.connect(path, FPGA_BUS)) << b.error();
    ASSERT_TRUE(other.connect(path, FPGA_ZUV)) << other.error();
    const Bytes m = numbered(kPeerCpu, FPGA_BUS, 1);
    ASSERT_EQ(0, peer.send(m));
    for (BusClient* c : {&a, &b}) {
        Bytes got;
        ASSERT_EQ(BusClient::Status::Message, c->receive(got, kWaitMs));
        EXPECT_EQ(m, got);
    }
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    Bytes got;
    EXPECT_EQ(BusClient::Status::Timeout, other.receive(got, 0));
}

// ---------------------------------------------------------------------------------------------------
// The socket file

TEST_F(BusSocketTest, SocketFileIsTheOwnersAlone)
{
    start();
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // Somebody listens there already: refused, and the first server goes on serving.
    EXPECT_THROW(BusSocketServer second(path), std::runtime_error);
    BusClient client;
    ASSERT_TRUE(client.connect(path, PARAM_DSP)) << client.error();
    roundTrip(client, 1);

    server.reset();
    EXPECT_NE(0, ::lstat(path.c_str(), &st)) << "the socket file outlived its server";
}

TEST_F(BusSocketTest, OnlyAStaleSocketIsReplaced)
{
    // A regular file and a directory stay as they are.
    {
        std::ofstream(path) << "keep me";
        EXPECT_THROW(start(), std::runtime_error);
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ("keep me", text);
        ::unlink(path.c_str());
    }
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    EXPECT_THROW(start(), std::runtime_error);
    ASSERT_EQ(0, ::rmdir(path.c_str()));

    // A socket file nobody listens on is left over from a run that crashed.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    ::close(stale);
    ASSERT_NO_THROW(start());
    BusClient client;
    ASSERT_TRUE(client.connect(path, PARAM_DSP)) << client.error();
    roundTrip(client, 1);

    // What replaced our socket file meanwhile is not ours to remove.
    ::unlink(path.c_str());
    std::ofstream(path) << "new";
    server.reset();
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
}

// ---------------------------------------------------------------------------------------------------
// Bad input

TEST_F(BusSocketTest, BadHelloClosesThatConnectionOnly)
{
    BusSocketServer::Limits limits;
    limits.helloTimeoutMs = 100;
    start({}, limits);
    BusClient good;
    ASSERT_TRUE(good.connect(path, PARAM_DSP)) << good.error();

    std::mt19937 random(7);
    Bytes noise(40);
    for (uint8_t& b : noise)
        b = uint8_t(random());
    const Bytes whole = helloPacket(PARAM_DSP);
    const Bytes cut(whole.begin(), whole.begin() + 6);
    Bytes trailing = helloPacket(PARAM_DSP);
    trailing.push_back(0);
    Bytes reserved = helloPacket(PARAM_DSP);
    reserved[7] = 1;
    const struct {
        const char* what;
        Bytes first; // empty vector with `silent`: say nothing at all
        bool silent;
    } cases[] = {
        {"an empty packet", {}, false},
        {"a cut hello", cut, false},
        {"a hello with bytes after it", trailing, false},
        {"reserved bytes set", reserved, false},
        {"another version", helloPacket(PARAM_DSP, 2), false},
        {"processor 0", helloPacket(CPU_INVALID), false},
        {"processor 8", helloPacket(NUM_CPU_IDS), false},
        {"processor 255", helloPacket(255), false},
        {"the service's own processor", helloPacket(simbus::serviceCpu()), false},
        {"a message first", tagged(bussocket::kMessage, numbered(PARAM_DSP, kPeerCpu, 9)), false},
        {"a request first", tagged(bussocket::kRequest, Bytes{'r', 'e', 'g', 's'}), false},
        {"noise", noise, false},
        {"nothing within the time allowed", {}, true},
    };
    uint64_t refused = server->stats().refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConn conn(path);
        if (!c.silent) {
            ASSERT_TRUE(conn.send(c.first));
        }
        Bytes reply;
        RawConn::Got got = conn.recv(reply);
        if (got == RawConn::Got::Packet && !c.silent) {
            EXPECT_TRUE(bussocket::hasTag(reply.data(), reply.size(), bussocket::kRefused));
            got = conn.recv(reply);
        }
        EXPECT_EQ(RawConn::Got::Closed, got);
        ++refused;
        EXPECT_TRUE(
            server->waitForStats([&](const BusSocketServer::Stats& s) { return s.refused == refused; }, kWaitMs));
    }
    EXPECT_EQ(1u, server->stats().clients);
    EXPECT_TRUE(peer.got().empty()) << "something of a refused connection reached the bus";
    roundTrip(good, 1);
}

TEST_F(BusSocketTest, TooManyConnectionsAreTurnedAway)
{
    BusSocketServer::Limits limits;
    limits.connections = 2;
    start({}, limits);
    BusClient a, b, c;
    ASSERT_TRUE(a.connect(path, PARAM_DSP)) << a.error();
    ASSERT_TRUE(b.connect(path, PARAM_DSP)) << b.error();
    EXPECT_FALSE(c.connect(path, PARAM_DSP));
    EXPECT_NE(std::string::npos, c.error().find("too many")) << c.error();
    a.close();
    waitClients(1);
    ASSERT_TRUE(c.connect(path, PARAM_DSP)) << c.error();
    roundTrip(c, 1);
}

TEST_F(BusSocketTest, GarbageAfterHelloIsDroppedAndTheConnectionStays)
{
    start();
    RawConn raw(path);
    raw.hello(PROTOCOL_L2_3);
    BusClient other;
    ASSERT_TRUE(other.connect(path, PROTOCOL_L2_3)) << other.error();

    const Bytes valid = numbered(PROTOCOL_L2_3, kPeerCpu, 1);
    auto withLength = [&](size_t bytes, uint16_t lengthWords) {
        Bytes m(bytes, 0x11);
        m[0] = PROTOCOL_L2_3;
        m[1] = kPeerCpu;
        m[2] = uint8_t(lengthWords >> 8);
        m[3] = uint8_t(lengthWords);
        return tagged(bussocket::kMessage, m);
    };
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"an empty packet", {}},
        {"less than a tag", {'M', 'E', 'S'}},
        {"a tag alone", tagged(bussocket::kMessage)},
        {"less than a header", withLength(15, 4)},
        {"a header claiming more than it has", withLength(16, 5)},
        {"a message longer than its header says", withLength(20, 4)},
        {"a short claim with more than a header", withLength(20, 2)},
        {"not whole words", withLength(18, 4)},
        {"the largest claim with little behind it", withLength(64, 0xFFFF)},
        {"an unknown tag", tagged("ABCD", valid)},
        {"a tag in lower case", tagged("mesg", valid)},
        {"a second hello", helloPacket(PARAM_DSP)},
    };
    std::mt19937 random(11);
    for (int k = 0; k < 50; ++k) {
        Bytes noise(random() % 64);
        for (uint8_t& b : noise)
            b = uint8_t(random());
        if (noise.size() >= 4 &&
            (bussocket::hasTag(noise.data(), noise.size(), bussocket::kMessage) ||
             bussocket::hasTag(noise.data(), noise.size(), bussocket::kRequest)))
            continue;
        cases.push_back({"noise", noise});
    }

    for (const auto& c : cases)
        ASSERT_TRUE(raw.send(c.second)) << c.first;
    // Packets of one connection are handled in order: once the valid one is through, so is the rest.
    ASSERT_TRUE(raw.send(tagged(bussocket::kMessage, valid)));
    ASSERT_TRUE(peer.waitFor(1));
    EXPECT_EQ(std::vector<Bytes>{valid}, peer.got()) << "garbage reached the bus";
    EXPECT_EQ(cases.size(), server->stats().rejected);
    EXPECT_EQ(2u, server->stats().clients);

    // Both connections still work both ways.
    Bytes got;
    const Bytes in = numbered(kPeerCpu, PROTOCOL_L2_3, 2);
    ASSERT_EQ(0, peer.send(in));
    ASSERT_EQ(RawConn::Got::Packet, raw.recv(got));
    EXPECT_EQ(tagged(bussocket::kMessage, in), got);
    ASSERT_EQ(BusClient::Status::Message, other.receive(got, kWaitMs));
    EXPECT_EQ(in, got);
    roundTrip(other, 3);
}

// ---------------------------------------------------------------------------------------------------
// Extra requests

TEST_F(BusSocketTest, RequestsAreAnsweredInOrderAndFailuresSaySo)
{
    start([](const std::string& request) {
        if (request == "throw")
            throw std::runtime_error("the handler threw");
        BusSocketServer::ExtraReply r;
        r.ok = request != "fail";
        r.text = "re: " + request;
        return r;
    });
    RawConn raw(path);
    raw.hello(PARAM_DSP);
    const std::vector<std::string> requests = {"regs", "fail", "", "throw", "reg mstr_vol", std::string(5000, 'x')};
    for (const std::string& r : requests)
        ASSERT_TRUE(raw.send(tagged(bussocket::kRequest, Bytes(r.begin(), r.end()))));
    for (const std::string& r : requests) {
        Bytes reply;
        ASSERT_EQ(RawConn::Got::Packet, raw.recv(reply));
        const bool ok = r != "fail" && r != "throw";
        EXPECT_TRUE(bussocket::hasTag(reply.data(), reply.size(), ok ? bussocket::kReply : bussocket::kReplyError))
            << r;
        EXPECT_EQ(r == "throw" ? "the handler threw" : "re: " + r, std::string(reply.begin() + 4, reply.end()));
    }
}

TEST_F(BusSocketTest, WithoutAHandlerEveryRequestFails)
{
    start();
    BusClient client;
    ASSERT_TRUE(client.connect(path, PARAM_DSP)) << client.error();
    BusClient::Reply reply;
    ASSERT_TRUE(client.request("regs", reply, kWaitMs)) << client.error();
    EXPECT_FALSE(reply.ok);
    roundTrip(client, 1);
}

// A handler that takes its time holds up nobody's messages, and messages that arrive while a client
// waits for its reply are kept for it.
TEST_F(BusSocketTest, ASlowRequestHoldsUpNoMessages)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    start([&](const std::string&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return BusSocketServer::ExtraReply{true, "done"};
    });
    BusClient asker, busy;
    ASSERT_TRUE(asker.connect(path, PARAM_DSP)) << asker.error();
    ASSERT_TRUE(busy.connect(path, FPGA_BUS)) << busy.error();

    std::thread waiting([&] {
        BusClient::Reply reply;
        EXPECT_TRUE(asker.request("report", reply, kWaitMs)) << asker.error();
        EXPECT_EQ("done", reply.text);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
    }
    for (uint32_t k = 0; k < 20; ++k)
        roundTrip(busy, k);
    const Bytes meanwhile = numbered(kPeerCpu, PARAM_DSP, 77);
    ASSERT_EQ(0, peer.send(meanwhile));
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    waiting.join();
    Bytes got;
    ASSERT_EQ(BusClient::Status::Message, asker.receive(got, kWaitMs));
    EXPECT_EQ(meanwhile, got);
    server.reset(); // the handler refers to this test's locals
}

// ---------------------------------------------------------------------------------------------------
// Clients that go away, clients that do not read

TEST_F(BusSocketTest, AClientLeavingInTheMiddleIsCleanedUp)
{
    start([](const std::string&) { return BusSocketServer::ExtraReply{true, std::string(100000, 'r')}; });
    BusClient stays;
    ASSERT_TRUE(stays.connect(path, FPGA_ZUV)) << stays.error();

    // The bus keeps delivering to the leaving clients' processor while they go.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (uint32_t k = 0; flooding; ++k) {
            const Bytes m = numbered(kPeerCpu, FPGA_BUS, k, 64);
            peer.send(m);
            if (k % 256 == 0)
                simbus::waitIdle(kWaitMs); // keep the bus's own queues from overflowing
        }
    });
    constexpr int kRounds = 30;
    constexpr uint32_t kEach = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        RawConn leaving(path);
        leaving.hello(FPGA_BUS);
        // Messages and a request in flight towards the server, replies and deliveries towards the client.
        for (uint32_t k = 0; k < kEach; ++k)
            ASSERT_TRUE(leaving.send(tagged(bussocket::kMessage, numbered(FPGA_BUS, FPGA_ZUV, k))));
        ASSERT_TRUE(leaving.send(tagged(bussocket::kRequest, Bytes{'r', 'e', 'g', 's'})));
        if (round % 3 == 1)
            ::shutdown(leaving.fd(), SHUT_WR); // half-closed first
        leaving.closeNow();
        waitClients(1);
    }
    // One that goes before its hello is answered.
    {
        RawConn early(path);
        ASSERT_TRUE(early.send(helloPacket(FPGA_BUS)));
    }
    flooding = false;
    flood.join();
    waitClients(1);
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));

    // What the leaving clients sent before they went reached the bus, all of it.
    Bytes got;
    for (int k = 0; k < kRounds * int(kEach); ++k) {
        ASSERT_EQ(BusClient::Status::Message, stays.receive(got, kWaitMs))
            << k << " arrived; the server sent " << server->stats().toBus << " on the bus";
        EXPECT_EQ(uint32_t(k) % kEach, message_word(got, 4));
    }
    roundTrip(stays, 1);
    BusClient fresh;
    ASSERT_TRUE(fresh.connect(path, FPGA_BUS)) << fresh.error();
    roundTrip(fresh, 2);
}

// An output route request of the service: timeslot and channel name the route, which streams to
// processor `to` (the sender's own unless said).
Bytes routeRequest(uint8_t src, uint8_t dst, uint8_t timeslot, uint8_t channel, bool enable, uint8_t to = 0)
{
    const uint32_t word0 = uint32_t(to ? to : src) << 24 | 1u << 16 | uint32_t(enable ? 1 : 0) << 8 | channel;
    const uint32_t word1 = 384u << 16 | uint32_t(timeslot) << 8;
    return make_bus_message(src, dst, uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE, {word0, word1, 0x123, 7});
}

TEST_F(BusSocketTest, RoutesAClientLeftOpenAreClosedForItWhenItGoes)
{
    start();
    constexpr uint8_t kCpu = FPGA_ZUV;
    const uint8_t svc = simbus::serviceCpu();
    ASSERT_EQ(kPeerCpu, svc) << "the peer stands in for the service here";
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
        const size_t before = peer.count();
        size_t toPeer = 0;
        {
            RawConn conn(path);
            conn.hello(kCpu);
            for (const Route& r : c.sent) {
                ASSERT_TRUE(conn.send(
                    tagged(bussocket::kMessage, routeRequest(kCpu, r.dst, r.timeslot, r.channel, r.enable, r.to))));
                toPeer += r.dst == kPeerCpu;
            }
            ASSERT_TRUE(peer.waitFor(before + toPeer));
            if (c.halfClosed)
                ::shutdown(conn.fd(), SHUT_WR);
        } // gone without a word, as a killed process goes
        waitClients(0);
        ASSERT_TRUE(simbus::waitIdle(kWaitMs));
        const std::vector<Bytes> got = peer.got();
        ASSERT_EQ(before + toPeer + c.closed.size(), got.size());
        for (size_t k = 0; k < c.closed.size(); ++k) {
            Bytes expected = routeRequest(kCpu, svc, c.closed[k].first, c.closed[k].second, false);
            EXPECT_EQ(expected, got[before + toPeer + k]) << "close " << k;
        }
        closedBefore += c.closed.size();
        EXPECT_EQ(closedBefore, server->stats().routesClosed);
    }
}

// The same against the service itself: the route of a client that went without closing it stops
// streaming and gives its channel back to the driver.
class BusSocketServiceTest : public ServiceTest {};

TEST_F(BusSocketServiceTest, AClientThatDiesLeavesNoRouteStreaming)
{
    BusSocketServer server(instrument->dir.path() + "/bus");
    FpgaDriver& driver = instrument->driver;
    constexpr uint8_t kCpu = FPGA_ZUV;
    const uint32_t group = driver.groupForSlot(4);
    {
        BusClient dying;
        ASSERT_TRUE(dying.connect(server.path(), kCpu)) << dying.error();
        ASSERT_TRUE(dying.send(routeRequest(kCpu, simbus::serviceCpu(), 4, 9, true))) << dying.error();
        ASSERT_TRUE(driver.waitForMembers(FpgaDriver::kRegistrationProtocol, group, 1, kWaitMs));
        ASSERT_EQ(1u, driver.sendFrame(group, 4, 0, std::vector<uint32_t>(FPGA_FRAME_SAMPLES, 5)));
        Bytes got;
        ASSERT_EQ(BusClient::Status::Message, dying.receive(got, kWaitMs)) << "the route does not stream";
    }
    EXPECT_TRUE(driver.waitForNoMembers(FpgaDriver::kRegistrationProtocol, group, kWaitMs));
    // The registration and the release answered: the driver's channel table is up to date.
    ASSERT_TRUE(driver.waitForAnswered(2, kWaitMs));
    EXPECT_TRUE(driver.channels().empty()) << "the route's channel is still registered";
    EXPECT_TRUE(server.waitForStats([](const BusSocketServer::Stats& s) { return s.routesClosed == 1; }, kWaitMs));
}

TEST_F(BusSocketTest, ASlowClientLosesMessagesAndHoldsUpNobody)
{
    BusSocketServer::Limits limits;
    limits.queuedMessages = 8;
    start({}, limits);
    BusClient slow, fast;
    ASSERT_TRUE(slow.connect(path, PROTOCOL_L1TX)) << slow.error();
    ASSERT_TRUE(fast.connect(path, PROTOCOL_L1TX)) << fast.error();

    const uint64_t busDropped = simbus::droppedMessages();
    constexpr uint32_t kTotal = 4000;
    constexpr uint32_t kBatch = 8;
    Bytes got;
    for (uint32_t k = 0; k < kTotal; k += kBatch) {
        for (uint32_t j = k; j < k + kBatch; ++j)
            peer.send(numbered(kPeerCpu, PROTOCOL_L1TX, j, 255));
        for (uint32_t j = k; j < k + kBatch; ++j) {
            ASSERT_EQ(BusClient::Status::Message, fast.receive(got, kWaitMs)) << j;
            ASSERT_EQ(j, message_word(got, 4));
        }
    }
    EXPECT_EQ(0u, fast.lost());
    EXPECT_EQ(busDropped, simbus::droppedMessages()) << "the bus itself had to drop";
    EXPECT_GT(server->stats().dropped, 0u) << "the slow client's socket took everything; send more";

    // The slow client gets what was kept, in order, and learns how much it missed.
    uint64_t received = 0;
    uint32_t last = 0;
    bool gap = false;
    while (received + slow.lost() < kTotal) {
        const BusClient::Status status = slow.receive(got, kWaitMs);
        if (status == BusClient::Status::Lost) {
            gap = true;
            continue;
        }
        ASSERT_EQ(BusClient::Status::Message, status) << received << " received, " << slow.lost() << " lost";
        const uint32_t seq = message_word(got, 4);
        if (received > 0) {
            EXPECT_GT(seq, last);
        }
        last = seq;
        ++received;
    }
    EXPECT_TRUE(gap);
    EXPECT_EQ(kTotal, received + slow.lost());
    EXPECT_EQ(server->stats().dropped, slow.lost());

    // Once it reads again, nothing more is lost.
    const Bytes after = numbered(kPeerCpu, PROTOCOL_L1TX, kTotal);
    ASSERT_EQ(0, peer.send(after));
    for (BusClient* c : {&slow, &fast}) {
        ASSERT_EQ(BusClient::Status::Message, c->receive(got, kWaitMs));
        EXPECT_EQ(after, got);
    }
}

// The server goes while clients and the bus are busy in both directions.
TEST_F(BusSocketTest, StoppingWithBusyClientsIsClean)
{
    start([](const std::string& r) { return BusSocketServer::ExtraReply{true, r}; });
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<BusClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<BusClient>());
        ASSERT_TRUE(clients.back()->connect(path, uint8_t(PROTOCOL_L2_3 + i))) << clients.back()->error();
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            BusClient& c = *clients[size_t(i)];
            Bytes got;
            for (uint32_t k = 0;; ++k) {
                if (!c.send(numbered(c.cpu(), kPeerCpu, k)))
                    break;
                BusClient::Reply reply;
                if (k % 16 == 0 && !c.request("x", reply, kWaitMs))
                    break;
                if (c.receive(got, 0) == BusClient::Status::Closed)
                    break;
            }
            ++ended;
        });
    std::thread flood([&] {
        for (uint32_t k = 0; flooding; ++k)
            for (int i = 0; i < kClients; ++i)
                peer.send(numbered(kPeerCpu, uint8_t(PROTOCOL_L2_3 + i), k));
    });
    ASSERT_TRUE(peer.waitFor(1000));
    server.reset();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(kClients, ended.load());
    flooding = false;
    flood.join();
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    struct stat st;
    EXPECT_NE(0, ::lstat(path.c_str(), &st));
}

// A socket someone else put where the client looks: it must hear nothing at all from the client, not even
// the hello. The fake server's listening socket carries the credentials of whoever called listen(): a
// thread of its own takes another effective user id for that (the raw system call changes that thread
// alone) and ends.
TEST(BusClientPeerTest, AServerOfAnotherUserHearsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a server of another user takes root";
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* what;
        bool foreign;
    } cases[] = {
        {"a server of another user", true},
        {"a server of root", false},
    };
    TempDir dir;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path() + "/fake" + std::to_string(++round);
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        int listened = -1;
        std::thread([&] {
            if (c.foreign && ::syscall(SYS_setresuid, -1, kNobody, -1) != 0)
                return;
            listened = ::listen(listener, 4);
        }).join();
        ASSERT_EQ(0, listened) << std::strerror(errno);

        BusClient client;
        bool connected = false;
        std::thread connecting([&] { connected = client.connect(path, PARAM_DSP, kWaitMs); });
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, kWaitMs));
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        Bytes got(64);
        pollfd q{conn, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&q, 1, kWaitMs));
        const ssize_t n = ::recv(conn, got.data(), got.size(), 0);
        if (c.foreign) {
            EXPECT_EQ(0, n) << "the client spoke to a stranger's server";
        } else {
            ASSERT_EQ(ssize_t(bussocket::kHelloBytes), n);
            EXPECT_TRUE(bussocket::hasTag(got.data(), size_t(n), bussocket::kHello));
            const Bytes okay = tagged(bussocket::kAccepted, {bussocket::kVersion, PARAM_DSP, HOST, 0});
            EXPECT_EQ(ssize_t(okay.size()), ::send(conn, okay.data(), okay.size(), MSG_NOSIGNAL));
        }
        connecting.join();
        EXPECT_EQ(!c.foreign, connected) << client.error();
        if (c.foreign) {
            EXPECT_NE(std::string::npos, client.error().find("belongs to user 65534")) << client.error();
        }
        ::close(conn);
        ::close(listener);
    }
}

} // namespace
