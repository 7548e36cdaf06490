/*
 * Brings up one audio service per process on a simulated instrument, builds the messages and
 * frames that drive it, and reads the clocks and kernel counters that measure it. A sender follows
 * send() with waitApplied(), which returns once the bus is empty and the command task is back at
 * its queue. Failed set-up and waits throw through require(), while measurements that cannot be
 * read come back as -1.
 */
#include "bench_rig.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "msgq_observe.h"
#include "output_route_words.h"
#include "sim_bus.h"

namespace rig {

namespace {

// The subsystem sits in the top byte and the command code in the low 24 bits, the same layout that
// command() gives its messages.
constexpr uint32_t kControlWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_STATE;
constexpr uint32_t kDataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;

Service* g_service = nullptr;

} // namespace

Message command(uint32_t code, const std::vector<uint32_t>& payload)
{
    return Message(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | code, payload);
}

Message dataBlock(uint8_t channel, size_t samples)
{
    // The length in words, header included, shares word 0 with the destination, so it must fit in
    // 16 bits.
    const size_t words = size_t(AUDIO_DATA_HDR_WORDS) + samples;
    if (words > 0xFFFF)
        throw std::out_of_range("block too long for one message");
    Message m(words);
    m.setWord(0, uint32_t(simbus::serviceCpu()) << 16 | uint32_t(words));
    m.setWord(3, kDataWord);
    m.setWord(4, 48000);                                       // SampleRate
    m.setWord(5, uint32_t(channel) << 24 | uint32_t(samples)); // Chan, SourceSlot 0, Len
    for (size_t i = 0; i < samples; ++i)
        m.setWord(AUDIO_DATA_HDR_WORDS + i, uint32_t(0x00A50000u + i));
    return m;
}

Message inputRoute(uint8_t route, uint8_t channel, bool enable)
{
    // Route 2, channel 5, enabled packs to 0x00020105.
    return command(AUD_INPUT_ROUTE, {uint32_t(route) << 16 | uint32_t(enable ? 1 : 0) << 8 | channel});
}

Message outputRoute(uint8_t cpu, uint8_t slot, uint8_t channel, uint16_t length, uint8_t decimation)
{
    // The helper takes its arguments in another order than this function: decimation comes second
    // and the slot after the length.
    return command(AUD_OUTPUT_ROUTE, output_route_words(cpu, decimation, 1, channel, length, slot, 0x000001u, 0));
}

// ---------------------------------------------------------------------------------------------------

Service::Service()
{
    // The instrument member is already constructed here, and it outlives the destructor's body, so
    // the service runs wholly within its lifetime.
    client = simbus::openEndpoint(kClientCpu);
    base = new AudioBase();
    // Both subscriptions must exist before anything is sent. The status is checked only after the
    // start-up traffic has settled.
    require(simbus::waitForSubscription(simbus::serviceCpu(), kControlWord, kWaitMs) &&
                simbus::waitForSubscription(simbus::serviceCpu(), kDataWord, kWaitMs),
            "the service never registered with the bus");
    waitApplied();
    require(base->SubsysStatus == 1, "the service came up without its bus registrations");
}

Service::~Service()
{
    delete base;
    simbus::closeEndpoint(client);
}

void Service::send(const Message& msg) { client->send(msg.hdr(), 0); }

void Service::waitApplied()
{
    // The bus comes first: checked the other way round, the command task could look idle while a
    // message for it was still on its way.
    require(simbus::waitIdle(kWaitMs), "the bus never became idle");
    require(msgQWaitIdle(base->Busy, kWaitMs), "the command task never came back to its queue");
}

std::vector<pid_t> Service::routeThreads() const
{
    std::vector<pid_t> tids;
    for (const OutRouteNode& node : base->O_nodes)
        for (const OutputRoute* route : node.Objlist)
            if (route)
                tids.push_back(pid_t(route->mypid));
    return tids;
}

size_t Service::routeCount() const
{
    size_t n = 0;
    for (const OutRouteNode& node : base->O_nodes)
        n += size_t(node.count);
    return n;
}

Service& service()
{
    // If the constructor throws, the pointer stays null and the next call tries again.
    if (!g_service)
        g_service = new Service();
    return *g_service;
}

void shutdown()
{
    delete g_service;
    // Cleared so that a later service() builds a new one instead of returning the deleted object.
    g_service = nullptr;
}

// ---------------------------------------------------------------------------------------------------

std::vector<uint8_t> frameDatagram(uint32_t slot, uint32_t numsamples)
{
    // The netlink header comes first and the frame directly after it. Both are built as zeroed
    // structs and copied in, which avoids writing through misaligned pointers into the byte
    // buffer.
    std::vector<uint8_t> bytes(NL_FRAME_BYTES, 0);
    nlmsghdr h;
    std::memset(&h, 0, sizeof h);
    h.nlmsg_len = NL_FRAME_BYTES;
    std::memcpy(bytes.data(), &h, sizeof h);
    KAVO_AUD_FPGA_CH frame;
    std::memset(&frame, 0, sizeof frame);
    frame.slot_id = slot;
    frame.smplrate = 48000;
    frame.numsamples = numsamples;
    // The whole sample array is filled whatever numsamples says. Slot 3, sample 5 holds
    // 0x03000005.
    for (int i = 0; i < FPGA_FRAME_SAMPLES; ++i)
        frame.sample[i] = uint32_t(slot) << 24 | uint32_t(i);
    std::memcpy(bytes.data() + sizeof h, &frame, sizeof frame);
    return bytes;
}

void setFrameTime(std::vector<uint8_t>& frame, uint32_t time0)
{
    // 16 is the size of the netlink header that frameDatagram() puts before the frame.
    std::memcpy(frame.data() + 16 + offsetof(KAVO_AUD_FPGA_CH, time), &time0, sizeof time0);
}

pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before the multiplication, so the product is computed in 64 bits.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t threadCpuNs(pid_t tid)
{
    // The kernel's CPU clock of one thread of this process, named by its thread id the way
    // pthread_getcpuclockid names it.
    const clockid_t clock = clockid_t((~clockid_t(tid)) * 8 + 6);
    timespec ts;
    if (clock_gettime(clock, &ts) == 0)
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // Otherwise the scheduler's account: nanoseconds on a processor, the first field.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    long long ns = -1;
    if (std::fscanf(f, "%lld", &ns) != 1)
        ns = -1;
    std::fclose(f);
    return ns;
}

int64_t sumThreadCpuNs(const std::vector<pid_t>& tids)
{
    int64_t sum = 0;
    for (pid_t t : tids) {
        const int64_t ns = threadCpuNs(t);
        // One unreadable thread, such as one that has ended, voids the sum, so a partial figure is
        // never returned. An empty list gives 0.
        if (ns < 0)
            return -1;
        sum += ns;
    }
    return sum;
}

namespace {

int64_t sumSwitches(const std::vector<pid_t>& tids, bool voluntaryOnly)
{
    int64_t sum = 0;
    for (pid_t t : tids) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/status", int(t));
        FILE* f = std::fopen(path, "re");
        if (!f)
            return -1;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            long long n;
            // sscanf matches from the start of the line, so the first pattern does not take the
            // nonvoluntary line. With 120 voluntary and 7 nonvoluntary switches the thread adds
            // 127, or 120 when voluntaryOnly is set.
            if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1 ||
                (!voluntaryOnly && std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &n) == 1))
                sum += n;
        }
        std::fclose(f);
    }
    return sum;
}

} // namespace

int64_t sumThreadSwitches(const std::vector<pid_t>& tids) { return sumSwitches(tids, false); }

int64_t sumThreadWakeups(const std::vector<pid_t>& tids) { return sumSwitches(tids, true); }

double loadAverage()
{
    FILE* f = std::fopen("/proc/loadavg", "re");
    if (!f)
        return -1;
    double load = -1;
    if (std::fscanf(f, "%lf", &load) != 1)
        load = -1;
    std::fclose(f);
    return load;
}

long statusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon makes the match exact, so "VmR" does not find VmRSS. strtol then skips the
        // padding and stops before the unit.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

} // namespace rig
