// The bus socket: a server in this process, a bus endpoint of its own on the other side, and clients
// that are either BusClient or raw sockets that can send anything at all.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "raw_bus_connection.h"
#include "silent_flood.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000; // a safety net only
constexpr uint8_t kPeerCpu = HOST;

using Bytes = std::vector<uint8_t>;
using rawbus::hello_packet;
using rawbus::RawConn;
using rawbus::tagged;

// Word k of every message is recognisable: a sequence number in word 4 tells messages apart.
Bytes numbered(uint8_t src, uint8_t dst, uint32_t seq, size_t extraWords = 0)
{
    std::vector<uint32_t> payload(1 + extraWords, 0xA5A5A5A5u);
    payload[0] = seq;
    return make_bus_message(src, dst, 0x0A7E0001u, payload);
}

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
    const Bytes whole = hello_packet(PARAM_DSP);
    const Bytes cut(whole.begin(), whole.begin() + 6);
    Bytes trailing = hello_packet(PARAM_DSP);
    trailing.push_back(0);
    Bytes reserved = hello_packet(PARAM_DSP);
    reserved[7] = 1;
    Bytes unknownFlag = hello_packet(PARAM_DSP);
    unknownFlag[6] = 0x02;
    const struct {
        const char* what;
        Bytes first; // empty vector with `silent`: say nothing at all
        bool silent;
    } cases[] = {
        {"an empty packet", {}, false},
        {"a cut hello", cut, false},
        {"a hello with bytes after it", trailing, false},
        {"reserved bytes set", reserved, false},
        {"a flag nobody knows", unknownFlag, false},
        {"another version", hello_packet(PARAM_DSP, 2), false},
        {"processor 0", hello_packet(CPU_INVALID), false},
        {"processor 8", hello_packet(NUM_CPU_IDS), false},
        {"processor 255", hello_packet(255), false},
        {"the service's own processor", hello_packet(simbus::serviceCpu()), false},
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
        {"a second hello", hello_packet(PARAM_DSP)},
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
        ASSERT_TRUE(early.send(hello_packet(FPGA_BUS)));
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

// The owner's hooks: it hears of every message a client sends (before the bus has it) and of a client
// that went while its endpoint can still send, and it may keep delivered messages from a client.
TEST_F(BusSocketTest, TheOwnersHooksSeeEachClientAndMayFilterItsDelivery)
{
    // Shared with the hooks: the server may call them until the fixture ends it.
    struct Heard {
        std::mutex m;
        std::vector<std::pair<uint64_t, Bytes>> sent;
        std::vector<BusSocketServer::Client> departed;
    };
    auto heard = std::make_shared<Heard>();
    std::mutex& m = heard->m;
    std::vector<std::pair<uint64_t, Bytes>>& sent = heard->sent;
    std::vector<BusSocketServer::Client>& departed = heard->departed;
    BusSocketServer::ClientHooks hooks;
    hooks.sent = [heard](const BusSocketServer::Client& c, const DispatcherHdr* msg) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(msg);
        std::lock_guard<std::mutex> lock(heard->m);
        heard->sent.push_back({c.id, Bytes(raw, raw + bussocket::messageBytes(msg->length))});
    };
    hooks.departed = [heard](const BusSocketServer::Client& c, const BusSocketServer::ClientSend& send) {
        {
            std::lock_guard<std::mutex> lock(heard->m);
            heard->departed.push_back(c);
        }
        const Bytes farewell = numbered(c.cpu, kPeerCpu, 99);
        std::vector<uint32_t> aligned((farewell.size() + 3) / 4);
        std::memcpy(aligned.data(), farewell.data(), farewell.size());
        send(reinterpret_cast<const DispatcherHdr*>(aligned.data()));
    };
    // Only messages whose word 4 is even reach a client.
    hooks.deliver = [](const BusSocketServer::Client&, const DispatcherHdr* msg) {
        return msg->length < 5 || (uint32_t(reinterpret_cast<const be_u32*>(msg)[4]) & 1) == 0;
    };
    server = std::make_unique<BusSocketServer>(path, BusSocketServer::ExtraHandler(), BusSocketServer::Limits(), hooks);
    BusClient a, b;
    ASSERT_TRUE(a.connect(path, PROTOCOL_L1RX)) << a.error();
    ASSERT_TRUE(b.connect(path, PROTOCOL_L1TX)) << b.error();
    ASSERT_TRUE(a.send(numbered(PROTOCOL_L1RX, kPeerCpu, 1)));
    ASSERT_TRUE(b.send(numbered(PROTOCOL_L1TX, kPeerCpu, 2)));
    ASSERT_TRUE(peer.waitFor(2));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(2u, sent.size());
        EXPECT_NE(sent[0].first, sent[1].first) << "two connections, one id";
        EXPECT_EQ(peer.got()[0], sent[0].second);
        EXPECT_EQ(peer.got()[1], sent[1].second);
    }

    for (uint32_t seq = 1; seq <= 4; ++seq)
        ASSERT_EQ(0, peer.send(numbered(kPeerCpu, PROTOCOL_L1RX, seq)));
    Bytes got;
    for (uint32_t seq : {2u, 4u}) {
        ASSERT_EQ(BusClient::Status::Message, a.receive(got, kWaitMs));
        EXPECT_EQ(seq, message_word(got, 4));
    }
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    EXPECT_EQ(BusClient::Status::Timeout, a.receive(got, 0)) << "a filtered message came through";
    EXPECT_EQ(0u, a.lost()) << "a filtered message counts as lost";

    b.close();
    waitClients(1);
    ASSERT_TRUE(peer.waitFor(3)) << "what the owner sent for the departed client did not leave";
    EXPECT_EQ(99u, message_word(peer.got()[2], 4));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(1u, departed.size());
        EXPECT_EQ(sent[1].first, departed[0].id);
        EXPECT_EQ(PROTOCOL_L1TX, departed[0].cpu);
    }
    a.close();
    waitClients(0);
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

// What a raw connection that stopped reading gets once it reads again, up to `total` messages counted
// either as received (their sequence numbers, in order) or as lost.
struct Drained {
    std::vector<uint32_t> received;
    uint64_t lost = 0;
};
Drained drain(RawConn& c, uint64_t total)
{
    Drained d;
    Bytes p;
    while (d.received.size() + d.lost < total && c.recv(p) == RawConn::Got::Packet) {
        if (bussocket::hasTag(p.data(), p.size(), bussocket::kMessage))
            d.received.push_back(message_word(Bytes(p.begin() + 4, p.end()), 4));
        else if (bussocket::hasTag(p.data(), p.size(), bussocket::kLost) && p.size() >= 8)
            d.lost += uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | p[7];
    }
    return d;
}

// Stalled readers share one cap on what the server holds for them all: past it the reader holding the
// most loses its newest messages, so that one stalling later keeps everything while it holds less; each
// loss is counted, told to the owner and to the reader.
TEST_F(BusSocketTest, StalledReadersTogetherHoldNoMoreThanTheCapAndTheLargestLosesFirst)
{
    constexpr size_t kCap = 16u << 20;
    constexpr size_t kExtraWords = 16380; // messages of 64 KiB: the socket buffers hold few of them
    constexpr size_t kPacketBytes = bussocket::kTagBytes + (4 + 1 + kExtraWords) * 4;
    BusSocketServer::Limits limits;
    limits.queuedBytesTotal = kCap;
    std::mutex m;
    std::vector<uint8_t> droppedFor; // the processor of each client a message was dropped for
    BusSocketServer::ClientHooks hooks;
    hooks.dropped = [&](const BusSocketServer::Client& c, const DispatcherHdr* msg) {
        std::lock_guard<std::mutex> lock(m);
        droppedFor.push_back(c.cpu);
        EXPECT_EQ(c.cpu, msg->dst);
    };
    server = std::make_unique<BusSocketServer>(path, BusSocketServer::ExtraHandler(), limits, hooks);
    constexpr uint8_t kFirst = PROTOCOL_L1TX, kLater = PROTOCOL_L2_3, kReader = PARAM_DSP;
    RawConn first(path), later(path);
    first.hello(kFirst);
    later.hello(kLater);
    BusClient reader;
    ASSERT_TRUE(reader.connect(path, kReader)) << reader.error();

    // Messages to one stalled reader, and as many to one that keeps up.
    uint32_t readerSeq = 0;
    Bytes got;
    auto feed = [&](uint8_t stalled, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) {
            peer.send(numbered(kPeerCpu, stalled, k, kExtraWords));
            peer.send(numbered(kPeerCpu, kReader, readerSeq, kExtraWords));
            ASSERT_EQ(BusClient::Status::Message, reader.receive(got, kWaitMs)) << readerSeq;
            ASSERT_EQ(readerSeq++, message_word(got, 4));
        }
    };
    // The first reader alone is past the cap (its socket holds at most 2 MiB of it)...
    constexpr uint32_t kToFirst = 400;
    feed(kFirst, kToFirst);
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    const uint64_t firstLostAlone = server->stats().dropped;
    EXPECT_GT(firstLostAlone, 0u);
    // ... then the later one stalls too, for less than half the cap beyond what its socket holds.
    constexpr uint32_t kToLater = 100;
    feed(kLater, kToLater);
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    const BusSocketServer::Stats stats = server->stats();
    EXPECT_LE(stats.queuedBytesPeak, kCap + 2 * kPacketBytes) << "the cap held nothing back";
    EXPECT_LE(stats.queuedBytes, kCap);
    EXPECT_GE(stats.dropped, firstLostAlone + kToLater - 32) << "the later reader's messages took no room";

    const Drained fromFirst = drain(first, kToFirst);
    const Drained fromLater = drain(later, kToLater);
    EXPECT_EQ(kToFirst, fromFirst.received.size() + fromFirst.lost);
    EXPECT_TRUE(std::is_sorted(fromFirst.received.begin(), fromFirst.received.end()));
    EXPECT_EQ(stats.dropped, fromFirst.lost);
    EXPECT_EQ(0u, fromLater.lost) << "the reader that held less lost first";
    EXPECT_EQ(kToLater, fromLater.received.size());
    EXPECT_EQ(0u, reader.lost());
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(stats.dropped, droppedFor.size());
        EXPECT_EQ(size_t(std::count(droppedFor.begin(), droppedFor.end(), kFirst)), droppedFor.size());
    }
    // Read again, they lose nothing more.
    feed(kFirst, 1);
    feed(kLater, 1);
    for (RawConn* c : {&first, &later}) {
        const Drained d = drain(*c, 1);
        EXPECT_EQ(std::vector<uint32_t>{0}, d.received);
    }
}

// What the bus itself turns away for a connection (past the bytes its endpoint may hold) is that
// connection's loss like any other: counted, told to the owner and to the reader before what comes next.
TEST_F(BusSocketTest, WhatTheBusDropsForAConnectionIsItsLossToo)
{
    BusSocketServer::Limits limits;
    limits.endpointHeldBytes = 1; // no message fits
    std::atomic<int> told{0};
    BusSocketServer::ClientHooks hooks;
    hooks.dropped = [&](const BusSocketServer::Client& c, const DispatcherHdr* msg) {
        EXPECT_EQ(c.cpu, msg->dst);
        ++told;
    };
    server = std::make_unique<BusSocketServer>(
        path,
        [](const std::string& r) {
            return BusSocketServer::ExtraReply{true, r};
        },
        limits, hooks);
    constexpr uint8_t kCpu = PROTOCOL_L1TX;
    RawConn conn(path);
    conn.hello(kCpu);
    constexpr uint32_t kSent = 5;
    for (uint32_t k = 0; k < kSent; ++k)
        peer.send(numbered(kPeerCpu, kCpu, k));
    ASSERT_TRUE(simbus::waitIdle(kWaitMs));
    EXPECT_EQ(kSent, server->stats().dropped);
    EXPECT_EQ(int(kSent), told.load());
    // The loss is told ahead of the next thing queued for the connection: here a reply.
    ASSERT_TRUE(conn.send(tagged(bussocket::kRequest, Bytes{'x'})));
    uint64_t lost = 0;
    Bytes p;
    while (conn.recv(p) == RawConn::Got::Packet && !bussocket::hasTag(p.data(), p.size(), bussocket::kReply)) {
        ASSERT_FALSE(bussocket::hasTag(p.data(), p.size(), bussocket::kMessage));
        if (bussocket::hasTag(p.data(), p.size(), bussocket::kLost) && p.size() >= 8)
            lost += uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | p[7];
    }
    EXPECT_TRUE(bussocket::hasTag(p.data(), p.size(), bussocket::kReply));
    EXPECT_EQ(kSent, lost);
}

// Connections that never say hello, from one process or many, as many as the limit or more: a client
// that says hello at once still gets in (before its hello times out for the others).
TEST_F(BusSocketTest, AFloodOfSilentConnectionsLocksOutNoClient)
{
    const struct {
        const char* what;
        int processes, each;
    } floods[] = {
        {"one process, as many as the limit", 1, 64},
        {"one process, more than the limit", 1, 150},
        {"many processes, as many as the limit", 16, 4},
        {"many processes, more than the limit", 8, 20},
    };
    int round = 0;
    for (const auto& f : floods) {
        SCOPED_TRACE(f.what);
        path = dir.path() + "/bus" + std::to_string(++round);
        start();
        testkit::SilentFlood flood(path, f.processes, f.each);
        ASSERT_EQ(size_t(f.processes), flood.processes());
        BusClient client;
        ASSERT_TRUE(client.connect(path, PARAM_DSP)) << client.error();
        roundTrip(client, uint32_t(round));
        EXPECT_LT(server->stats().accepted - server->stats().refused, 40u)
            << "the silent connections kept more than their share";
        server.reset();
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
