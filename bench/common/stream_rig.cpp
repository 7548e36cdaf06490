/*
 * Streams simulated driver frames to the bus client along two comparable paths, service routes or
 * plain receiving threads, and produces the frames that feed them. Both paths and the feed take
 * their timeslots from the same layout, so a feed built with the same route count and first
 * timeslot reaches exactly those members. The constructors return only once the group members are
 * there, so frames are to be sent after that. Raw loop threads share one stop flag and report back
 * through atomics in their own Loop.
 */
#include "stream_rig.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "nlsock.h"

namespace rig {

namespace {

constexpr int kRoutesPerSlot = 5;
constexpr double kUnitsPerSample = FPGA_UNITS_PER_SAMPLE;

} // namespace

// Fills a timeslot with channels 1 to 5 before moving to the next: n = 7 from timeslot 4 gives
// channels 1 to 5 on 4, then 1 and 2 on 5.
std::vector<std::pair<uint8_t, uint8_t>> routeLayout(int n, uint8_t first)
{
    require(n >= 1 && n <= kMaxRoutes, "1 to 20 routes");
    std::vector<std::pair<uint8_t, uint8_t>> layout;
    for (int i = 0; i < n; ++i)
        layout.emplace_back(uint8_t(first + i / kRoutesPerSlot), uint8_t(1 + i % kRoutesPerSlot));
    return layout;
}

// Counts runs of equal timeslots, which works because routeLayout keeps a timeslot's routes
// together. For n = 7 from 4 the result is (4, 5), (5, 2).
std::vector<std::pair<uint8_t, int>> slotsOf(int n, uint8_t first)
{
    std::vector<std::pair<uint8_t, int>> slots;
    for (const auto& r : routeLayout(n, first)) {
        if (slots.empty() || slots.back().first != r.first)
            slots.emplace_back(r.first, 0);
        ++slots.back().second;
    }
    return slots;
}

// ---------------------------------------------------------------------------------------------------

ServiceRoutes::ServiceRoutes(Service& service, int n, uint8_t firstSlot) : service_(service)
{
    // The count check below compares with n alone, so it needs an empty route table to start from.
    require(service_.routeCount() == 0, "output routes left over from an earlier run");
    for (const auto& r : routeLayout(n, firstSlot))
        service_.send(outputRoute(kClientCpu, r.first, r.second, kPacketSamples));
    service_.waitApplied();
    require(service_.routeCount() == size_t(n), "the service did not open every route");
    // An applied command does not yet mean a listening socket, so the group membership is waited
    // for separately; a frame sent earlier could miss a route.
    FpgaDriver& driver = service_.instrument.driver;
    for (const auto& s : slotsOf(n, firstSlot))
        require(driver.waitForMembers(kRegistrationProtocol, driver.groupForSlot(s.first), size_t(s.second), kWaitMs),
                "a route never joined its group");
    count_ = n;
}

ServiceRoutes::~ServiceRoutes()
{
    service_.send(command(AUD_CLEAR_ROUTE, {}));
    try {
        service_.waitApplied();
    } catch (const std::runtime_error&) {
        // Nothing to be done from a destructor; the next ServiceRoutes finds the routes left over.
    }
}

std::vector<pid_t> ServiceRoutes::threads() const { return service_.routeThreads(); }

// ---------------------------------------------------------------------------------------------------

RawLoops::RawLoops(Service& service, int n, uint8_t firstSlot, Forward forward, Threads threads)
    : service_(service), forward_(forward)
{
    require(threads == Threads::PerRoute || forward == Forward::Nothing, "one thread only receives");
    FpgaDriver& driver = service_.instrument.driver;
    if (threads == Threads::One) {
        auto loop = std::make_unique<Loop>();
        for (const auto& s : slotsOf(n, firstSlot)) {
            loop->slots |= uint64_t(1) << s.first;
            loop->groups |= driver.groupForSlot(s.first);
        }
        loops_.push_back(std::move(loop));
    } else {
        for (const auto& r : routeLayout(n, firstSlot)) {
            auto loop = std::make_unique<Loop>();
            loop->slot = r.first;
            loop->slots = uint64_t(1) << r.first;
            loop->groups = driver.groupForSlot(r.first);
            loop->channel = r.second;
            loops_.push_back(std::move(loop));
        }
    }
    // Threads start only after loops_ is complete. They hold plain pointers to the Loop objects,
    // which stay put on the heap until stopAll has joined them.
    for (auto& loop : loops_) {
        Loop* l = loop.get();
        loop->thread = std::thread([this, l] { run(*l); });
    }
    count_ = n;
    bool ok = true;
    // After the first failure the && skips the remaining waits, so a broken setup costs one
    // timeout, not one per timeslot.
    for (const auto& s : slotsOf(n, firstSlot))
        ok = ok &&
            driver.waitForMembers(kRegistrationProtocol, driver.groupForSlot(s.first),
                                  threads == Threads::One ? 1 : size_t(s.second), kWaitMs);
    for (const auto& l : loops_)
        ok = ok && !l->failed.load();
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so the threads are joined here first.
    if (!ok) {
        stopAll();
        throw std::runtime_error("a raw loop could not join its group");
    }
}

RawLoops::~RawLoops() { stopAll(); }

void RawLoops::stopAll()
{
    // Set before the wake-up is sent: otherwise a loop could consume the datagram, still see no
    // stop and block in nl_recv again.
    stop_.store(true);
    FpgaDriver& driver = service_.instrument.driver;
    for (auto& l : loops_) {
        if (!l->thread.joinable())
            continue;
        // A datagram of one byte wakes the loop, which then sees the stop.
        const uint8_t wake = 0;
        // A thread may not have bound yet. Its port becomes nonzero once it can be woken; a failed
        // loop returns by itself and needs only the join.
        while (l->port.load() == 0 && !l->failed.load())
            sched_yield();
        if (l->port.load() != 0)
            driver.sendRawToPort(kRegistrationProtocol, l->port.load(), &wake, 1);
        l->thread.join();
    }
    loops_.clear();
}

std::vector<pid_t> RawLoops::threads() const
{
    std::vector<pid_t> tids;
    for (const auto& l : loops_)
        tids.push_back(pid_t(l->port.load()));
    return tids;
}

uint64_t RawLoops::received() const
{
    uint64_t n = 0;
    for (const auto& l : loops_)
        n += l->frames.load(std::memory_order_relaxed);
    return n;
}

bool RawLoops::waitReceived(uint64_t n, int timeoutMs) const
{
    // Polled from the benchmark's own thread, which no figure counts.
    const int64_t deadline = monotonicNs() + int64_t(timeoutMs) * 1000000;
    while (received() < n) {
        if (monotonicNs() > deadline)
            return false;
        timespec pause{0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void RawLoops::run(Loop& loop)
{
    // Named, so that a profile tells them from the route tasks.
    pthread_setname_np(pthread_self(), forward_ == Forward::Nothing ? "floor" : "raw loop");
    // The thread id serves as the netlink port, so one number both addresses the wake-up and lets
    // threads() name the thread.
    const uint32_t port = uint32_t(threadId());
    int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, kRegistrationProtocol);
    sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = port;
    local.nl_groups = loop.groups;
    if (fd < 0 || nl_bind(fd, &local) != 0) {
        if (fd >= 0)
            nl_close(fd);
        loop.failed.store(true);
        return;
    }
    loop.port.store(port);

    // The message a route sends, filled once; each packet only brings its samples and time stamp.
    std::unique_ptr<PPC_AUDIO_DATA_MSG> msg(new PPC_AUDIO_DATA_MSG());
    msg->Header.dst = kClientCpu;
    msg->Header.cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_DATA);
    msg->Header.length = uint16_t(kPacketSamples + AUDIO_DATA_HDR_WORDS);
    msg->Audio.SampleRate = 48000;
    msg->Audio.Chan = loop.channel;
    msg->Audio.SourceSlot = loop.slot;
    msg->Audio.Len = kPacketSamples;
    Dispatcher* bus = Dispatcher::create();

    alignas(8) uint8_t buf[NL_FRAME_BYTES];
    const auto* frame = reinterpret_cast<const KAVO_AUD_FPGA_CH*>(buf + 16);
    int filled = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        const ssize_t got = nl_recv(fd, buf, sizeof buf, 0);
        // The length is tested first, so the one-byte wake-up never has its frame fields read. The
        // limit of 64 keeps the shift within the width of slots.
        if (got < NL_FRAME_BYTES || frame->slot_id >= 64 || !((loop.slots >> frame->slot_id) & 1))
            continue;
        // This thread is the only writer, so a plain load and store will do in place of an atomic
        // increment.
        loop.frames.store(loop.frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (forward_ == Forward::Nothing)
            continue;
        const int n = frame->numsamples > uint32_t(kFrameSamples) ? kFrameSamples : int(frame->numsamples);
        // One copy, straight into the message (big-endian there, as every bus message is).
        for (int taken = 0; taken < n;) {
            // The time stamp belongs to the message's first sample, which may lie inside a frame.
            // With frames of 200 samples, the second gives 184 to complete a message, and the next
            // one starts at time[0] plus 184 samples' worth of units.
            if (filled == 0)
                msg->Audio.Timestamp = frame->time[0] + uint32_t(double(taken) * kUnitsPerSample);
            const int chunk = std::min(n - taken, int(kPacketSamples) - filled);
            be_u32* out = msg->Payload + filled;
            const uint32_t* in = frame->sample + taken;
            for (int i = 0; i < chunk; ++i)
                out[i] = in[i];
            filled += chunk;
            taken += chunk;
            if (filled == kPacketSamples) {
                bus->send(&msg->Header, 0);
                filled = 0;
            }
        }
    }
    nl_close(fd);
}

// ---------------------------------------------------------------------------------------------------

FrameFeed::FrameFeed(FpgaDriver& driver, int routes, uint8_t firstSlot) : driver_(driver)
{
    for (const auto& s : slotsOf(routes, firstSlot))
        slots_.push_back(Slot{driver.groupForSlot(s.first), frameDatagram(s.first, kFrameSamples)});
}

uint64_t FrameFeed::sendOne()
{
    uint64_t reached = 0;
    // Computed from the running total, so rounding does not build up over periods. Going through
    // 64 bits lets the time wrap at 32 bits. All timeslots of a period share it, hence one advance
    // of samplesSent_ after the loop.
    const uint32_t time0 = uint32_t(uint64_t(double(samplesSent_) * kUnitsPerSample));
    for (Slot& s : slots_) {
        setFrameTime(s.frame, time0);
        reached += driver_.sendRawToGroups(kRegistrationProtocol, s.groups, s.frame.data(), s.frame.size());
    }
    samplesSent_ += kFrameSamples;
    return reached;
}

uint64_t FrameFeed::send(int periods)
{
    uint64_t reached = 0;
    for (int p = 0; p < periods; ++p)
        reached += sendOne();
    return reached;
}

// Deadlines are absolute, so time spent sending does not stretch the period, and a late period is
// followed by shorter sleeps until the schedule is met again. It also sleeps after the last
// period.
uint64_t FrameFeed::sendPaced(int periods, unsigned periodUs)
{
    uint64_t reached = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int p = 0; p < periods; ++p) {
        reached += sendOne();
        next.tv_nsec += long(periodUs) * 1000;
        // Keeps tv_nsec below one second, as clock_nanosleep demands: 996000000 plus 8000000
        // becomes 4000000 with one second carried.
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return reached;
}

} // namespace rig
