// Control and route commands from the bus: each input is a run of messages back to back, each as
// long as its header claims. They go through the control callback as the bus delivers them, then
// through the queue to the command task, which applies them. Any header, length, code and payload.
//
// After each input the route table is cleared, so an input means the same whatever came before it;
// everything else (registers, scaling) is left as the commands set it.

#include <cstdint>
#include <cstring>

#include "fuzz_instrument.h"

namespace {

// More commands in one input would only make a run slower: the queue holds 40.
constexpr int kCommandsPerInput = 24;

void clear_routes(AudioBase& base)
{
    uint8_t bytes[16] = {};
    bytes[1] = uint8_t(HOST);
    bytes[3] = 4; // length in words: the header alone
    bytes[12] = uint8_t(AUDIO_SYSTEM);
    bytes[13] = uint8_t(AUD_CLEAR_ROUTE >> 16);
    bytes[14] = uint8_t(AUD_CLEAR_ROUTE >> 8);
    bytes[15] = uint8_t(AUD_CLEAR_ROUTE);
    fuzzkit::BusMessage msg(bytes, sizeof bytes);
    static_cast<DispatcherCallback*>(base.Callbck)->callback(msg.hdr());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzkit::service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AudioBase& base = fuzzkit::service();
    // The callback is the bus's entry into the service; it is public through the bus's interface.
    DispatcherCallback* control = base.Callbck;
    fuzzkit::for_each_message(data, size, kCommandsPerInput,
                              [&](const fuzzkit::BusMessage& msg) { control->callback(msg.hdr()); });
    fuzzkit::drain(base);
    clear_routes(base);
    fuzzkit::drain(base);
    return 0;
}
