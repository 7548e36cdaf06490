// What every benchmark needs to run the service on a simulated instrument: a fresh instrument root,
// the service brought up on it, bus messages built as big-endian images, a bus client that counts
// what it receives, and the clocks the figures are read from (wall time, per-thread CPU time, memory).
//
// Nothing here depends on a test framework; failures throw std::runtime_error, which a benchmark turns
// into SkipWithError.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio.h"
#include "fpga_driver.h"
#include "instrument.h"
#include "packet_receiver.h"
#include "register_bank.h"

namespace rig {

constexpr int kWaitMs = 20000; // a safety net only: everything waits for a condition
constexpr uint8_t kClientCpu = PARAM_DSP;
constexpr int kRegistrationProtocol = FpgaDriver::kRegistrationProtocol;

using ::BusMessage;
using ::Instrument;
using ::TempDir;
using Message = ::BusMessage;

// An audio command for the service: AUDIO_SYSTEM, `code`, its payload words.
Message command(uint32_t code, const std::vector<uint32_t>& payload);
// An AUD_DATA block of `samples` samples on `channel`.
Message dataBlock(uint8_t channel, size_t samples);
// AUD_INPUT_ROUTE giving (or taking) `channel` to input route `route`.
Message inputRoute(uint8_t route, uint8_t channel, bool enable);
// AUD_OUTPUT_ROUTE: `length` samples per message of timeslot `slot` to processor `cpu` on `channel`.
Message outputRoute(uint8_t cpu, uint8_t slot, uint8_t channel, uint16_t length, uint8_t decimation = 1);

// The instrument with the service up on it and a client endpoint of another processor.
class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Sends from the client; returns at once.
    void send(const Message& msg);
    // Waits until the bus has delivered everything and the command task is back in its queue.
    void waitApplied();

    // Thread ids of the output routes' tasks now in the table.
    std::vector<pid_t> routeThreads() const;
    size_t routeCount() const;

    Instrument instrument;
    AudioBase* base = nullptr;
    Dispatcher* client = nullptr;
};

// The process's one service, made on first use, ended by shutdown() (the bus and the instrument root
// are per process).
Service& service();
void shutdown();

// A bus endpoint of processor `cpu` that takes every AUD_DATA message and counts messages and samples
// (the test kit's receiver, keeping counts only). It notes the thread it is called on (the bus's
// delivery thread for that processor).
class DataSink : public testkit::PacketReceiver {
public:
    explicit DataSink(uint8_t cpu = kClientCpu) : PacketReceiver(cpu, Keep::Counts) {}

    uint64_t messages() const { return count(); }
    // Waits until at least `n` messages have arrived since the start.
    bool waitMessages(uint64_t n, int timeout_ms = kWaitMs) const { return waitFor(size_t(n), -1, timeout_ms); }
};

// A sample frame as the driver multicasts it (netlink header and KAVO_AUD_FPGA_CH), ready to send.
std::vector<uint8_t> frameDatagram(uint32_t slot, uint32_t numsamples);
// Sets the frame's time stamp in place.
void setFrameTime(std::vector<uint8_t>& frame, uint32_t time0);

// One side of a paired measurement: the sides take turns within each iteration, so that whatever else
// the machine does meanwhile falls on both alike. Time, work done and CPU time, summed over the turns.
struct Side {
    int64_t ns = 0;
    double work = 0;
    int64_t cpuNs = 0;
    int64_t deliveryCpuNs = 0;    // the part of cpuNs that the bus's delivery thread took, where it is apart
    int64_t switches = 0;         // context switches of the side's threads
    int64_t deliverySwitches = 0; // the part of switches that the bus's delivery thread made
    int64_t wakeups = 0;          // the voluntary ones: waits that ended with a wake-up
    int turns = 0;
    double perSecond() const { return ns > 0 ? work * 1e9 / double(ns) : 0.0; }
};

// Clocks.
pid_t threadId();
int64_t monotonicNs();
// CPU time of thread `tid` of this process (nanoseconds); -1 when it cannot be read.
int64_t threadCpuNs(pid_t tid);
int64_t sumThreadCpuNs(const std::vector<pid_t>& tids);
// Context switches (voluntary and not) of the threads so far: each voluntary one is a wait that
// ended with a wake-up. -1 when they cannot be read.
int64_t sumThreadSwitches(const std::vector<pid_t>& tids);
// The voluntary ones alone: waits of the threads that ended with a wake-up. Load can make a thread find
// its next datagram already queued and so wait less often, never more often.
int64_t sumThreadWakeups(const std::vector<pid_t>& tids);
// The machine's load average over the last minute (/proc/loadavg); -1 when it cannot be read.
double loadAverage();
// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long statusKb(const char* field);

// Throws std::runtime_error(what) unless ok.
void require(bool ok, const char* what);

} // namespace rig
