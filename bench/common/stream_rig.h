// Output routes for the streaming benchmarks: the service's routes opened through its command path,
// raw loops that do the least a route must (receive the frames, send messages of the same size on the
// same transport and bus), and the simulated driver's side that feeds both the same frames.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench_rig.h"

namespace rig {

constexpr int kFrameSamples = 384; // one frame of the driver: 8 ms at 48 kHz
constexpr int kFramesPerAudioSecond = 125;
constexpr uint16_t kPacketSamples = 384; // samples per message of every route here
constexpr int kMaxRoutes = 20;           // four timeslots of five routes fill the route table
constexpr uint8_t kServiceSlots = 4;     // the service's routes use timeslots 4..7
constexpr uint8_t kRawSlots = 8;         // raw loops beside them use 8..11, so each can be fed alone
constexpr uint8_t kFloorSlots = 12;      // receive-only loops (the floor) use 12..15
constexpr uint8_t kOneThreadSlots = 16;  // the floor of one receiving thread for all routes uses 16..19

// Timeslot and channel of each of `n` routes (1..20), from timeslot `first` on: up to five routes per
// timeslot.
std::vector<std::pair<uint8_t, uint8_t>> routeLayout(int n, uint8_t first);
// The timeslots that layout uses, and how many routes each has.
std::vector<std::pair<uint8_t, int>> slotsOf(int n, uint8_t first);

// Something that streams the frames of its timeslots to the bus client as messages.
class Streamers {
public:
    virtual ~Streamers() {}
    // Threads that do the streaming (their CPU time is the streaming's cost).
    virtual std::vector<pid_t> threads() const = 0;
    int count() const { return count_; }

protected:
    int count_ = 0;
};

// `n` output routes of the service, opened with AUD_OUTPUT_ROUTE to processor kClientCpu and waited
// for until each has joined its timeslot's group; cleared with AUD_CLEAR_ROUTE.
class ServiceRoutes : public Streamers {
public:
    ServiceRoutes(Service& service, int n, uint8_t firstSlot = kServiceSlots);
    ~ServiceRoutes() override;
    std::vector<pid_t> threads() const override;

private:
    Service& service_;
};

// `n` raw loops, one thread and one netlink socket each, joined to the same groups the routes get.
// Forwarding, each loop sends the frames on as messages the size a route sends; without it, a loop only
// receives them: the floor that no route can go below, the kernel's wake-ups and copies alone.
//
// With Threads::One (receiving only) there is a single thread, on one socket joined to the groups of all
// the timeslots the `n` routes would use: each timeslot's frame reaches it once, however many routes
// share the timeslot. That is what receiving would cost without a task per route, which the driver's
// registration protocol (a channel, and so a socket, per route) rules out.
class RawLoops : public Streamers {
public:
    enum class Forward { Messages, Nothing };
    enum class Threads { PerRoute, One };
    RawLoops(Service& service, int n, uint8_t firstSlot = kRawSlots, Forward forward = Forward::Messages,
             Threads threads = Threads::PerRoute);
    ~RawLoops() override;
    std::vector<pid_t> threads() const override;
    // Frames of their own timeslots that the loops have received so far.
    uint64_t received() const;
    // Waits until they have received at least `n`; false if that takes longer than `timeoutMs`.
    bool waitReceived(uint64_t n, int timeoutMs) const;

private:
    struct Loop {
        uint8_t slot = 0;    // the timeslot whose frames it forwards
        uint64_t slots = 0;  // bit k: frames of timeslot k are its own
        uint32_t groups = 0; // the multicast groups it joins
        uint8_t channel = 0;
        std::atomic<uint32_t> port{0}; // the thread id; 0 until bound
        std::atomic<uint32_t> frames{0};
        std::atomic<bool> failed{false};
        std::thread thread;
    };
    void run(Loop& loop);
    void stopAll();

    Service& service_;
    const Forward forward_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<bool> stop_{false};
};

// The driver's side: one frame per timeslot per period, to every member of the timeslot's group.
class FrameFeed {
public:
    FrameFeed(FpgaDriver& driver, int routes, uint8_t firstSlot);
    // Timeslots fed each period.
    int slots() const { return int(slots_.size()); }
    // Sends `periods` frames to every timeslot as fast as the driver can (it waits for room).
    // Returns the number of deliveries (frames times members reached).
    uint64_t send(int periods);
    // As send, one period every `periodUs` microseconds from now on.
    uint64_t sendPaced(int periods, unsigned periodUs);

private:
    uint64_t sendOne();

    FpgaDriver& driver_;
    struct Slot {
        uint32_t groups;
        std::vector<uint8_t> frame;
    };
    std::vector<Slot> slots_;
    uint64_t samplesSent_ = 0;
};

} // namespace rig
