// Commands applied in-process: each input is a run of messages back to back, each as long as its header
// claims, applied one by one on this thread exactly as the command task applies what it takes from its
// queue. No hand-over to the task, so inputs run thousands a second; the command target beside this one
// takes the whole way (callback, queue, task) at a slower pace, and the output route commands.
//
// Registers and scaling are left as the commands set them.

#include <cstdint>

#include "fuzz_instrument.h"

namespace {

// Few commands an input: a report or a codec initialisation reads and writes dozens of register files,
// and the fuzzer finds sequences as well in short inputs as in long ones.
constexpr int kCommandsPerInput = 8;

bool makesRoutes(uint32_t code) { return code == AUD_OUTPUT_ROUTE || code == AUD_CLEAR_ROUTE; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzkit::service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AudioBase& base = fuzzkit::service();
    fuzzkit::for_each_message(data, size, kCommandsPerInput, [&](const fuzzkit::BusMessage& msg) {
        // What the control callback queues: no audio block, nothing shorter than a header. The task
        // gets a copy of exactly the words the header claims, as the bus's block here is. An output
        // route is a task of its own with a driver exchange at each end: those commands stay with
        // the command target, where the table's work is the point.
        const DispatcherHdr* hdr = msg.hdr();
        if (hdr->cmd.cmd == AUD_DATA || hdr->length < sizeof(DispatcherHdr) / 4 || makesRoutes(hdr->cmd.cmd))
            return;
        base.Apply(reinterpret_cast<const AUDIO_GENERIC_MSG*>(hdr));
    });
    return 0;
}
