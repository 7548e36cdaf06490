// The PC message bus: routing, matching, copies, delivery threads (or delivery on the sender) and the end
// of a registration.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <thread>
#include <vector>

#include "sim_bus.h"

namespace simbus {
void PrintTo(Delivery d, std::ostream* os)
{
    *os << (d == Delivery::Thread ? "Delivery::Thread" : "Delivery::OnSender");
}
} // namespace simbus

namespace {

constexpr int kLong = 20000; // ms; only a safety net, conditions normally hold at once
constexpr int kShort = 50;   // ms; for waits that are expected to fail

using Bytes = std::vector<unsigned char>;

uint32_t readBe32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A message as a client builds it, in a buffer of exactly its length (at least the header), so that a
// bus reading beyond `length` words trips the address sanitizer.
class Message {
public:
    Message(uint8_t dst, uint32_t word, std::vector<uint32_t> payload) : Message(dst, word, payload, 4 + payload.size())
    {
    }
    Message(uint8_t dst, uint32_t word, const std::vector<uint32_t>& payload, size_t lengthWords)
        : bytes_(std::max<size_t>(16, lengthWords * 4))
    {
        auto* hdr = new (bytes_.data()) DispatcherHdr(uint8_t(HOST));
        hdr->dst = dst;
        hdr->length = uint16_t(lengthWords);
        hdr->cmd = DispatcherCmd::fromWord(word);
        for (size_t i = 0; i < payload.size() && 16 + 4 * i < bytes_.size(); ++i)
            setPayload(i, payload[i]);
    }
    void setPayload(size_t i, uint32_t v)
    {
        be_u32 w(v);
        std::memcpy(&bytes_[16 + 4 * i], &w, 4);
    }
    const DispatcherHdr* hdr() const { return reinterpret_cast<const DispatcherHdr*>(bytes_.data()); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

size_t deliveredBytes(const DispatcherHdr* msg) { return std::max<size_t>(16, size_t(uint16_t(msg->length)) * 4); }

pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

// Keeps a copy of every message it receives (reading all `length` words of it) and hands it back, with
// the thread each came on. Counts the calls that began while another was still running.
class Recorder : public DispatcherCallback {
public:
    int callback(const DispatcherHdr* msg) override
    {
        if (inside_.fetch_add(1) != 0)
            ++overlaps_;
        const auto* raw = reinterpret_cast<const unsigned char*>(msg);
        Bytes copy(raw, raw + deliveredBytes(msg));
        Dispatcher::instance(msg)->release(msg);
        {
            std::lock_guard<std::mutex> lock(m_);
            got_.push_back(std::move(copy));
            threads_.push_back(threadId());
            cv_.notify_all();
        }
        inside_.fetch_sub(1);
        return 1;
    }
    int overlaps() const { return overlaps_.load(); }
    std::vector<pid_t> threads()
    {
        std::lock_guard<std::mutex> lock(m_);
        return threads_;
    }
    std::vector<Bytes> messages()
    {
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_);
        return got_.size();
    }
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return got_.size() >= n; });
    }
    std::vector<uint32_t> firstPayloadWords()
    {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<uint32_t> out;
        for (const Bytes& b : got_)
            out.push_back(b.size() >= 20 ? readBe32(&b[16]) : 0);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Bytes> got_;
    std::vector<pid_t> threads_;
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
};

// A gate a callback can be held at; tests open it instead of sleeping.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void waitOpen()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
    bool waitOpenFor(int ms)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds its first call until released, then records as a Recorder does.
class HoldingRecorder : public Recorder {
public:
    Gate entered;
    Gate proceed;
    std::atomic<pid_t> heldOn{0};

    int callback(const DispatcherHdr* msg) override
    {
        if (calls_.fetch_add(1) == 0) {
            heldOn = threadId();
            entered.open();
            proceed.waitOpen();
        }
        return Recorder::callback(msg);
    }

private:
    std::atomic<int> calls_{0};
};

constexpr uint32_t kExact = 0xFFFFFFFF;

class BusTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (Dispatcher* e : endpoints_)
            simbus::closeEndpoint(e);
    }
    Dispatcher* open(uint8_t cpu, simbus::Accepts accepts = simbus::Accepts(), size_t heldBytes = 0)
    {
        endpoints_.push_back(simbus::openEndpoint(cpu, delivery_, std::move(accepts), heldBytes));
        return endpoints_.back();
    }
    // For an endpoint that closed itself.
    void forget(Dispatcher* e) { endpoints_.erase(std::find(endpoints_.begin(), endpoints_.end(), e)); }
    // Sends `m` from `e` (at most `tries` times) until a send is refused because its endpoint's queue is
    // full; that one drop is counted by the bus. The number of sends taken before it.
    static int sendUntilDropped(Dispatcher* e, const Message& m, int tries)
    {
        const uint64_t droppedBefore = simbus::droppedMessages();
        int accepted = 0;
        int rc = 0;
        for (int i = 0; i < tries && rc == 0; ++i) {
            rc = e->send(m.hdr(), 0);
            if (rc == 0)
                ++accepted;
        }
        EXPECT_EQ(rc, -1) << "no send was refused";
        EXPECT_EQ(simbus::droppedMessages(), droppedBefore + 1);
        return accepted;
    }
    void close(Dispatcher* e)
    {
        endpoints_.erase(std::find(endpoints_.begin(), endpoints_.end(), e));
        simbus::closeEndpoint(e);
    }
    // Recorders outlive every endpoint of the test.
    Recorder& recorder()
    {
        recorders_.emplace_back();
        return recorders_.back();
    }
    DispatcherHandle* subscribe(Dispatcher* e, uint32_t command, uint32_t mask, DispatcherCallback* cb)
    {
        return e->subscribe(DispatcherCmd::fromWord(command), DispatcherCmd::fromWord(mask), cb);
    }

    simbus::Delivery delivery_ = simbus::Delivery::Thread; // of the endpoints open() makes
    std::deque<Recorder> recorders_;
    std::vector<Dispatcher*> endpoints_;
};

// What holds whichever way an endpoint delivers.
class EitherDelivery : public BusTest, public ::testing::WithParamInterface<simbus::Delivery> {
protected:
    void SetUp() override { delivery_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Bus, EitherDelivery, ::testing::Values(simbus::Delivery::Thread, simbus::Delivery::OnSender),
                         [](const ::testing::TestParamInfo<simbus::Delivery>& info) {
                             return info.param == simbus::Delivery::Thread ? "OnItsThread" : "OnTheSender";
                         });

TEST_P(EitherDelivery, DeliversToEveryEndpointOfTheDestinationProcessorOnly)
{
    const uint32_t word = 0x0A040001;
    Dispatcher* dspA = open(PARAM_DSP);
    Dispatcher* dspB = open(PARAM_DSP);
    Dispatcher* l1rx = open(PROTOCOL_L1RX);
    Recorder& atA = recorder();
    Recorder& atB = recorder();
    Recorder& atL1 = recorder();
    ASSERT_NE(subscribe(dspA, word, kExact, &atA), nullptr);
    ASSERT_NE(subscribe(dspB, word, kExact, &atB), nullptr);
    ASSERT_NE(subscribe(l1rx, word, kExact, &atL1), nullptr);

    // The sending endpoint plays no part in routing.
    EXPECT_EQ(l1rx->send(Message(PARAM_DSP, word, {1}).hdr(), 0), 0);
    EXPECT_EQ(dspA->send(Message(PROTOCOL_L1RX, word, {2}).hdr(), 0), 0);
    EXPECT_EQ(dspA->send(Message(FPGA_ZUV, word, {3}).hdr(), 0), 0); // nobody there
    ASSERT_TRUE(simbus::waitIdle(kLong));

    EXPECT_EQ(atA.firstPayloadWords(), std::vector<uint32_t>{1});
    EXPECT_EQ(atB.firstPayloadWords(), std::vector<uint32_t>{1});
    EXPECT_EQ(atL1.firstPayloadWords(), std::vector<uint32_t>{2});
}

TEST_P(EitherDelivery, SubscriptionMatchesTheBitsOfItsMask)
{
    struct Case {
        uint32_t command, mask, word;
        bool receives;
    };
    const Case cases[] = {
        // the audio service's control registration: control and route groups, not the data group
        {0x0A000000, 0xFFFCFF00, 0x0A010001, true},
        {0x0A000000, 0xFFFCFF00, 0x0A020008, true},
        {0x0A000000, 0xFFFCFF00, 0x0A0300FF, true},
        {0x0A000000, 0xFFFCFF00, 0x0A040001, false},
        {0x0A000000, 0xFFFCFF00, 0x0A010101, false},
        {0x0A000000, 0xFFFCFF00, 0x0B010001, false},
        {0x0A000000, 0xFFFCFF00, 0x8A010001, false},
        // the data registration: exactly one word
        {0x0A040001, 0xFFFFFFFF, 0x0A040001, true},
        {0x0A040001, 0xFFFFFFFF, 0x0A040003, false},
        {0x0A040001, 0xFFFFFFFF, 0x0A050001, false},
        {0x0A040001, 0xFFFFFFFF, 0x1A040001, false},
        // bits outside the mask are free in the command too
        {0x0A0400FF, 0xFFFFFF00, 0x0A040001, true},
        {0x12345678, 0x00000000, 0xDEADBEEF, true},
    };
    Dispatcher* e = open(PROTOCOL_L2_3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "command " << c.command << " mask " << c.mask << " word " << c.word);
        Recorder& r = recorder();
        DispatcherHandle* h = subscribe(e, c.command, c.mask, &r);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(simbus::waitForSubscription(PROTOCOL_L2_3, c.word, c.receives ? kLong : 0), c.receives);
        e->send(Message(PROTOCOL_L2_3, c.word, {7}).hdr(), 0);
        ASSERT_TRUE(simbus::waitIdle(kLong));
        EXPECT_EQ(r.count(), c.receives ? 1u : 0u);
        EXPECT_EQ(e->unsubscribe(h), 0);
    }
}

TEST_P(EitherDelivery, DeliversExactlyLengthWordsAndNeverLessThanTheHeader)
{
    // Lengths below the header's four words still deliver the whole header and nothing beyond it.
    const size_t lengths[] = {4, 5, 40, 1000, 0, 1, 3};
    Dispatcher* e = open(FPGA_BUS);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(e, 0x0A010001, kExact, &r), nullptr);
    std::vector<Bytes> sent;
    for (size_t len : lengths) {
        std::vector<uint32_t> payload;
        for (size_t i = 0; i + 4 < len; ++i)
            payload.push_back(uint32_t(0x01000000 * len + i));
        Message m(FPGA_BUS, 0x0A010001, payload, len);
        sent.push_back(m.bytes());
        EXPECT_EQ(e->send(m.hdr(), 0), 0);
    }
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(r.messages(), sent);
}

TEST_P(EitherDelivery, SendTakesItsCopyBeforeReturning)
{
    // A route task rebuilds its one buffer for the next packet as soon as send returns.
    Dispatcher* e = open(PARAM_DSP);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(e, 0x0A040001, kExact, &r), nullptr);
    Message m(PARAM_DSP, 0x0A040001, {0, 0});
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 2000; ++i) {
        m.setPayload(0, i);
        ASSERT_EQ(e->send(m.hdr(), 0), 0);
        m.setPayload(0, 0xDEAD0000 | i);
        expected.push_back(i);
    }
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(r.firstPayloadWords(), expected);
}

// Keeps every delivery without releasing it, to compare what two subscriptions were given.
class Keeper : public DispatcherCallback {
public:
    int callback(const DispatcherHdr* msg) override
    {
        std::lock_guard<std::mutex> lock(m);
        kept.push_back(msg);
        return 1;
    }
    std::mutex m;
    std::vector<const DispatcherHdr*> kept;
};

TEST_P(EitherDelivery, EachSubscriptionOwnsItsCopyUntilItReleasesIt)
{
    Dispatcher* e = open(PARAM_DSP);
    Keeper first, second;
    ASSERT_NE(subscribe(e, 0x0A040001, kExact, &first), nullptr);
    ASSERT_NE(subscribe(e, 0x0A000000, 0xFF000000, &second), nullptr);
    Message m(PARAM_DSP, 0x0A040001, {42, 43, 44});
    e->send(m.hdr(), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    close(e); // copies stay valid and releasable after their endpoint is gone

    ASSERT_EQ(first.kept.size(), 1u);
    ASSERT_EQ(second.kept.size(), 1u);
    const DispatcherHdr* a = first.kept[0];
    const DispatcherHdr* b = second.kept[0];
    EXPECT_NE(a, b);
    EXPECT_EQ(std::memcmp(a, m.bytes().data(), m.bytes().size()), 0);
    EXPECT_EQ(std::memcmp(b, m.bytes().data(), m.bytes().size()), 0);
    EXPECT_EQ(Dispatcher::instance(a)->release(a), 0);
    EXPECT_EQ(Dispatcher::instance(b)->release(b), 0);
    // A second release, or one of memory the bus never delivered, is refused and touches nothing.
    EXPECT_EQ(Dispatcher::instance(a)->release(a), -1);
    EXPECT_EQ(Dispatcher::instance(m.hdr())->release(m.hdr()), -1);
}

TEST_P(EitherDelivery, ConcurrentSendersKeepTheirOwnOrder)
{
    constexpr uint32_t kSenders = 8, kEach = 1500;
    Dispatcher* e = open(HOST);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(e, 0x0A040001, kExact, &r), nullptr);
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (uint32_t t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            Dispatcher* via = Dispatcher::create();
            Message m(HOST, 0x0A040001, {0});
            for (uint32_t i = 0; i < kEach; ++i) {
                m.setPayload(0, t << 16 | i);
                if (via->send(m.hdr(), 0) != 0)
                    ++failures;
            }
        });
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(failures.load(), 0);

    std::vector<uint32_t> next(kSenders, 0);
    for (uint32_t v : r.firstPayloadWords()) {
        uint32_t t = v >> 16;
        ASSERT_LT(t, kSenders);
        EXPECT_EQ(v & 0xFFFF, next[t]) << "sender " << t;
        next[t] = (v & 0xFFFF) + 1;
    }
    EXPECT_EQ(next, std::vector<uint32_t>(kSenders, kEach));
    EXPECT_EQ(r.overlaps(), 0) << "two callbacks of one endpoint ran at once";
}

// Each round starts once the last one is delivered, when the delivery thread is on its way to sleep or
// asleep: the senders of a round race it there, and only the first of them may wake it.
TEST_P(EitherDelivery, SendsRacingTheDeliveryThreadToSleepAreAllDelivered)
{
    constexpr uint32_t kSenders = 4, kRounds = 3000;
    Dispatcher* e = open(PARAM_DSP);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(e, 0x0A040002, kExact, &r), nullptr);
    std::atomic<uint32_t> stalled{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            Message m(PARAM_DSP, 0x0A040002, {0});
            for (uint32_t i = 0; i < kRounds && stalled.load() == 0; ++i) {
                m.setPayload(0, t << 16 | i);
                e->send(m.hdr(), 0);
                if (!r.waitCount(size_t(i + 1) * kSenders))
                    stalled.store(i + 1);
            }
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(stalled.load(), 0u) << "a round was never delivered whole";
    EXPECT_EQ(r.count(), size_t(kSenders) * kRounds);
}

TEST_F(BusTest, BlockedCallbackHoldsOnlyItsOwnEndpoint)
{
    Dispatcher* slow = open(PARAM_DSP);
    Dispatcher* other = open(PARAM_DSP);
    HoldingRecorder held;
    Recorder& r = recorder();
    ASSERT_NE(subscribe(slow, 0x0A010001, kExact, &held), nullptr);
    ASSERT_NE(subscribe(other, 0x0A010001, kExact, &r), nullptr);

    slow->send(Message(PARAM_DSP, 0x0A010001, {1}).hdr(), 0);
    held.entered.waitOpen();
    slow->send(Message(PARAM_DSP, 0x0A010001, {2}).hdr(), 0);
    EXPECT_FALSE(simbus::waitIdle(kShort)); // the held callback is still running

    // The other endpoint of the same processor gets both while the first is held.
    ASSERT_TRUE(r.waitCount(2));
    EXPECT_EQ(r.firstPayloadWords(), (std::vector<uint32_t>{1, 2}));

    held.proceed.open();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(held.count(), 2u);
}

TEST_F(BusTest, SendDropsInsteadOfWaitingForAFullEndpoint)
{
    Dispatcher* e = open(PROTOCOL_L1TX);
    HoldingRecorder held;
    ASSERT_NE(subscribe(e, 0x0A040001, kExact, &held), nullptr);
    Message m(PROTOCOL_L1TX, 0x0A040001, {0});
    e->send(m.hdr(), 0);
    held.entered.waitOpen();

    const int accepted = sendUntilDropped(e, m, 1000000);
    EXPECT_GT(accepted, 0);

    held.proceed.open();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(held.count(), size_t(1 + accepted));
}

// Bytes bound an endpoint's queue too where it asks, or stalled readers of large messages would hold far
// more than the message limit suggests.
TEST_F(BusTest, AnEndpointWithABoundHoldsAtMostThoseBytesUndelivered)
{
    Dispatcher* e = open(PROTOCOL_L1TX, simbus::Accepts(), 1u << 20);
    HoldingRecorder held;
    ASSERT_NE(subscribe(e, 0x0A040002, kExact, &held), nullptr);
    Message m(PROTOCOL_L1TX, 0x0A040002, std::vector<uint32_t>(1023, 7)); // 4 KiB with its header
    e->send(m.hdr(), 0);
    held.entered.waitOpen();

    const int accepted = sendUntilDropped(e, m, 100000);
    EXPECT_LE(accepted, (1 << 20) / 4096);
    EXPECT_GE(accepted, (1 << 20) / 4096 - 2);

    held.proceed.open();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(held.count(), size_t(1 + accepted));
}

// The service's own endpoint keeps only the message limit: none of its commands is lost to bytes.
TEST_F(BusTest, TheServiceEndpointHoldsMoreThanAMegabyteUndelivered)
{
    Dispatcher* service = Dispatcher::create();
    ASSERT_NE(service, nullptr);
    const uint8_t cpu = simbus::serviceCpu();
    HoldingRecorder held;
    DispatcherHandle* h = subscribe(service, 0x0A040003, kExact, &held);
    ASSERT_NE(h, nullptr);
    Message m(cpu, 0x0A040003, std::vector<uint32_t>(1023, 7));
    service->send(m.hdr(), 0);
    held.entered.waitOpen();

    const uint64_t droppedBefore = simbus::droppedMessages();
    constexpr int kSends = 4 * (1 << 20) / 4096;
    for (int i = 0; i < kSends; ++i)
        ASSERT_EQ(service->send(m.hdr(), 0), 0) << "send " << i;
    EXPECT_EQ(simbus::droppedMessages(), droppedBefore);

    held.proceed.open();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(held.count(), size_t(1 + kSends));
    EXPECT_EQ(service->unsubscribe(h), 0);
}

// An endpoint's filter is asked by the sender, within its send: what it turns away is never queued there,
// wakes nothing and is not dropped; the other endpoints of the processor still get everything.
TEST_P(EitherDelivery, WhatAnEndpointsFilterTurnsAwayIsNeverQueuedNorWakesIt)
{
    const uint32_t word = 0x0A040001;
    std::mutex m;
    std::vector<pid_t> askedOn;
    auto evenOnly = [&](const DispatcherHdr* msg) {
        {
            std::lock_guard<std::mutex> lock(m);
            askedOn.push_back(threadId());
        }
        return (readBe32(reinterpret_cast<const unsigned char*>(msg) + 16) & 1) == 0;
    };
    Dispatcher* filtered = open(PROTOCOL_L1RX, evenOnly);
    Dispatcher* plain = open(PROTOCOL_L1RX);
    Dispatcher* sender = open(FPGA_BUS);
    Recorder& atFiltered = recorder();
    Recorder& atPlain = recorder();
    ASSERT_NE(subscribe(filtered, 0, 0, &atFiltered), nullptr);
    ASSERT_NE(subscribe(plain, word, kExact, &atPlain), nullptr);

    const uint64_t droppedBefore = simbus::droppedMessages();
    simbus::EndpointTraffic before = simbus::endpointTraffic(PROTOCOL_L1RX);
    for (uint32_t n = 1; n <= 6; ++n)
        EXPECT_EQ(sender->send(Message(PROTOCOL_L1RX, word, {n}).hdr(), 0), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(atFiltered.firstPayloadWords(), (std::vector<uint32_t>{2, 4, 6}));
    EXPECT_EQ(atPlain.firstPayloadWords(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(simbus::endpointTraffic(PROTOCOL_L1RX).taken - before.taken, 3u + 6u);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(askedOn.size(), 6u);
        for (pid_t t : askedOn)
            EXPECT_EQ(t, threadId()) << "the filter was asked off the sender's thread";
    }

    // With the filtered endpoint alone on its processor, however much it turns away costs it nothing.
    close(plain);
    before = simbus::endpointTraffic(PROTOCOL_L1RX);
    for (uint32_t n = 1; n <= 201; n += 2)
        EXPECT_EQ(sender->send(Message(PROTOCOL_L1RX, word, {n}).hdr(), 0), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    const simbus::EndpointTraffic after = simbus::endpointTraffic(PROTOCOL_L1RX);
    EXPECT_EQ(after.taken, before.taken);
    EXPECT_EQ(after.wakeups, before.wakeups);
    EXPECT_EQ(atFiltered.count(), 3u);
    EXPECT_EQ(simbus::droppedMessages(), droppedBefore);
}

// Stays in its callback until the test's unsubscribe returns, or a while if unsubscribe does wait.
class LingeringCallback : public DispatcherCallback {
public:
    explicit LingeringCallback(std::atomic<int>& calls) : calls_(calls) {}
    Gate entered;
    Gate unsubscribed;
    std::atomic<bool> sawUnsubscribeReturn{false};
    std::atomic<bool> finished{false};

    int callback(const DispatcherHdr* msg) override
    {
        ++calls_;
        entered.open();
        sawUnsubscribeReturn = unsubscribed.waitOpenFor(200);
        Dispatcher::instance(msg)->release(msg);
        finished = true;
        return 1;
    }

private:
    std::atomic<int>& calls_;
};

TEST_P(EitherDelivery, UnsubscribeReturnsOnlyAfterTheRunningCallbackAndNoCallFollows)
{
    Dispatcher* e = open(HOST);
    std::atomic<int> calls{0};
    auto cb = std::make_unique<LingeringCallback>(calls);
    DispatcherHandle* h = subscribe(e, 0x0A010005, kExact, cb.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->HCallback, cb.get());
    Message m(HOST, 0x0A010005, {1});
    // From a thread of its own, which may be the one the callback runs on.
    std::thread sender([&] { e->send(m.hdr(), 0); });
    cb->entered.waitOpen();
    e->send(m.hdr(), 0); // queued behind the running callback: must not be delivered

    EXPECT_EQ(e->unsubscribe(h), 0);
    cb->unsubscribed.open();
    sender.join();
    EXPECT_TRUE(cb->finished.load());
    EXPECT_FALSE(cb->sawUnsubscribeReturn.load());

    // The service deletes its callback right here; a later call would land in freed memory.
    cb.reset();
    e->send(m.hdr(), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(e->unsubscribe(h), -1);
}

// Ends its own registration from inside its first call.
class SelfEndingCallback : public DispatcherCallback {
public:
    const Dispatcher* bus = nullptr;
    std::atomic<DispatcherHandle*> handle{nullptr};
    std::atomic<int> calls{0};
    std::atomic<int> unsubscribeResult{1};

    int callback(const DispatcherHdr* msg) override
    {
        ++calls;
        unsubscribeResult = bus->unsubscribe(handle.load());
        Dispatcher::instance(msg)->release(msg);
        return 1;
    }
};

TEST_P(EitherDelivery, CallbackMayEndItsOwnRegistration)
{
    Dispatcher* e = open(HOST);
    SelfEndingCallback self;
    Recorder& r = recorder();
    self.bus = e;
    self.handle = subscribe(e, 0x0A020003, kExact, &self);
    ASSERT_NE(self.handle.load(), nullptr);
    ASSERT_NE(subscribe(e, 0x0A020003, kExact, &r), nullptr);

    for (uint32_t i = 0; i < 3; ++i)
        e->send(Message(HOST, 0x0A020003, {i}).hdr(), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong)); // no deadlock on the delivery thread
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(self.unsubscribeResult.load(), 0);
    EXPECT_EQ(r.firstPayloadWords(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(BusTest, RefusedCommandWordGetsNoRegistration)
{
    const uint32_t refused = 0x0A040001;
    Dispatcher* e = open(HOST);
    Recorder& r = recorder();
    simbus::refuseSubscriptions(refused, true);
    EXPECT_EQ(subscribe(e, refused, kExact, &r), nullptr);
    EXPECT_EQ(subscribe(e, refused, 0xFFFCFF00, &r), nullptr); // the word decides, not the mask
    // Only exactly that word is refused, even where another registration would receive it.
    EXPECT_NE(subscribe(e, 0x0A000000, 0xFFFCFF00, &r), nullptr);
    EXPECT_FALSE(simbus::waitForSubscription(HOST, refused, 0));
    simbus::refuseSubscriptions(refused, false);
    EXPECT_NE(subscribe(e, refused, kExact, &r), nullptr);
    EXPECT_TRUE(simbus::waitForSubscription(HOST, refused, kLong));
}

TEST_F(BusTest, WaitForSubscriptionSeesALaterRegistrationOfThatProcessor)
{
    Dispatcher* dsp = open(PARAM_DSP);
    Dispatcher* zuv = open(FPGA_ZUV);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(zuv, 0x0A000000, 0xFFFCFF00, &r), nullptr);
    EXPECT_FALSE(simbus::waitForSubscription(PARAM_DSP, 0x0A010005, kShort));

    DispatcherHandle* h = nullptr;
    std::thread later([&] { h = subscribe(dsp, 0x0A000000, 0xFFFCFF00, &r); });
    EXPECT_TRUE(simbus::waitForSubscription(PARAM_DSP, 0x0A010005, kLong));
    later.join();
    EXPECT_FALSE(simbus::waitForSubscription(PARAM_DSP, 0x0A040001, 0)); // outside the mask
    dsp->unsubscribe(h);
    EXPECT_FALSE(simbus::waitForSubscription(PARAM_DSP, 0x0A010005, 0));
}

// Passes every message on to another processor from inside its callback.
class Forwarder : public DispatcherCallback {
public:
    Dispatcher* via = nullptr;
    uint8_t to = 0;
    int callback(const DispatcherHdr* msg) override
    {
        const uint32_t p0 = readBe32(reinterpret_cast<const unsigned char*>(msg) + 16);
        via->send(Message(to, msg->cmd.word(), {p0}).hdr(), 0);
        Dispatcher::instance(msg)->release(msg);
        return 1;
    }
};

TEST_P(EitherDelivery, WaitIdleCoversMessagesSentFromCallbacks)
{
    Dispatcher* first = open(PROTOCOL_L2_3);
    Dispatcher* second = open(PROTOCOL_L1RX);
    Forwarder forward;
    forward.via = first;
    forward.to = PROTOCOL_L1RX;
    Recorder& r = recorder();
    ASSERT_NE(subscribe(first, 0x0A040001, kExact, &forward), nullptr);
    ASSERT_NE(subscribe(second, 0x0A040001, kExact, &r), nullptr);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 500; ++i) {
        first->send(Message(PROTOCOL_L2_3, 0x0A040001, {i}).hdr(), 0);
        expected.push_back(i);
    }
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(r.firstPayloadWords(), expected);
}

TEST_F(BusTest, ServiceEndpointIsOneObjectOfTheServiceProcessor)
{
    Dispatcher* service = Dispatcher::create();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(Dispatcher::create(), service);

    // instance(msg) answers with the endpoint that delivered the message.
    struct Asker : DispatcherCallback {
        std::atomic<Dispatcher*> answer{nullptr};
        int callback(const DispatcherHdr* msg) override
        {
            answer = Dispatcher::instance(msg);
            answer.load()->release(msg);
            return 1;
        }
    } asker;
    DispatcherHandle* h =
        service->subscribe(DispatcherCmd(AUDIO_SYSTEM, 0x010013), DispatcherCmd::fromWord(kExact), &asker);
    ASSERT_NE(h, nullptr);
    Dispatcher* client = open(PARAM_DSP);
    client->send(Message(simbus::serviceCpu(), 0x0A010013, {}).hdr(), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(asker.answer.load(), service);
    EXPECT_EQ(service->unsubscribe(h), 0);

    simbus::closeEndpoint(service); // never released: it stays usable
    EXPECT_EQ(Dispatcher::create(), service);
    h = service->subscribe(DispatcherCmd(AUDIO_SYSTEM, 0), DispatcherCmd(0, 0), &asker);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(service->unsubscribe(h), 0);
}

TEST_P(EitherDelivery, ClosedEndpointReceivesNothingMore)
{
    Dispatcher* e = open(FPGA_BUS);
    Recorder& r = recorder();
    ASSERT_NE(subscribe(e, 0x0A040001, kExact, &r), nullptr);
    e->send(Message(FPGA_BUS, 0x0A040001, {1}).hdr(), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    close(e);
    EXPECT_FALSE(simbus::waitForSubscription(FPGA_BUS, 0x0A040001, 0));
    Dispatcher* sender = open(HOST);
    EXPECT_EQ(sender->send(Message(FPGA_BUS, 0x0A040001, {2}).hdr(), 0), 0);
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(r.firstPayloadWords(), std::vector<uint32_t>{1});
}

TEST_P(EitherDelivery, CallbacksRunOnTheThreadTheirDeliveryNames)
{
    // Several endpoints of the processor: a client and the taps of tools beside it.
    std::vector<Dispatcher*> endpoints;
    std::vector<Recorder*> recorders;
    for (int k = 0; k < 3; ++k) {
        endpoints.push_back(open(PARAM_DSP));
        recorders.push_back(&recorder());
        ASSERT_NE(subscribe(endpoints.back(), 0x0A040001, kExact, recorders.back()), nullptr);
    }
    const simbus::EndpointTraffic before = simbus::endpointTraffic(PARAM_DSP);
    ASSERT_EQ(endpoints[0]->send(Message(PARAM_DSP, 0x0A040001, {1}).hdr(), 0), 0);
    for (Recorder* r : recorders)
        ASSERT_TRUE(r->waitCount(1));
    ASSERT_TRUE(simbus::waitIdle(kLong));
    // On the sender's thread the message is delivered within the send, to each endpoint that was idle,
    // and no thread wakes.
    for (size_t k = 0; k < endpoints.size(); ++k) {
        SCOPED_TRACE(k);
        const pid_t expected =
            GetParam() == simbus::Delivery::Thread ? simbus::deliveryThread(endpoints[k]) : threadId();
        EXPECT_NE(expected, 0);
        EXPECT_EQ(recorders[k]->threads(), std::vector<pid_t>{expected});
    }
    if (GetParam() == simbus::Delivery::OnSender) {
        EXPECT_EQ(simbus::endpointTraffic(PARAM_DSP).wakeups, before.wakeups);
    }
}

// A sender handing a message over is held up by its callback; other senders are not. Their messages
// follow in their order, the first few handed over by the held sender, the rest by the delivery thread.
TEST_F(BusTest, AHandOverHoldsUpOnlyItsOwnSender)
{
    constexpr uint32_t kWord = 0x0A040001;
    constexpr uint32_t kLater = 100;
    delivery_ = simbus::Delivery::OnSender;
    Dispatcher* e = open(PROTOCOL_L1RX);
    HoldingRecorder r;
    ASSERT_NE(subscribe(e, kWord, kExact, &r), nullptr);
    std::thread first([&] { e->send(Message(PROTOCOL_L1RX, kWord, {0}).hdr(), 0); });
    r.entered.waitOpen();
    for (uint32_t i = 1; i <= kLater; ++i)
        ASSERT_EQ(e->send(Message(PROTOCOL_L1RX, kWord, {i}).hdr(), 0), 0);
    EXPECT_FALSE(simbus::waitIdle(kShort)); // the held callback counts as running
    EXPECT_EQ(r.count(), 0u);

    r.proceed.open();
    first.join();
    ASSERT_TRUE(simbus::waitIdle(kLong));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i <= kLater; ++i)
        expected.push_back(i);
    EXPECT_EQ(r.firstPayloadWords(), expected);
    EXPECT_EQ(r.overlaps(), 0);
    const std::vector<pid_t> threads = r.threads();
    ASSERT_EQ(threads.size(), size_t(kLater) + 1);
    EXPECT_EQ(threads.front(), r.heldOn.load());
    EXPECT_EQ(threads[1], r.heldOn.load()) << "the held sender left everything queued to the delivery thread";
    EXPECT_EQ(threads.back(), simbus::deliveryThread(e)) << "the held sender handed over everything";
    for (pid_t t : threads)
        EXPECT_TRUE(t == r.heldOn.load() || t == simbus::deliveryThread(e)) << "delivered on thread " << t;
}

// Opens and closes an endpoint of its own processor in its first call, closes its own in the second.
class EndpointJuggler : public DispatcherCallback {
public:
    Dispatcher* own = nullptr;
    uint8_t cpu = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> openedAnother{false};
    Gate closed;

    int callback(const DispatcherHdr* msg) override
    {
        const int n = ++calls;
        Dispatcher::instance(msg)->release(msg);
        if (n == 1) {
            Dispatcher* other = simbus::openEndpoint(cpu);
            openedAnother = other != nullptr;
            simbus::closeEndpoint(other);
        } else if (n == 2) {
            simbus::closeEndpoint(own);
            closed.open();
        }
        return 1;
    }
};

TEST_P(EitherDelivery, ACallbackMayOpenAndCloseEndpointsOfItsProcessorAndCloseItsOwn)
{
    constexpr uint32_t kWord = 0x0A020007;
    Dispatcher* e = open(FPGA_ZUV);
    EndpointJuggler juggler;
    juggler.own = e;
    juggler.cpu = FPGA_ZUV;
    ASSERT_NE(subscribe(e, kWord, kExact, &juggler), nullptr);
    Dispatcher* sender = open(HOST);
    ASSERT_EQ(sender->send(Message(FPGA_ZUV, kWord, {1}).hdr(), 0), 0);
    ASSERT_EQ(sender->send(Message(FPGA_ZUV, kWord, {2}).hdr(), 0), 0);
    ASSERT_TRUE(juggler.closed.waitOpenFor(kLong));
    forget(e);
    EXPECT_EQ(sender->send(Message(FPGA_ZUV, kWord, {3}).hdr(), 0), 0); // nobody there any more
    ASSERT_TRUE(simbus::waitIdle(kLong));
    EXPECT_EQ(juggler.calls.load(), 2);
    EXPECT_TRUE(juggler.openedAnother.load());
}

} // namespace
