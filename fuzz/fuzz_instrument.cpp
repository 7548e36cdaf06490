/*
 * Builds the simulated instrument and the service once per process, on first use, and packs fuzz
 * input into bus messages. The service asks for the instrument first, so the root directory is set
 * before AudioBase is constructed, then waits for two subscriptions and an idle command queue. A
 * wait that runs out ends in an abort.
 */
#include "fuzz_instrument.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "instrument_root.h"
#include "msgq_observe.h"
#include "sim_bus.h"

namespace fuzzkit {

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

Instrument& instrument()
{
    static Instrument* const made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/audio-fuzz-XXXXXX";
        // mkdtemp rewrites the X's in place, so it needs a writable copy ending in a null byte.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            fail("cannot make the instrument's directory");
        auto* inst = new Instrument;
        inst->root = buf.data();
        instrument_set_root(inst->root.c_str());
        inst->bank = new RegisterBank(inst->root);
        inst->driver = new FpgaDriver(inst->root);
        return inst;
    }();
    return *made;
}

AudioBase& service()
{
    static AudioBase* const made = [] {
        instrument();
        auto* base = new AudioBase();
        const uint8_t cpu = simbus::serviceCpu();
        if (!simbus::waitForSubscription(cpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_VOL, kWaitMs) ||
            !simbus::waitForSubscription(cpu, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, kWaitMs))
            fail("the service never registered with the bus");
        drain(*base);
        return base;
    }();
    return *made;
}

void drain(AudioBase& base)
{
    if (!msgQWaitIdle(base.Busy, kWaitMs))
        fail("the command task never came back to its queue");
}

size_t BusMessage::claimed(const uint8_t* data, size_t size)
{
    // Bytes missing at the end of the input are zeros, in the header as anywhere else.
    const size_t words = size_t(size > 2 ? data[2] : 0) << 8 | (size > 3 ? data[3] : 0);
    // Length bytes 01 02 claim 258 words, so 1032 bytes; a claim of 0 is raised to one header, so
    // a caller stepping by this size still moves on.
    return words * 4 < sizeof(DispatcherHdr) ? sizeof(DispatcherHdr) : words * 4;
}

BusMessage::BusMessage(const uint8_t* data, size_t size) : bytes_(nullptr), size_(claimed(data, size))
{
    bytes_ = static_cast<uint8_t*>(std::calloc(1, size_));
    if (!bytes_)
        fail("out of memory");
    // Input past the claim is left out; when the input is shorter, calloc's zeros remain as the
    // tail.
    std::memcpy(bytes_, data, size < size_ ? size : size_);
}

} // namespace fuzzkit
