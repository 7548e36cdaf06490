// Bringing the service up and down, the control callback and the command task's queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "instrument_fixture.h"
#include "instrument_root.h"
#include "msgq_observe.h"
#include "procfs_journal.h"
#include "sim_bus.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVICE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVICE_TEST_SANITIZED 1
#endif
#endif
#if !defined(SERVICE_TEST_SANITIZED)
#define SERVICE_TEST_COUNTS_BLOCKS 1
#endif

namespace {

using procfs::Entry;

std::string proc(const std::string& name) { return "/proc/" + name; }

bool same(const Entry& a, const Entry& b) { return a.event == b.event && a.path == b.path && a.value == b.value; }

std::string describe(const std::vector<Entry>& log)
{
    static const char* const events[] = {"open", "write", "block", "close"};
    std::string text;
    for (const Entry& e : log)
        text += std::string(events[e.event]) + " " + e.path + " " + std::to_string(e.value) + "\n";
    return text;
}

void expect_journal(const std::vector<Entry>& actual, const std::vector<Entry>& expected)
{
    bool equal = actual.size() == expected.size();
    for (size_t k = 0; equal && k < actual.size(); ++k)
        equal = same(actual[k], expected[k]);
    EXPECT_TRUE(equal) << "journal:\n" << describe(actual) << "expected:\n" << describe(expected);
}

class Lifecycle : public ServiceTest {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(Lifecycle, ConstructionOpensWritesAndInitialisesInOrder)
{
    procfs::startJournal();
    startService();
    procfs::stopJournal();

    std::vector<Entry> expected;
    for (const std::string& name : RegisterBank::names())
        expected.push_back({PROCFS_OPEN, proc(name), 1});
    for (int s = 0; s < 4; ++s) {
        for (int r = 0; r < 3; ++r)
            expected.push_back({PROCFS_WRITE, proc(RegisterBank::sumReg(s, r)), 0});
        expected.push_back({PROCFS_WRITE, proc(RegisterBank::sumGain(s)), 0});
    }
    for (int f = 0; f < 12; ++f)
        expected.push_back({PROCFS_WRITE, proc(RegisterBank::filterSlot(f)), 63});
    // The command task initialises the codec before it registers with the bus.
    expected.push_back({PROCFS_WRITE, "/proc/kavoac97/reset", 1});
    expected.push_back({PROCFS_WRITE, "/proc/kavoac97/pwr_ctrl", 0x8000});
    expected.push_back({PROCFS_WRITE, "/proc/kavoac97/pcm_vol", 0x0808});
    expected.push_back({PROCFS_WRITE, "/proc/kavoac97/rec_gain", 0});
    expected.push_back({PROCFS_WRITE, "/proc/kavoac97/gp", 0x0100});
    expect_journal(procfs::journal(), expected);
    EXPECT_EQ(service->SubsysStatus, 1);
}

TEST_F(Lifecycle, DestructionClosesInOrderLeavingFiltersWithoutSource)
{
    startService();
    procfs::startJournal();
    stopService();
    procfs::stopJournal();

    std::vector<Entry> expected;
    for (int s = 0; s < 4; ++s) {
        for (int r = 0; r < 3; ++r)
            expected.push_back({PROCFS_CLOSE, proc(RegisterBank::sumReg(s, r)), 0});
        expected.push_back({PROCFS_CLOSE, proc(RegisterBank::sumGain(s)), 0});
    }
    for (int f = 0; f < 12; ++f) {
        expected.push_back({PROCFS_WRITE, proc(RegisterBank::filterSlot(f)), 63});
        expected.push_back({PROCFS_CLOSE, proc(RegisterBank::filterSlot(f)), 0});
        expected.push_back({PROCFS_CLOSE, proc(RegisterBank::filterCoef(f)), 0});
    }
    for (int k = 11; k >= 0; --k)
        expected.push_back({PROCFS_CLOSE, proc(RegisterBank::names()[k]), 0});
    expect_journal(procfs::journal(), expected);
}

TEST_F(Lifecycle, SummingBlocksClearedAtStartOnlyFiltersLeftWithoutSourceBothTimes)
{
    for (int s = 0; s < 4; ++s) {
        instrument->bank.set(RegisterBank::sumReg(s, 0), 0xFFFF);
        instrument->bank.set(RegisterBank::sumGain(s), 5);
    }
    for (int f = 0; f < 12; ++f)
        instrument->bank.set(RegisterBank::filterSlot(f), 7);

    startService();
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(reg(RegisterBank::sumReg(s, 0)), 0u);
        EXPECT_EQ(reg(RegisterBank::sumGain(s)), 0u);
    }
    for (int f = 0; f < 12; ++f)
        EXPECT_EQ(reg(RegisterBank::filterSlot(f)), 63u);

    send(AUD_SUMSLOT_ADD, {1, 4});
    send(AUD_SUMSLOT_GAIN, {1, 6});
    send(AUD_FILTER_SRC, {9, 4});
    stopService();

    EXPECT_EQ(reg(RegisterBank::sumReg(1, 0)), 0x0010u);
    EXPECT_EQ(reg(RegisterBank::sumGain(1)), 6u);
    for (int f = 0; f < 12; ++f)
        EXPECT_EQ(reg(RegisterBank::filterSlot(f)), 63u);
}

TEST_F(Lifecycle, ServiceRunsWithoutAnyControlFile)
{
    // No register bank at all under this root: every control file fails to open.
    TempDir empty;
    instrument_set_root(empty.path().c_str());
    startService();
    send(AUD_SPKR_VOL, {3});
    send(AUD_SUMSLOT_ADD, {0, 1});
    testing::internal::CaptureStderr();
    send(AUD_TDM_REPORT);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("   Speaker State   : On \n"), std::string::npos) << report;
    stopService();
    instrument_set_root(instrument->dir.path().c_str());
}

TEST_F(Lifecycle, RefusedDataRegistrationStillAppliesControlCommands)
{
    simbus::refuseSubscriptions(0x0A040001, true);
    startService();
    simbus::refuseSubscriptions(0x0A040001, false);

    EXPECT_EQ(service->SubsysStatus, 0);
    EXPECT_EQ(service->CallbID2, nullptr);
    send(AUD_SPKR_TS, {12});
    EXPECT_EQ(reg("kavoac97/out_slot1"), 12u);
}

TEST_F(Lifecycle, RefusedControlRegistrationLeavesTheServiceDeaf)
{
    simbus::refuseSubscriptions(0x0A000000, true);
    service = new AudioBase();
    // The constructor returns once the registrations are made, refused ones included.
    EXPECT_EQ(service->SubsysStatus, 0) << "the constructor returned before the registrations";
    ASSERT_TRUE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A040001, 20000));
    drain();
    simbus::refuseSubscriptions(0x0A000000, false);

    EXPECT_EQ(service->SubsysStatus, 0);
    EXPECT_EQ(service->CallbID, nullptr);
    EXPECT_FALSE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A020001, 0));
}

TEST_F(Lifecycle, CommandsAndBlocksSentAsSoonAsTheConstructorReturnsAreApplied)
{
    const uint32_t kChannel = 7;
    for (uint32_t round = 1; round <= 20; ++round) {
        service = new AudioBase();
        ASSERT_NE(service->InRoute[0], nullptr) << "round " << round;
        service->InRoute[0]->ChannelNo.store(int32_t(kChannel));
        // AUD_DATA of channel 7 with one sample, then a command: neither may be lost.
        Message block(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA,
                      {48000, kChannel << 24 | 1, 0, 0, 0, round});
        client->send(block.hdr(), 0);
        Message command(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_TS, {round});
        client->send(command.hdr(), 0);
        drain();
        EXPECT_EQ(reg("kavoac97/out_slot1"), round);
        EXPECT_TRUE(instrument->driver.waitForDatagrams(26, round, 20000)) << "round " << round;
        stopService();
    }
    EXPECT_EQ(instrument->driver.datagramCount(26), 20u);
}

// The bus leaves the data registration unanswered: start-up waits in the bus after the control
// registration is made. Construction returns all the same, and tear-down ends what is registered without
// waiting for start-up for ever; the task itself leaves the bus only when it answers (a bus call is not
// cut short), and what start-up registered late is ended too.
TEST_F(Lifecycle, ABusThatDoesNotAnswerASubscribeHoldsNeitherConstructionNorTearDown)
{
    constexpr uint32_t kControl = 0x0A010001; // received by the control registration
    simbus::leaveSubscriptionsUnanswered(0x0A040001, true);
    const auto start = std::chrono::steady_clock::now();
    service = new AudioBase();
    // A generous bound: the constructor's own is 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(simbus::waitForUnansweredSubscribe(0)) << "start-up did not wait in the bus";
    EXPECT_TRUE(simbus::waitForSubscription(simbus::serviceCpu(), kControl, 0));

    std::thread down([&] { stopService(); });
    const bool ended = simbus::waitForSubscriptionGone(simbus::serviceCpu(), kControl, 60000);
    EXPECT_TRUE(ended) << "tear-down waited for start-up beyond its bound";
    simbus::leaveSubscriptionsUnanswered(0x0A040001, false);
    down.join();
    EXPECT_FALSE(simbus::waitForSubscription(simbus::serviceCpu(), kControl, 0));
    EXPECT_FALSE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A040001, 0))
        << "the registration answered after tear-down gave up outlived the service";
}

TEST_F(Lifecycle, EachServiceStartsWithAScalingTableOfZeros)
{
    startService();
    send(AUD_TS_SCALE, {3, 0xFFFFFFFFu});
    send(AUD_TS_SCALE, {35, 0x1234});
    ASSERT_EQ(OutputRoute::Scaling[3].load(), -1);
    stopService();
    startService();
    testing::internal::CaptureStderr();
    send(AUD_TDM_REPORT);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("   SLOT[3] = 0x0 \n"), std::string::npos) << report;
    EXPECT_NE(report.find("   SLOT[35] = 0x0 \n"), std::string::npos) << report;
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(OutputRoute::Scaling[k].load(), 0) << "entry " << k;
}

TEST_F(Lifecycle, DestroyedRightAfterConstructionLeavesNoRegistration)
{
    for (int round = 0; round < 20; ++round) {
        AudioBase* quick = new AudioBase();
        delete quick;
        ASSERT_FALSE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A010001, 0)) << "round " << round;
        ASSERT_FALSE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A040001, 0)) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------------

TEST_F(ServiceTest, TsScaleStoresIntoTheTimeslotsOwnEntryOrThatOfItsLowFiveBits)
{
    struct Case {
        uint32_t word;
        int32_t value;
        int entry;
    };
    const Case cases[] = {
        {3, -1, 3}, {35, 9, 35}, {39, 5, 39},                          // timeslots with an entry of their own
        {40, 7, 8}, {69, 7, 5},  {0x83, 11, 3}, {0xFFFFFFFFu, 10, 31}, // every other word: its low five bits
    };
    for (const Case& c : cases) {
        for (auto& entry : OutputRoute::Scaling)
            entry.store(0);
        send(AUD_TS_SCALE, {c.word, uint32_t(c.value)});
        for (int k = 0; k < 40; ++k)
            EXPECT_EQ(OutputRoute::Scaling[k].load(), k == c.entry ? c.value : 0)
                << "word " << c.word << ", entry " << k;
    }
    for (auto& entry : OutputRoute::Scaling)
        entry.store(0);
}

struct Snapshot {
    std::map<std::string, uint32_t> regs;
    std::vector<RegisterBank::Coefficients> coeffs;
    bool operator==(const Snapshot& o) const { return regs == o.regs && coeffs == o.coeffs; }
};

Snapshot take_snapshot(const RegisterBank& bank)
{
    Snapshot s;
    for (const std::string& name : RegisterBank::names())
        if (!RegisterBank::isCoefficientFile(name))
            s.regs[name] = bank.get(name);
    for (int f = 0; f < 12; ++f)
        s.coeffs.push_back(bank.coefficients(f));
    for (int k = 0; k < 40; ++k)
        s.regs["scaling" + std::to_string(k)] = uint32_t(OutputRoute::Scaling[k].load());
    return s;
}

class NoCommand : public ServiceTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NoCommand, ChangesNothing)
{
    setReg("kavoac97/mstr_vol", 0x1234);
    Snapshot before = take_snapshot(instrument->bank);
    std::vector<uint32_t> payload(36, 0xFFFFFFFFu);
    send(GetParam(), payload);
    EXPECT_TRUE(take_snapshot(instrument->bank) == before);
    // The service is still there.
    send(AUD_SPKR_TS, {5});
    EXPECT_EQ(reg("kavoac97/out_slot1"), 5u);
}

INSTANTIATE_TEST_SUITE_P(Codes, NoCommand,
                         ::testing::Values(0x020009u, 0x010000u, 0x020000u, 0x030001u, 0x0100FFu, AUD_AFCTR_SRC,
                                           AUD_AFCTR_GET, AUD_AFCTR_RES, AUD_AFCTR_START, AUD_AFCTR_STOP,
                                           AUD_AFCTR_OFFSET),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Code%06X", unsigned(info.param));
                             return std::string(name);
                         });

TEST_F(ServiceTest, CommandsOfOtherSystemsAreNotReceived)
{
    Message msg(simbus::serviceCpu(), uint32_t(BOOT_SYSTEM) << 24 | AUD_SPKR_TS, {17});
    sendRaw(msg);
    EXPECT_EQ(reg("kavoac97/out_slot1"), 63u);
}

// Hands every message it is delivered to the service's control callback, as the bus would.
class ToControlCallback : public DispatcherCallback {
public:
    explicit ToControlCallback(DispatcherCallback* target) : target_(target) {}
    int callback(const DispatcherHdr* msg) override
    {
        result = target_->callback(msg); // the control callback releases the message
        delivered.store(true);
        return 1;
    }
    std::atomic<bool> delivered{false};
    int result = 0;

private:
    DispatcherCallback* target_;
};

// Blocks of one watched size still allocated. Counted in builds without a sanitizer, where this program
// stands in for malloc; a sanitizer owns the allocator in its build.
class MarkedBlocks {
public:
    void watch(size_t size)
    {
        for (auto& slot : slots_)
            slot.store(nullptr);
        size_.store(size);
    }
    bool counting() const
    {
#if defined(SERVICE_TEST_COUNTS_BLOCKS)
        return true;
#else
        return false;
#endif
    }
    int live() const
    {
        int n = 0;
        for (const auto& slot : slots_)
            n += slot.load() != nullptr;
        return n;
    }
    void allocated(void* p, size_t size)
    {
        if (!p || size != size_.load(std::memory_order_relaxed))
            return;
        for (auto& slot : slots_) {
            void* empty = nullptr;
            if (slot.compare_exchange_strong(empty, p))
                return;
        }
    }
    void freed(void* p)
    {
        if (!p || size_.load(std::memory_order_relaxed) == 0)
            return;
        for (auto& slot : slots_) {
            void* mine = p;
            if (slot.compare_exchange_strong(mine, nullptr))
                return;
        }
    }

private:
    std::atomic<size_t> size_{0};
    std::atomic<void*> slots_[64] = {};
};

MarkedBlocks markedBlocks;
constexpr size_t kMarkedWords = 777;

// The speaker-volume register replaced by a pipe: the command task blocks reading it until the test
// writes a value, which holds the task in the middle of a command.
class BlockedTask : public ServiceTest {
protected:
    void SetUp() override
    {
        prepare();
        const std::string fifo = instrument->bank.path("kavoac97/mstr_vol");
        ASSERT_EQ(unlink(fifo.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        startService();
        client->send(message(AUD_SPKR_STATE, 1).hdr(), 0);
        // The control file reads a whole buffer of text before it parses it.
        feed.assign(63, ' ');
        feed.replace(0, 6, "0x1234");
    }

    Message message(uint32_t code, uint32_t p0)
    {
        return Message(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | code, {p0});
    }

    // Once the bus has delivered the held command, the queue empties when the task takes it, and stays
    // so while the task is held.
    void waitUntilHeld()
    {
        ASSERT_TRUE(simbus::waitIdle(20000));
        ASSERT_TRUE(wait_until([&] { return msgQNumMsgs(service->Busy) == 0; }));
    }

    void release()
    {
        int fd = open(instrument->bank.path("kavoac97/mstr_vol").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, feed.data(), feed.size()), ssize_t(feed.size()));
        close(fd);
    }

    std::string feed;
};

// The task is held in a command, so a copy of the block queued by mistake would still be in the queue.
TEST_F(BlockedTask, AudioDataHandedToTheControlCallbackIsNotQueued)
{
    waitUntilHeld();
    ToControlCallback relay(service->Callbck);
    DispatcherHandle* sub =
        client->subscribe(DispatcherCmd(AUDIO_SYSTEM, AUD_DATA), DispatcherCmd::fromWord(0xFFFFFFFF), &relay);
    ASSERT_NE(sub, nullptr);
    std::vector<uint32_t> block(5 + 8, 0);
    block[1] = 8; // Len
    Message msg(kClientCpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, block);
    client->send(msg.hdr(), 0);
    ASSERT_TRUE(wait_until([&] { return relay.delivered.load(); }));
    client->unsubscribe(sub);

    EXPECT_EQ(relay.result, 1);
    EXPECT_EQ(msgQNumMsgs(service->Busy), 0);
    release();
}

TEST_F(BlockedTask, FortyFirstCommandHoldsTheBusThreadUntilTheTaskTakesOne)
{
    waitUntilHeld();
    for (uint32_t k = 1; k <= 41; ++k)
        client->send(message(AUD_SPKR_TS, k).hdr(), 0);

    ASSERT_TRUE(wait_until([&] { return msgQNumMsgs(service->Busy) == 40; }));
    EXPECT_FALSE(simbus::waitIdle(50)) << "the 41st command should still be waiting in the callback";
    EXPECT_EQ(reg("kavoac97/out_slot1"), 63u);

    release();
    drain();
    EXPECT_EQ(reg("kavoac97/out_slot1"), 41u) << "every command applied, in the order sent";
}

TEST_F(BlockedTask, QueuedCommandsAreFreedAtTearDown)
{
    // Commands of a size nothing else allocates, so that their copies can be told apart from the heap.
    std::vector<uint32_t> payload(kMarkedWords - 4, 0);
    markedBlocks.watch(kMarkedWords * 4);
    for (uint32_t k = 1; k <= 10; ++k) {
        payload[0] = k;
        Message msg(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_TS, payload);
        client->send(msg.hdr(), 0);
    }
    ASSERT_TRUE(wait_until([&] { return msgQNumMsgs(service->Busy) == 10; }));
    if (markedBlocks.counting()) {
        EXPECT_EQ(markedBlocks.live(), 10) << "one copy per queued command";
    }

    std::thread teardown([&] { stopService(); });
    release();
    teardown.join();
    // Counted natively; LeakSanitizer reports any copy left behind in its build.
    if (markedBlocks.counting()) {
        EXPECT_EQ(markedBlocks.live(), 0) << "copies left behind by tear-down";
    }
    markedBlocks.watch(0);
}

} // namespace

#if defined(SERVICE_TEST_COUNTS_BLOCKS)
// glibc lets a program replace its allocator; these hand every call on to glibc's own and note the
// blocks of the watched size.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    markedBlocks.allocated(p, n);
    return p;
}
void free(void* p)
{
    markedBlocks.freed(p);
    __libc_free(p);
}
}
#endif
