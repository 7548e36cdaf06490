// What the fault and soak tests share: how hard to push in this build, what the process holds (threads,
// descriptors, heap), route commands, a bus client that checks every packet it receives, and a watch
// on standard output or standard error that a test can wait on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio.h"
#include "instrument_fixture.h"
#include "output_route_words.h"
#include "output_watch.h"
#include "packet_receiver.h"
#include "sim_bus.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_TSAN 1
#endif
#endif

namespace soak {

constexpr int kWaitMs = 30000; // a safety net only: tests wait for conditions

// ---------------------------------------------------------------------------------------------------
// How hard to push. Every step costs far more under a sanitizer or the emulator than natively; the
// counts keep each way's run short. AUDIO_SOAK_SCALE (a factor, e.g. 0.1 or 3) scales them all.

enum class Way { Native, Asan, Tsan, Emulated };

inline Way way()
{
#if defined(AUDIO_SOAK_EMULATED)
    return Way::Emulated;
#elif defined(SOAK_ASAN)
    return Way::Asan;
#elif defined(SOAK_TSAN)
    return Way::Tsan;
#else
    return Way::Native;
#endif
}

inline const char* wayName()
{
    switch (way()) {
    case Way::Asan:
        return "asan";
    case Way::Tsan:
        return "tsan";
    case Way::Emulated:
        return "emulated";
    default:
        return "native";
    }
}

inline double scale()
{
    const char* s = std::getenv("AUDIO_SOAK_SCALE");
    if (!s || !*s)
        return 1.0;
    char* end = nullptr;
    double f = std::strtod(s, &end);
    return end != s && f > 0 ? f : 1.0;
}

inline int count(int native, int asan, int tsan, int emulated)
{
    int n = native;
    switch (way()) {
    case Way::Asan:
        n = asan;
        break;
    case Way::Tsan:
        n = tsan;
        break;
    case Way::Emulated:
        n = emulated;
        break;
    default:
        break;
    }
    const double scaled = n * scale();
    return scaled < 1 ? 1 : int(scaled);
}

// ---------------------------------------------------------------------------------------------------
// What the process holds

inline size_t entries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Open descriptors; the one the count itself uses is not counted.
inline size_t openFds() { return entries("/proc/self/fd") - 1; }
inline size_t threads() { return entries("/proc/self/task"); }

// A thread that has been joined can linger in the task list for a moment.
inline bool waitForThreads(size_t n)
{
    return wait_until([&] { return threads() <= n; }, kWaitMs);
}

// ---------------------------------------------------------------------------------------------------
// Commands

inline std::vector<uint32_t> outputRoute(uint8_t slot, uint8_t chan, uint16_t length, uint8_t decimation = 1,
                                         uint8_t enable = 1, uint8_t cpu = PARAM_DSP, int32_t scale = 0,
                                         uint32_t typecode = 0x000100)
{
    return output_route_words(cpu, decimation, enable, chan, length, slot, typecode, scale);
}

inline std::vector<uint32_t> inputRoute(uint8_t ts, uint8_t enable, uint8_t chan)
{
    return {uint32_t(ts) << 16 | uint32_t(enable) << 8 | chan};
}

inline uint32_t word(uint32_t code) { return uint32_t(AUDIO_SYSTEM) << 24 | code; }

// An AUD_DATA message of `n` samples on `chan`, sample k being first + k.
inline Message dataBlock(uint8_t dst, uint8_t chan, uint16_t n, uint32_t first)
{
    std::vector<uint32_t> payload(5 + n, 0);
    payload[0] = 48000;
    payload[1] = uint32_t(chan) << 24 | n;
    for (uint16_t k = 0; k < n; ++k)
        payload[5 + k] = first + k;
    return Message(dst, word(AUD_DATA), payload);
}

// ---------------------------------------------------------------------------------------------------
// A client of the routes' packets: counts them per channel and checks each against the shape every
// packet of the service has. Subscribe it on an endpoint; it must outlive that endpoint.

class PacketSink : public testkit::PacketReceiver {
public:
    // Of each packet: its time stamp and its first and last samples.
    struct Summary {
        uint32_t timestamp, first, last;
    };

    PacketSink() : PacketReceiver(Keep::Counts)
    {
        observe([this](const testkit::Packet& p) { check(p); });
    }

    size_t total() const { return count(); }
    bool waitFor(int chan, size_t n) const { return PacketReceiver::waitFor(n, chan, kWaitMs); }
    std::vector<std::string> faults() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return faults_;
    }
    // The first packets of `chan` (up to 100 000), in the order they arrived.
    std::vector<Summary> summaries(int chan) const
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = summaries_.find(chan);
        return it == summaries_.end() ? std::vector<Summary>() : it->second;
    }

private:
    void check(const testkit::Packet& p)
    {
        const size_t words = p.lengthWords();
        const uint16_t len = p.len();
        std::string fault;
        if (words < size_t(AUDIO_DATA_HDR_WORDS) || words != size_t(len) + AUDIO_DATA_HDR_WORDS)
            fault = "length " + std::to_string(words) + " words for Len " + std::to_string(len);
        else if (len == 0 || len > AUDIO_MAX_SAMPLES)
            fault = "Len " + std::to_string(len);
        else if (p.sampleRate() != 48000)
            fault = "sample rate " + std::to_string(p.sampleRate());
        else if (p.sourceSlot() >= OUTROUTE_TIMESLOTS)
            fault = "source slot " + std::to_string(p.sourceSlot());
        std::lock_guard<std::mutex> lock(m_);
        std::vector<Summary>& kept = summaries_[p.chan()];
        if (fault.empty() && kept.size() < kKeptSummaries)
            kept.push_back({p.timestamp(), p.word(AUDIO_DATA_HDR_WORDS), p.word(AUDIO_DATA_HDR_WORDS - 1 + len)});
        if (!fault.empty() && faults_.size() < 10)
            faults_.push_back(fault);
    }

    static constexpr size_t kKeptSummaries = 100000;
    mutable std::mutex m_;
    std::map<int, std::vector<Summary>> summaries_;
    std::vector<std::string> faults_;
};

// Standard output or standard error read through a pipe while it exists (tests/testkit).
using ::occurrences;
using ::OutputWatch;

// ---------------------------------------------------------------------------------------------------

// Runs `work` and waits for it to end; if it has not ended after `limit_ms` the service is hung, and
// the test process is stopped with a message rather than left to hang.
inline void mustFinish(const char* what, int limit_ms, const std::function<void()>& work)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::milliseconds(limit_ms)) != std::future_status::ready) {
        std::fprintf(stderr, "soak: %s did not finish within %d ms\n", what, limit_ms);
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

constexpr const char* kRegisterFailed = "outroute.cpp: Failed to register channel\n";
constexpr const char* kReleaseFailed = "outroute.cpp: Failed to deregister channel\n";

} // namespace soak
