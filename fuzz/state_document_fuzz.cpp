// A saved audio state from outside, as `audioctl restore` and the simulator's restore read it: any bytes
// are refused with a reason or accepted, never a crash or an allocation beyond the document's bound.
// What is accepted restores through commands every one of which `send` takes (one range check serves
// both), and its own document reads back as the same state.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio_msgs.h"
#include "audio_state.h"
#include "sim_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AudioState target;
    std::string error;
    if (!parse_state_document(text, target, error)) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    const AudioState now;
    const bool routes = check_routes_restorable(target, error);
    for (const ServiceCommand& c : restore_commands(target, now, routes))
        if (!check_command(c.code, c.payload).ok())
            std::abort(); // a document brought in what a person could not send
    AudioState back;
    const std::string again = state_document(target, true);
    if (!parse_state_document(again, back, error) || state_document(back, true) != again)
        std::abort(); // what was accepted does not survive its own document
    return 0;
}
